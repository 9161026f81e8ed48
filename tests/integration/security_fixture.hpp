#pragma once
// One real server with its own database and fake outside services, shared by the tests of a suite,
// plus the few records those tests make directly in the store (roles, users, sessions, API keys).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/database.hpp"
#include "support/fake_inventory.hpp"
#include "support/fake_log_manager.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"
#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace security_test {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The next text frame with this Cmd, skipping others; nothing when the time runs out or the
// connection ends. Frames with other commands are handed to `other` when given.
inline std::optional<nlohmann::json> ReceiveCmd(test_support::WsClient& ws, int cmd,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                const std::function<void(int)>& other = {}) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto frame = ws.Receive(std::max(left, std::chrono::milliseconds(1)));
    if (!frame) return std::nullopt;
    if (frame->opcode != 1) continue;
    auto j = nlohmann::json::parse(frame->payload, nullptr, false);
    if (!j.is_object()) continue;
    int got = j.value("Cmd", -1);
    if (got == cmd) return j;
    if (other) other(got);
  }
  return std::nullopt;
}

class ServerSuite : public testing::Test {
 protected:
  // Starts the server once per suite; `extra` is added to the .env, `environment` to the process,
  // and `prepare` sees the working folder before the start.
  static void StartServer(const std::map<std::string, std::string>& extra = {},
                          const std::map<std::string, std::string>& environment = {},
                          const std::function<void(const test_support::ServerProcess&)>& prepare = {}) {
    db_ = test_support::TestDatabase::Create().release();
    if (db_ == nullptr) return;
    logManager_ = new test_support::FakeLogManager();
    inventory_ = new test_support::FakeInventory();
    server_ = new test_support::ServerProcess();
    port_ = test_support::FreePort();
    auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database,
                                                    port_);
    env["LOG_MANAGER_SERVER_URL"] = logManager_->Url();
    env["OSTREL_API_BASE"] = inventory_->Url();
    env["OSTREL_API_TOKEN"] = inventory_->Token();
    for (const auto& [k, v] : extra) env[k] = v;
    server_->WriteEnvFile(env);
    if (prepare) prepare(*server_);
    started_ = server_->StartAndWaitForPort(port_, environment);
    auto opened = store::Database::Open(db_->Settings());
    if (opened) store_ = opened->release();
  }

  static void StopServer() {
    delete store_;
    delete server_;
    delete inventory_;
    delete logManager_;
    delete db_;
    store_ = nullptr;
    server_ = nullptr;
    inventory_ = nullptr;
    logManager_ = nullptr;
    db_ = nullptr;
    started_ = false;
  }

  static void TearDownTestSuite() { StopServer(); }

  void SetUp() override {
    if (db_ == nullptr) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    ASSERT_TRUE(started_) << server_->Stderr();
    ASSERT_NE(store_, nullptr);
  }

  static store::Database& Store() { return *store_; }
  static std::uint16_t Port() { return static_cast<std::uint16_t>(port_); }

  static test_support::HttpResponse Call(std::string_view method, std::string_view target,
                                         const Headers& headers = {}, std::string_view body = {}) {
    auto r = test_support::Fetch(Port(), method, target, headers, body);
    EXPECT_TRUE(r) << method << ' ' << target << ": " << (r ? "" : r.error().message);
    return r ? *r : test_support::HttpResponse{};
  }

  static std::string MakeRole(const std::vector<std::string>& permissions) {
    store::Role role;
    role.Id = util::NewUuidV4();
    role.DisplayName = "Role " + role.Id.substr(0, 8);
    EXPECT_TRUE(Store().Insert(role));
    for (const auto& p : permissions) EXPECT_TRUE(Store().Insert(store::RolePermission{role.Id, p}));
    return role.Id;
  }

  // A user whose role holds `permissions`; hashing is skipped unless a password is given.
  static store::User MakeUser(const std::vector<std::string>& permissions, const std::string& password = {}) {
    store::User user;
    user.Id = util::NewUuidV4();
    user.RoleId = MakeRole(permissions);
    user.Username = "u" + user.Id.substr(0, 8);
    user.Email = user.Username + "@example.test";
    if (!password.empty()) {
      auto hash = util::HashPassword(password);
      EXPECT_TRUE(hash);
      user.Password = hash ? *hash : "";
    }
    EXPECT_TRUE(Store().Insert(user));
    return user;
  }

  // A fresh session token of `userId`, stored by its digest as the login stores it.
  static std::string MakeSession(const std::string& userId) {
    std::string token = *util::GenerateSession();
    store::UserSession s;
    s.Id = util::Sha256Hex(token);
    s.IdForDeletion = util::NewUuidV4();
    s.UserId = userId;
    s.ExpiresAt = util::Now() + std::chrono::hours(1);
    EXPECT_TRUE(Store().Insert(s));
    return token;
  }

  static std::string MakeApiKey(const std::string& userId) {
    store::UserApiKey key;
    key.Id = util::NewUuidV4();
    key.Token = *util::GenerateSession();
    key.UserId = userId;
    key.Name = "script";
    EXPECT_TRUE(Store().Insert(key));
    return key.Token;
  }

  static test_support::HttpResponse Login(const std::string& username, const std::string& password) {
    nlohmann::json body = {{"Username", username}, {"Password", util::Base64Encode(password)}};
    return Call("POST", "/v1/user/auth/login", {{"Content-Type", "application/json"}}, body.dump());
  }

  static util::Result<test_support::WsClient> ConnectWs(const std::string& token,
                                                        test_support::WsClientOptions options = {}) {
    return test_support::WsClient::Connect("127.0.0.1", Port(), "/ws?auth=" + token, std::move(options));
  }

  static inline test_support::TestDatabase* db_ = nullptr;
  static inline test_support::FakeLogManager* logManager_ = nullptr;
  static inline test_support::FakeInventory* inventory_ = nullptr;
  static inline test_support::ServerProcess* server_ = nullptr;
  static inline store::Database* store_ = nullptr;
  static inline int port_ = 0;
  static inline bool started_ = false;
};

}  // namespace security_test
