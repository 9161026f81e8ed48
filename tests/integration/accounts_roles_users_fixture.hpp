#pragma once
// Shared by the role and user administration tests: one real server and database per suite,
// users and roles made directly in the database, and browser tabs (WebSocket clients) that
// sign in, subscribe to a topic and collect what the server sends them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/database.hpp"
#include "support/fake_log_manager.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"
#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/uuid.hpp"

namespace accounts_test {

using namespace std::chrono_literals;
using nlohmann::json;

inline bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

inline std::size_t CountOf(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// One browser tab: its own WebSocket connection on one session.
struct Tab {
  std::string name;  // for failure messages
  std::unique_ptr<test_support::WsClient> ws;
  int closeCode = 0;  // of the close frame, once one arrived
  bool ended = false;

  void Send(int cmd, const json& body) {
    auto st = ws->SendText(json{{"Cmd", cmd}, {"Body", body}}.dump());
    ASSERT_TRUE(st) << name << ": " << st.error().message;
  }

  // One frame; nothing when the time ran out or the connection ended.
  std::optional<json> receiveOne(std::chrono::milliseconds timeout) {
    if (ended) return std::nullopt;
    auto frame = ws->Receive(timeout);
    if (!frame) return std::nullopt;
    if (frame->IsClose()) {
      closeCode = frame->CloseCode();
      ended = true;
      return std::nullopt;
    }
    if (frame->opcode != 1) return json::object();
    return json::parse(frame->payload, nullptr, false);
  }

  // The body of the next message with `cmd`; other messages are skipped.
  std::optional<json> Next(int cmd, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended && std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto message = receiveOne(std::max(left, 1ms));
      if (message && message->is_object() && message->value("Cmd", -1) == cmd) return (*message)["Body"];
    }
    return std::nullopt;
  }

  // True when no message with `cmd` arrives within `window`.
  bool Quiet(int cmd, std::chrono::milliseconds window = 400ms) { return !Next(cmd, window).has_value(); }

  // Reads until the close frame; its code (0 when none came in time).
  int WaitForClose(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended && std::chrono::steady_clock::now() < until) (void)receiveOne(200ms);
    return closeCode;
  }

  // Drops what has arrived until the line is silent for a moment.
  void Drain() {
    while (!ended && receiveOne(250ms)) {
    }
  }
};

class AccountsServer : public testing::Test {
 protected:
  static constexpr const char* kAdminPassword = "admin-password-1";  // ServerProcess::BaseEnv

  static void SetUpTestSuite() {
    db_ = test_support::TestDatabase::Create().release();
    if (db_ == nullptr) return;
    logManager_ = new test_support::FakeLogManager();
    server_ = new test_support::ServerProcess();
    port_ = test_support::FreePort();
    auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database,
                                                    port_);
    env["LOG_MANAGER_SERVER_URL"] = logManager_->Url();
    env["DEBUG"] = "true";
    server_->WriteEnvFile(env);
    started_ = server_->StartAndWaitForPort(port_);
    auto opened = store::Database::Open(db_->Settings());
    if (opened) store_ = opened->release();
    if (store_ != nullptr) {
      auto admin = store_->First<store::User>("username = ?", {"admin"});
      if (admin) admin_ = *admin;
    }
  }

  static void TearDownTestSuite() {
    delete store_;
    delete server_;
    delete logManager_;
    delete db_;
    store_ = nullptr;
    server_ = nullptr;
    logManager_ = nullptr;
    db_ = nullptr;
  }

  void SetUp() override {
    if (db_ == nullptr) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    ASSERT_TRUE(started_) << server_->Stderr();
    ASSERT_NE(store_, nullptr);
    ASSERT_FALSE(admin_.Id.empty());
  }

  void TearDown() override {
    // A command that reached an unwired hub slot means main never registered the handlers.
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stderr().find("is not available yet"), std::string::npos)
          << "the administration commands are not registered with the hub";
    }
  }

  static store::Database& Store() { return *store_; }
  static const store::User& Admin() { return admin_; }
  static std::string Stderr() { return server_->Stderr(); }

  // A role placed after all others.
  static std::string MakeRole(const std::vector<std::string>& permissions, std::string displayName = "") {
    store::Role role;
    role.Id = util::NewUuidV4();
    role.DisplayName = displayName.empty() ? "Role " + role.Id.substr(0, 8) : std::move(displayName);
    auto max = Store().AggregateInt<store::Role>("MAX(sorting_order)");
    role.SortingOrder = max && *max ? **max + 1 : 0;
    EXPECT_TRUE(Store().Insert(role));
    for (const auto& p : permissions) EXPECT_TRUE(Store().Insert(store::RolePermission{role.Id, p}));
    return role.Id;
  }

  static store::User MakeUser(const std::string& password, const std::string& roleId) {
    store::User user;
    user.Id = util::NewUuidV4();
    user.RoleId = roleId;
    user.Username = "u" + user.Id.substr(0, 8);
    user.Email = user.Username + "@example.test";
    auto hash = util::HashPassword(password);
    EXPECT_TRUE(hash);
    user.Password = hash ? *hash : "";
    EXPECT_TRUE(Store().Insert(user));
    return user;
  }

  static test_support::HttpResponse Login(const std::string& username, const std::string& password) {
    json body = {{"Username", username}, {"Password", util::Base64Encode(password)}};
    auto r = test_support::Fetch(static_cast<std::uint16_t>(port_), "POST", "/v1/user/auth/login",
                                 {{"Content-Type", "application/json"}}, body.dump());
    return r ? *r : test_support::HttpResponse{};
  }

  static std::string LoginToken(const std::string& username, const std::string& password) {
    auto r = Login(username, password);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("Session") ? j["Session"].get<std::string>() : "";
  }

  // A new tab on a new session of the user, subscribed to `topic` when it is not empty.
  Tab Open(const std::string& name, const std::string& username, const std::string& password,
           const std::string& topic) {
    Tab tab;
    tab.name = name;
    std::string token = LoginToken(username, password);
    auto ws = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port_), "/ws?auth=" + token);
    EXPECT_TRUE(ws) << name << ": " << (ws ? "" : ws.error().message);
    if (!ws) return tab;
    tab.ws = std::make_unique<test_support::WsClient>(std::move(*ws));
    if (!topic.empty()) {
      std::size_t before = CountOf(Stderr(), "Received subscribe to topic");
      tab.Send(23, {{"topic", topic}});
      // The hub logs each subscription, so this is the moment the topic is in place.
      EXPECT_TRUE(PollFor([&] { return CountOf(Stderr(), "Received subscribe to topic") > before; })) << name;
    }
    return tab;
  }
  Tab OpenAdmin(const std::string& name, const std::string& topic) {
    return Open(name, "admin", kAdminPassword, topic);
  }

  // Forgets everything the tabs received so far (presence messages of the set-up).
  static void Settle(std::initializer_list<Tab*> tabs) {
    for (Tab* t : tabs) t->Drain();
  }

  static std::size_t AuditCount(const std::string& text) {
    std::size_t n = 0;
    for (const auto& body : logManager_->Bodies()) n += CountOf(body, text);
    return n;
  }
  static bool WaitForAudit(const std::string& text) {
    return PollFor([&] { return AuditCount(text) > 0; });
  }

  static inline test_support::TestDatabase* db_ = nullptr;
  static inline test_support::FakeLogManager* logManager_ = nullptr;
  static inline test_support::ServerProcess* server_ = nullptr;
  static inline store::Database* store_ = nullptr;
  static inline store::User admin_;
  static inline int port_ = 0;
  static inline bool started_ = false;
};

}  // namespace accounts_test
