#pragma once
// One real server and database per suite for the account tests, plus WebSocket tabs that can
// tell which commands reached them (drained up to a barrier, see support/tabs.hpp).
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
#include "support/accounts.hpp"
#include "support/suite_server.hpp"
#include "support/tabs.hpp"
#include "support/ws_client.hpp"
#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/uuid.hpp"

namespace account_tests {

using namespace std::chrono_literals;
using test_support::Headers;
// Ordered, so that tests see keys in the order the server wrote them.
using json = nlohmann::ordered_json;

using test_support::kAdminPassword;
inline constexpr const char* kUserPassword = "user-password-1";
using test_support::PollFor;

using Tab = test_support::BarrierTab;

struct SignedIn {
  store::User user;
  std::string token;
};

class AccountServer : public test_support::SuiteServer {
 protected:
  // `prepare` may fill the working folder (groups, ...) before the server starts.
  static void StartServer(const std::function<void(test_support::ServerProcess&)>& prepare = {}) {
    SuiteServer::StartServer({.prepare = prepare});
  }

  static void SetUpTestSuite() { StartServer(); }

  static Headers Auth(const std::string& token) { return {{"X-Authorization", token}}; }
  static json CallJson(std::string_view method, std::string_view target, const Headers& headers) {
    auto r = Call(method, target, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  static std::string MakeRole(const std::vector<std::string>& permissions) {
    return test_support::MakeRole(Store(), permissions);
  }

  static store::User MakeUserWithRole(const std::string& roleId, bool deactivated = false) {
    return test_support::MakeUser(Store(), roleId, {.password = kUserPassword, .deactivated = deactivated});
  }
  static store::User MakeUser(const std::vector<std::string>& permissions = {}) {
    return MakeUserWithRole(MakeRole(permissions));
  }

  static std::string Login(const std::string& username, const std::string& password) {
    return test_support::SessionOf(test_support::Login(Port(), username, password));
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
    auto ws = test_support::ConnectTab(Port(), token);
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
};

}  // namespace account_tests
