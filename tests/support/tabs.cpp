/*
 * Reads WebSocket frames from the server until a wanted command, a close frame or a deadline turns
 * up. Tab throws away the messages it skips, and its reads go through receiveOne, which records
 * the close. BarrierTab instead stores skipped messages in pending_, so a later WaitFor or Drain
 * still sees them; Drain sends a marker command and collects messages until its answer returns.
 * Each instance reads from a single connection and has no locking, so use it from one thread.
 */
#include "support/tabs.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "util/uuid.hpp"

namespace test_support {

using namespace std::chrono_literals;

util::Result<WsClient> ConnectTab(std::uint16_t port, const std::string& token, WsClientOptions options) {
  return WsClient::Connect("127.0.0.1", port, "/ws?auth=" + token, std::move(options));
}

std::optional<nlohmann::json> ReceiveCmd(WsClient& ws, int cmd, std::chrono::milliseconds timeout,
                                         const std::function<void(int)>& other) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // The remaining time is worked out again for each frame, so skipped messages do not extend the
    // deadline: with 5000 ms and a frame after 1200 ms, 3800 ms are left. The 1 ms minimum avoids
    // a zero or negative wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto frame = ws.Receive(std::max(left, 1ms));
    if (!frame) return std::nullopt;
    if (frame->opcode != 1) continue;
    // With exceptions turned off, invalid JSON gives a discarded value, which is not an object and
    // is skipped below.
    auto j = nlohmann::json::parse(frame->payload, nullptr, false);
    if (!j.is_object()) continue;
    int got = j.value("Cmd", -1);
    if (got == cmd) return j;
    if (other) other(got);
  }
  return std::nullopt;
}

// ---- Tab

void Tab::Send(int cmd, const json& body) {
  auto st = ws->SendText(json{{"Cmd", cmd}, {"Body", body}}.dump());
  // ASSERT_TRUE returns from this function alone; the calling test carries on after the recorded
  // failure.
  ASSERT_TRUE(st) << name << ": " << st.error().message;
}

std::optional<Tab::json> Tab::receiveOne(std::chrono::milliseconds timeout) {
  if (ended) return std::nullopt;
  auto frame = ws->Receive(timeout);
  if (!frame) return std::nullopt;
  if (frame->IsClose()) {
    closeCode = frame->CloseCode();
    ended = true;
    return std::nullopt;
  }
  // The empty object tells callers that something arrived but matches no command. Returning
  // nullopt would make Drain take a non-text frame for silence.
  if (frame->opcode != 1) return json::object();
  return json::parse(frame->payload, nullptr, false);
}

std::optional<Tab::json> Tab::Next(int cmd, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto message = receiveOne(std::max(left, 1ms));
    // A matching message without a "Body" gives a JSON null, which differs from the nullopt of a
    // time-out.
    if (message && message->is_object() && message->value("Cmd", -1) == cmd) return (*message)["Body"];
  }
  return std::nullopt;
}

// closeCode is kept, so a close frame already met by Next or Drain is reported at once. Reads are
// 200 ms slices, so the wait can overrun `timeout` by up to one slice.
int Tab::WaitForClose(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ended && std::chrono::steady_clock::now() < until) (void)receiveOne(200ms);
  return closeCode;
}

void Tab::Drain() {
  // Each frame restarts the 250 ms wait: frames at 0, 200 and 400 ms end the drain at about 650
  // ms.
  while (!ended && receiveOne(250ms)) {
  }
}

// ---- BarrierTab

bool BarrierTab::IsBarrier(const json& message) {
  return message.is_object() && message["Cmd"] == 43 && message["Body"].is_string() &&
         message["Body"].get<std::string>().starts_with("barrier-");
}

void BarrierTab::Send(const json& message) {
  auto st = ws_.SendText(message.dump());
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
}

std::optional<BarrierTab::json> BarrierTab::WaitFor(int cmd, std::chrono::milliseconds timeout) {
  // Stored messages come first, oldest first, and just the match is removed, so the rest keep
  // their arrival order.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]["Cmd"] == cmd) {
      json found = pending_[i];
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return found;
    }
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto frame = ws_.Receive(std::max(left, 1ms));
    if (!frame) return std::nullopt;
    if (frame->opcode != 1) continue;
    json message = json::parse(frame->payload, nullptr, false);
    if (IsBarrier(message)) continue;
    if (message.is_object() && message["Cmd"] == cmd) return message;
    pending_.push_back(std::move(message));
  }
  return std::nullopt;
}

std::vector<BarrierTab::json> BarrierTab::Drain() {
  // A fresh id for each call separates this answer from barriers of other tabs and from a late
  // answer to an earlier Drain.
  std::string id = "barrier-" + util::NewUuidV4();
  Command(25, {{"notificationId", id}});
  // Messages set aside by WaitFor arrived before those read below, so starting with them keeps the
  // result in arrival order.
  std::vector<json> seen = std::move(pending_);
  pending_.clear();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = ws_.Receive(1s);
    if (!frame) continue;
    if (frame->opcode != 1) continue;
    json message = json::parse(frame->payload, nullptr, false);
    if (IsBarrier(message)) {
      if (message["Body"] == id) return seen;
      continue;
    }
    seen.push_back(std::move(message));
  }
  ADD_FAILURE() << "barrier not answered";
  return seen;
}

// This empties the tab: drained messages with other commands are dropped, so a second call for
// another `cmd` will not find them.
std::vector<BarrierTab::json> BarrierTab::Received(int cmd) {
  std::vector<json> out;
  for (auto& m : Drain()) {
    if (m["Cmd"] == cmd) out.push_back(std::move(m));
  }
  return out;
}

void BarrierTab::Subscribe(const std::string& topic) {
  Command(23, {{"topic", topic}});
  // Waits for the hub to take the subscription and discards what came before, so later reads start
  // clean.
  Drain();
}

// `m` must be an object holding "Cmd" and "Body", since a const lookup cannot supply a missing
// key. The id's field name, including its case, depends on the command: with Cmd 16,
// {"groupTaskId": "a1"} gives "a1", while {"GroupTaskId": "a1"} gives "".
std::string GroupTaskIdOf(const BarrierTab::json& m) {
  const auto& body = m["Body"];
  if (!body.is_object()) return "";
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  switch (m["Cmd"].get<int>()) {
    case 3: return body.contains("GroupTask") ? body["GroupTask"].value("Id", std::string()) : "";
    case 4:
    case 5: return text("GroupTasksId");
    case 6: return text("Id");
    case 16: return text("groupTaskId");
    case 17: return text("GroupTaskId");
    case 47:
    case 50: return text("GroupTasksId");
    default: return "";
  }
}

}  // namespace test_support
