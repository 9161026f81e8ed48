/*
 * Keeps events in a mutex-guarded deque, from which the hub thread takes them in push order. An
 * event leaves the queue under the lock, but its onTaken callback runs after the lock is released
 * and before the event is handled.
 */
#include "realtime/hub_queue.hpp"

namespace realtime {

void HubQueue::Push(HubEvent event, std::function<void()> onTaken) {
  {
    std::lock_guard lock(mu_);
    entries_.push_back({std::move(event), std::move(onTaken)});
  }
  ready_.notify_one();
}

HubEvent HubQueue::takeLocked(std::unique_lock<std::mutex>& lock) {
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  // Unlocked first, so a callback that leads to another Push cannot deadlock on mu_.
  lock.unlock();
  if (entry.onTaken) entry.onTaken();
  return std::move(entry.event);
}

HubEvent HubQueue::Take() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return !entries_.empty(); });
  return takeLocked(lock);
}

std::optional<HubEvent> HubQueue::TakeFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!ready_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
  return takeLocked(lock);
}

void HubQueue::TakeQueuedRegistrations(std::vector<RegisterEvent>& into, std::size_t max) {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(mu_);
    // The limit counts what `into` already holds: with 3 entries and a max of 10, at most 7 are
    // added.
    while (into.size() < max && !entries_.empty() && std::holds_alternative<RegisterEvent>(entries_.front().event)) {
      into.push_back(std::move(std::get<RegisterEvent>(entries_.front().event)));
      taken.push_back(std::move(entries_.front().onTaken));
      entries_.pop_front();
    }
  }
  for (auto& onTaken : taken) {
    if (onTaken) onTaken();
  }
}

void HubQueue::Run(const std::function<void(HubEvent&)>& handle) {
  for (;;) {
    HubEvent event = Take();
    handle(event);
  }
}

}  // namespace realtime
