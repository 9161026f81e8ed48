#pragma once
// One real server and database per suite for the account tests, plus WebSocket tabs that can
// tell which commands reached them. A tab's "barrier" (command 25 with an id no notification
// has) is answered with command 43 only after the hub finished everything the tab sent before,
// and frames of one connection arrive in order, so draining up to it shows every message the
// tab was sent until then.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

namespace account_tests {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
// Ordered, so that tests see keys in the order the server wrote them.
using json = nlohmann::ordered_json;

inline constexpr const char* kAdminPassword = "admin-password-1";
inline constexpr const char* kUserPassword = "user-password-1";

inline bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Barriers of other tabs of the same user reach every tab of that user; they are not messages
// under test.
inline bool IsBarrier(const json& message) {
  return message.is_object() && message["Cmd"] == 43 && message["Body"].is_string() &&
         message["Body"].get<std::string>().starts_with("barrier-");
}

class Tab {
 public:
  explicit Tab(test_support::WsClient ws) : ws_(std::move(ws)) {}

  void Send(const json& message) {
    auto st = ws_.SendText(message.dump());
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
  }
  void Command(int cmd, const json& body = json::object()) { Send({{"Cmd", cmd}, {"Body", body}}); }

  // The next text message with `cmd`; earlier ones of other commands are kept for Drain.
  std::optional<json> WaitFor(int cmd, std::chrono::milliseconds timeout = 5s) {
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

  // Every message received until the hub has handled what this tab sent so far.
  std::vector<json> Drain() {
    std::string id = "barrier-" + util::NewUuidV4();
    Command(25, {{"notificationId", id}});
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

  // Messages with `cmd` among those drained now.
  std::vector<json> Received(int cmd) {
    std::vector<json> out;
    for (auto& m : Drain()) {
      if (m["Cmd"] == cmd) out.push_back(std::move(m));
    }
    return out;
  }

  // Subscribes and waits until the hub has taken the subscription.
  void Subscribe(const std::string& topic) {
    Command(23, {{"topic", topic}});
    Drain();
  }

 private:
  test_support::WsClient ws_;
  std::vector<json> pending_;
};

struct SignedIn {
  store::User user;
  std::string token;
};

class AccountServer : public testing::Test {
 protected:
  // `prepare` may fill the working folder (groups, ...) before the server starts.
  static void StartServer(const std::function<void(test_support::ServerProcess&)>& prepare = {}) {
    db_ = test_support::TestDatabase::Create().release();
    if (db_ == nullptr) return;
    logManager_ = new test_support::FakeLogManager();
    server_ = new test_support::ServerProcess();
    port_ = test_support::FreePort();
    auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database,
                                                    port_);
    env["LOG_MANAGER_SERVER_URL"] = logManager_->Url();
    server_->WriteEnvFile(env);
    if (prepare) prepare(*server_);
    started_ = server_->StartAndWaitForPort(port_);
    auto opened = store::Database::Open(db_->Settings());
    if (opened) store_ = opened->release();
  }

  static void SetUpTestSuite() { StartServer(); }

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
  }

  static store::Database& Store() { return *store_; }
  static test_support::ServerProcess& Server() { return *server_; }

  static test_support::HttpResponse Call(std::string_view method, std::string_view target,
                                         const Headers& headers = {}, std::string_view body = {}) {
    auto r = test_support::Fetch(static_cast<std::uint16_t>(port_), method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : test_support::HttpResponse{};
  }
  static Headers Auth(const std::string& token) { return {{"X-Authorization", token}}; }
  static json CallJson(std::string_view method, std::string_view target, const Headers& headers) {
    auto r = Call(method, target, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  static std::string MakeRole(const std::vector<std::string>& permissions) {
    store::Role role;
    role.Id = util::NewUuidV4();
    role.DisplayName = "Role " + role.Id.substr(0, 8);
    EXPECT_TRUE(Store().Insert(role));
    for (const auto& p : permissions) EXPECT_TRUE(Store().Insert(store::RolePermission{role.Id, p}));
    return role.Id;
  }

  static store::User MakeUserWithRole(const std::string& roleId, bool deactivated = false) {
    static const std::string hash = *util::HashPassword(kUserPassword);
    store::User user;
    user.Id = util::NewUuidV4();
    user.RoleId = roleId;
    user.Username = "u" + user.Id.substr(0, 8);
    user.Email = user.Username + "@example.test";
    user.Password = hash;
    user.Deactivated = deactivated;
    EXPECT_TRUE(Store().Insert(user));
    return user;
  }
  static store::User MakeUser(const std::vector<std::string>& permissions = {}) {
    return MakeUserWithRole(MakeRole(permissions));
  }

  static std::string Login(const std::string& username, const std::string& password) {
    json body = {{"Username", username}, {"Password", util::Base64Encode(password)}};
    auto r = Call("POST", "/v1/user/auth/login", {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("Session") ? j["Session"].get<std::string>() : "";
  }
  static SignedIn SignInNewUser(const std::vector<std::string>& permissions = {}) {
    store::User user = MakeUser(permissions);
    return {user, Login(user.Username, kUserPassword)};
  }
  static SignedIn SignInAdmin() {
    auto admin = Store().First<store::User>("username = ?", {std::string("admin")});
    EXPECT_TRUE(admin);
    return {admin ? *admin : store::User{}, Login("admin", kAdminPassword)};
  }

  // A registered tab (the barrier has passed), optionally on a topic.
  static std::unique_ptr<Tab> Open(const std::string& token, const std::string& topic = "") {
    auto ws = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port_), "/ws?auth=" + token);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) return nullptr;
    auto tab = std::make_unique<Tab>(std::move(*ws));
    if (topic.empty()) {
      tab->Drain();
    } else {
      tab->Subscribe(topic);
    }
    return tab;
  }

  static std::size_t AuditCount(const std::string& text) {
    std::size_t n = 0;
    for (const auto& body : logManager_->Bodies()) n += body.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static bool WaitForAudit(const std::string& text) {
    return PollFor([&] { return AuditCount(text) > 0; });
  }

  static inline test_support::TestDatabase* db_ = nullptr;
  static inline test_support::FakeLogManager* logManager_ = nullptr;
  static inline test_support::ServerProcess* server_ = nullptr;
  static inline store::Database* store_ = nullptr;
  static inline int port_ = 0;
  static inline bool started_ = false;
};

}  // namespace account_tests
