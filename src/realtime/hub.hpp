#pragma once
// The hub: the one thread that registers connections, executes their commands and unregisters
// them, one event at a time, in the order the connections handed them over. While it works on
// one event every other connection waits, so nothing it does may wait on a connection.
#include <string>
#include <vector>

#include "realtime/commands.hpp"
#include "realtime/hub_queue.hpp"

namespace realtime {

class Hub {
 public:
  // Wires every command that has its function into the handler table.
  Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The process-wide hub; the WebSocket endpoint hands its events to Queue().
  static Hub& Instance();
  // Starts the process hub's thread (once; later calls do nothing) and returns the hub.
  static Hub& Start();

  HubQueue& Queue() { return queue_; }
  // Modules plug their command functions in here (their Register...Commands) before Start;
  // the hub thread reads the table without a lock.
  CommandHandlers& Handlers() { return handlers_; }
  const CommandHandlers& Handlers() const { return handlers_; }

  // Handles one event completely. Never throws.
  void Handle(HubEvent& event);
  // Handles registrations that arrived together as one: their sessions are read and renewed
  // with one statement each, and the connected-clients count (command 2) goes out once, with
  // the count after all of them, so every tab still ends with the current count. Never throws.
  void HandleRegistrations(std::vector<RegisterEvent>& events);
  // Takes and handles events for ever.
  [[noreturn]] void Run();

 private:
  void handleRegistrations(std::vector<RegisterEvent>& events);
  void handleMessage(MessageEvent& event);
  void handleUnregistration(UnregisterEvent& event);

  HubQueue queue_;
  CommandHandlers handlers_;
};

// Runs the process hub on the calling thread; never returns.
[[noreturn]] void RunHub();

// The inline commands; exposed for the wiring table.
void HandleCreateRole(CommandContext& context);      // 7
void HandleSubscribeTopic(CommandContext& context);  // 23

}  // namespace realtime
