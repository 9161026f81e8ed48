#pragma once
// Browser tabs for the integration tests: WebSocket connections to the server's "/ws", read for
// the commands a test waits for.
//
// Tab drains by silence: what arrived until the line is quiet for a moment is dropped, and it
// remembers the close frame. BarrierTab drains up to a barrier: command 25 with an id no
// notification has is answered with command 43 only after the hub finished everything the tab
// sent before, and frames of one connection arrive in order, so draining up to it shows every
// message the tab was sent until then.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ws_client.hpp"
#include "util/result.hpp"

namespace test_support {

// A WebSocket connection to "/ws?auth=<token>" on 127.0.0.1.
util::Result<WsClient> ConnectTab(std::uint16_t port, const std::string& token, WsClientOptions options = {});

// The next text frame with this Cmd, skipping others; nothing when the time runs out or the
// connection ends. The Cmd of each skipped message is handed to `other` when given.
std::optional<nlohmann::json> ReceiveCmd(WsClient& ws, int cmd,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                         const std::function<void(int)>& other = {});

// One browser tab: its own WebSocket connection on one session.
struct Tab {
  using json = nlohmann::json;

  std::string name;  // for failure messages
  std::unique_ptr<WsClient> ws;
  int closeCode = 0;  // of the close frame, once one arrived
  bool ended = false;

  void Send(int cmd, const json& body);
  // One frame; nothing when the time ran out or the connection ended.
  std::optional<json> receiveOne(std::chrono::milliseconds timeout);
  // The body of the next message with `cmd`; other messages are skipped.
  std::optional<json> Next(int cmd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when no message with `cmd` arrives within `window`.
  bool Quiet(int cmd, std::chrono::milliseconds window = std::chrono::milliseconds(400)) {
    return !Next(cmd, window).has_value();
  }
  // Reads until the close frame; its code (0 when none came in time).
  int WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Drops what has arrived until the line is silent for a moment.
  void Drain();
};

// A tab whose messages keep the key order the server wrote.
class BarrierTab {
 public:
  using json = nlohmann::ordered_json;

  explicit BarrierTab(WsClient ws) : ws_(std::move(ws)) {}

  void Send(const json& message);
  void Command(int cmd, const json& body = json::object()) { Send({{"Cmd", cmd}, {"Body", body}}); }

  // The next text message with `cmd`; earlier ones of other commands are kept for Drain.
  std::optional<json> WaitFor(int cmd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every message received until the hub has handled what this tab sent so far.
  std::vector<json> Drain();
  // Messages with `cmd` among those drained now.
  std::vector<json> Received(int cmd);
  // Subscribes and waits until the hub has taken the subscription.
  void Subscribe(const std::string& topic);

  // Barriers of other tabs of the same user reach every tab of that user; they are not
  // messages under test.
  static bool IsBarrier(const json& message);

 private:
  WsClient ws_;
  std::vector<json> pending_;
};

// The group task a message of a category topic is about (commands 3-6, 16, 17, 47 and 50);
// empty for other messages.
std::string GroupTaskIdOf(const BarrierTab::json& message);

}  // namespace test_support
