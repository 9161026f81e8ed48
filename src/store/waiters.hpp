#pragma once
// A bound on the threads of one pool (the HTTP workers) that may block on the database at once.
// A stalled database must not take every worker: past the bound, a statement fails at once as
// unavailable, and the remaining threads go on serving files and everything else.
#include <atomic>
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

}  // namespace store
