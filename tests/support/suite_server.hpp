#pragma once
// One real server per test suite: its own database, a fake log manager (and, when asked, a fake
// inventory service), the binary started on a free port, and a store handle on the same
// database for the records the tests make directly. Derive the suite from SuiteServer and
// start it in SetUpTestSuite:
//
//   class Things : public test_support::SuiteServer {
//    protected:
//     static void SetUpTestSuite() { StartServer({.env = {{"DEBUG", "true"}}}); }
//   };
//
// Tests skip when no test database is configured and fail when the server did not come up.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/database.hpp"
#include "support/accounts.hpp"
#include "support/fake_inventory.hpp"
#include "support/fake_log_manager.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace test_support {

struct SuiteServerOptions {
  std::map<std::string, std::string> env;          // added to the .env (over the base values)
  std::map<std::string, std::string> environment;  // added to the process environment
  bool inventory = false;                          // start a FakeInventory and point OSTREL_API_* at it
  std::function<void(ServerProcess&)> prepare;     // sees the working folder before the start
};

class SuiteServer : public testing::Test {
 protected:
  static void StartServer(const SuiteServerOptions& options = {}) {
    db_ = TestDatabase::Create().release();
    if (db_ == nullptr) return;
    logManager_ = new FakeLogManager();
    if (options.inventory) inventory_ = new FakeInventory();
    server_ = new ServerProcess();
    // The free port may be taken by another test's process before the server binds it: then
    // the server ends at once and the start is tried again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      auto env = ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database, port_);
      env["LOG_MANAGER_SERVER_URL"] = logManager_->Url();
      if (inventory_ != nullptr) {
        env["OSTREL_API_BASE"] = inventory_->Url();
        env["OSTREL_API_TOKEN"] = inventory_->Token();
      }
      for (const auto& [k, v] : options.env) env[k] = v;
      server_->WriteEnvFile(env);
      if (attempt == 0 && options.prepare) options.prepare(*server_);
      started_ = server_->StartAndWaitForPort(port_, options.environment);
      if (started_ || server_->Stderr().find("Address already in use") == std::string::npos) break;
    }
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
    if (db_ == nullptr) GTEST_SKIP() << TestDatabase::kSkipReason;
    ASSERT_TRUE(started_) << server_->Stderr();
    ASSERT_NE(store_, nullptr);
  }

  static store::Database& Store() { return *store_; }
  static ServerProcess& Server() { return *server_; }
  static std::uint16_t Port() { return static_cast<std::uint16_t>(port_); }
  static std::string Stderr() { return server_->Stderr(); }

  // One request; a failed connection is a test failure and gives an empty response.
  static HttpResponse Call(std::string_view method, std::string_view target, const Headers& headers = {},
                           std::string_view body = {}) {
    auto r = Fetch(Port(), method, target, headers, body);
    EXPECT_TRUE(r) << method << ' ' << target << ": " << (r ? "" : r.error().message);
    return r ? *r : HttpResponse{};
  }

  // Log manager requests whose body contains `text`.
  static std::size_t AuditCount(const std::string& text) {
    std::size_t n = 0;
    for (const auto& body : logManager_->Bodies()) n += body.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Lines are forwarded concurrently and may arrive in any order, so a test that made several
  // waits for all of them.
  static bool WaitForAudit(const std::string& text, std::size_t atLeast = 1) {
    return PollFor([&] { return AuditCount(text) >= atLeast; });
  }

  static inline TestDatabase* db_ = nullptr;
  static inline FakeLogManager* logManager_ = nullptr;
  static inline FakeInventory* inventory_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline store::Database* store_ = nullptr;
  static inline int port_ = 0;
  static inline bool started_ = false;
};

}  // namespace test_support
