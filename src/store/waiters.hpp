#pragma once
// A bound on the threads of one pool (the HTTP workers) that may block on the database at once.
// A stalled database must not take every worker: past the bound, a statement fails as
// unavailable, and the remaining threads go on serving files and everything else. While places
// are being given back (a burst on a database that answers), a statement past the bound waits up
// to kWaiterQueueWait for one instead; when the bound has been reached for kWaiterStallSign with
// no place given back, the database is taken to be stalled and the statement fails at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace store {

inline constexpr std::chrono::milliseconds kWaiterQueueWait{500};
inline constexpr std::chrono::milliseconds kWaiterStallSign{100};

class WaiterLimit {
 public:
  explicit WaiterLimit(std::size_t max, std::chrono::milliseconds queueWait = kWaiterQueueWait)
      : max_(max), queueWait_(queueWait) {}
  // A place at once when one is free, else within the queue wait; false past it, or at once when
  // the bound has been reached for kWaiterStallSign without a place given back.
  bool TryEnter() {
    if (enterNow()) return true;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto since = fullSince_.load(std::memory_order_acquire);
    if (since == 0 && fullSince_.compare_exchange_strong(since, now, std::memory_order_acq_rel)) since = now;
    if (std::chrono::steady_clock::duration(now - since) > kWaiterStallSign) return false;
    std::unique_lock lock(mu_);
    queued_.fetch_add(1, std::memory_order_acq_rel);
    bool entered = freed_.wait_for(lock, queueWait_, [this] { return enterNow(); });
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    return entered;
  }
  void Leave() {
    inside_.fetch_sub(1, std::memory_order_acq_rel);
    fullSince_.store(0, std::memory_order_release);
    // Only a queued thread needs waking; the usual leave takes no lock.
    if (queued_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(mu_);
      freed_.notify_one();
    }
  }
  std::size_t Inside() const { return inside_.load(std::memory_order_acquire); }
  std::size_t Max() const { return max_; }

 private:
  bool enterNow() {
    std::size_t now = inside_.load(std::memory_order_relaxed);
    do {
      if (now >= max_) return false;
    } while (!inside_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    return true;
  }

  const std::size_t max_;
  const std::chrono::milliseconds queueWait_;
  std::atomic<std::size_t> inside_{0};
  // Steady clock when a thread first found the bound reached since the last Leave; 0: not since.
  std::atomic<std::chrono::steady_clock::rep> fullSince_{0};
  std::mutex mu_;
  std::condition_variable freed_;
  std::atomic<std::size_t> queued_{0};  // changed under mu_, read without it by Leave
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
