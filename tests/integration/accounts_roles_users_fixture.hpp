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
#include "support/accounts.hpp"
#include "support/suite_server.hpp"
#include "support/tabs.hpp"
#include "support/ws_client.hpp"
#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/uuid.hpp"

namespace accounts_test {

using namespace std::chrono_literals;
using nlohmann::json;

using test_support::CountOf;
using test_support::PollFor;

using Tab = test_support::Tab;

class AccountsServer : public test_support::SuiteServer {
 protected:
  static constexpr const char* kAdminPassword = test_support::kAdminPassword;

  static void SetUpTestSuite() {
    StartServer({.env = {{"DEBUG", "true"}}});
    if (store_ != nullptr) {
      auto admin = store_->First<store::User>("username = ?", {"admin"});
      if (admin) admin_ = *admin;
    }
  }

  void SetUp() override {
    SuiteServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(admin_.Id.empty());
  }

  void TearDown() override {
    // A command that reached an unwired hub slot means main never registered the handlers.
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stderr().find("is not available yet"), std::string::npos)
          << "the administration commands are not registered with the hub";
    }
  }

  static const store::User& Admin() { return admin_; }

  // A role placed after all others.
  static std::string MakeRole(const std::vector<std::string>& permissions, std::string displayName = "") {
    return test_support::MakeRole(Store(), permissions, {.displayName = std::move(displayName), .sortLast = true});
  }

  static store::User MakeUser(const std::string& password, const std::string& roleId) {
    return test_support::MakeUser(Store(), roleId, {.password = password});
  }

  static test_support::HttpResponse Login(const std::string& username, const std::string& password) {
    return test_support::Login(Port(), username, password);
  }

  static std::string LoginToken(const std::string& username, const std::string& password) {
    return test_support::SessionOf(Login(username, password));
  }

  // A new tab on a new session of the user, subscribed to `topic` when it is not empty.
  Tab Open(const std::string& name, const std::string& username, const std::string& password,
           const std::string& topic) {
    Tab tab;
    tab.name = name;
    std::string token = LoginToken(username, password);
    auto ws = test_support::ConnectTab(Port(), token);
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

  // Every occurrence counts, also several in one request.
  static std::size_t AuditCount(const std::string& text) {
    std::size_t n = 0;
    for (const auto& body : logManager_->Bodies()) n += CountOf(body, text);
    return n;
  }
  static bool WaitForAudit(const std::string& text) {
    return PollFor([&] { return AuditCount(text) > 0; });
  }

  static inline store::User admin_;
};

}  // namespace accounts_test
