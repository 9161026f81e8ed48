#pragma once
// The hand-over from the connections to the single hub thread. A connection pushes one event
// and does nothing more until the hub has taken it (the on_taken callback, run by the hub thread,
// resumes the connection), so each connection has at most one event waiting and the queue is
// bounded by the number of connections.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "realtime/socket_client.hpp"

namespace realtime {

// A new connection; the hub fills SessionId and UserId from the locals and registers it.
struct RegisterEvent {
  std::shared_ptr<SocketClient> Client;
};

// One text message, not yet decoded.
struct MessageEvent {
  std::shared_ptr<SocketClient> Client;
  ConnHandle Conn = nullptr;
  std::string Msg;
};

// The connection's reader has ended; the hub removes the client and updates presence.
struct UnregisterEvent {
  std::shared_ptr<SocketClient> Client;
  ConnHandle Conn = nullptr;
  Locals ConnLocals;
};

using HubEvent = std::variant<RegisterEvent, MessageEvent, UnregisterEvent>;

class HubQueue {
 public:
  // Never blocks. `onTaken` runs on the hub thread when the hub takes the event; it must only
  // post work elsewhere (e.g. resume the connection on its IO thread).
  void Push(HubEvent event, std::function<void()> onTaken);

  // For the hub thread: waits for the next event, in arrival order.
  HubEvent Take();
  // As Take, but gives up after `timeout`.
  std::optional<HubEvent> TakeFor(std::chrono::milliseconds timeout);
  // For the hub thread, without waiting: the registrations queued right at the front (none
  // behind another kind of event), at most `max`, appended to `into` in arrival order. Their
  // connections go on as with Take.
  void TakeQueuedRegistrations(std::vector<RegisterEvent>& into, std::size_t max);
  // Takes and handles events for ever; `handle` sees each event completely before the next.
  [[noreturn]] void Run(const std::function<void(HubEvent&)>& handle);

 private:
  struct Entry {
    HubEvent event;
    std::function<void()> onTaken;
  };
  HubEvent takeLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Entry> entries_;  // guarded by mu_
};

}  // namespace realtime
