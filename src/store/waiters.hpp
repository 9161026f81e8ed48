#pragma once
// A bound on the threads of one pool (the HTTP workers) that may block on the database at once.
// A stalled database must not take every worker: past the bound, a statement fails at once as
// unavailable, and the remaining threads go on serving files and everything else.
#include <atomic>
#include <chrono>
#include <cstddef>

namespace store {

class WaiterLimit {
 public:
  explicit WaiterLimit(std::size_t max) : max_(max) {}
  bool TryEnter() {
    std::size_t now = inside_.load(std::memory_order_relaxed);
    do {
      if (now >= max_) return false;
    } while (!inside_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    return true;
  }
  void Leave() { inside_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t Inside() const { return inside_.load(std::memory_order_acquire); }
  std::size_t Max() const { return max_; }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> inside_{0};
};

// The limit of the calling thread's pool; threads without one (hub, runners) are not limited.
void SetThreadWaiterLimit(WaiterLimit* limit);

// Held while a thread uses the database; false when its pool's bound is reached. Nested uses on
// one thread count once.
class WaiterSlot {
 public:
  WaiterSlot();
  ~WaiterSlot();
  WaiterSlot(const WaiterSlot&) = delete;
  WaiterSlot& operator=(const WaiterSlot&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  WaiterLimit* entered_ = nullptr;
  bool admitted_ = true;
};

// The error of a statement not sent because the client of the request has gone.
inline constexpr const char* kClientGone = "the client of the request has closed its connection";
// How long a client seen counts as still there: a request that waited longer is checked again
// before it goes on, one that runs at once is never asked about.
inline constexpr std::chrono::milliseconds kClientRecheck{1};

// True when the peer of the connected socket `fd` has closed it or reset it (a peek that reads
// nothing and never blocks). A half-closed client that still waits for its answer looks the same:
// HTTP clients do not do that.
bool SocketPeerGone(int fd);

// Names the client of the request that the calling thread handles, last seen at `seen`, while it
// lives. A statement of the request is then not sent once the client has gone: Pool::Acquire
// fails with kClientGone. The socket is asked only when the client was seen more than
// kClientRecheck ago, so a quick request pays nothing.
class ClientWatch {
 public:
  ClientWatch(int fd, std::chrono::steady_clock::time_point seen);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  int previousFd_;
  std::chrono::steady_clock::time_point previousSeen_;
};

// True when the calling thread's request (ClientWatch) has lost its client.
bool ThreadClientGone();

}  // namespace store
