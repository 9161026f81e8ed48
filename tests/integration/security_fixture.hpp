#pragma once
// One real server with its own database and fake outside services (log manager, inventory),
// shared by the tests of a suite, plus the few records those tests make directly in the store.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/accounts.hpp"
#include "support/suite_server.hpp"
#include "support/tabs.hpp"
#include "support/ws_client.hpp"
#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace security_test {

using namespace std::chrono_literals;
using test_support::Headers;
using test_support::PollFor;
using test_support::ReceiveCmd;

class ServerSuite : public test_support::SuiteServer {
 protected:
  // Starts the server once per suite; `extra` is added to the .env, `environment` to the process,
  // and `prepare` sees the working folder before the start.
  static void StartServer(const std::map<std::string, std::string>& extra = {},
                          const std::map<std::string, std::string>& environment = {},
                          const std::function<void(const test_support::ServerProcess&)>& prepare = {}) {
    test_support::SuiteServerOptions options{.env = extra, .environment = environment, .inventory = true};
    if (prepare) options.prepare = [&](test_support::ServerProcess& server) { prepare(server); };
    SuiteServer::StartServer(options);
  }

  static std::string MakeRole(const std::vector<std::string>& permissions) {
    return test_support::MakeRole(Store(), permissions);
  }

  // A user whose role holds `permissions`; hashing is skipped unless a password is given.
  static store::User MakeUser(const std::vector<std::string>& permissions, const std::string& password = {}) {
    return test_support::MakeUser(Store(), MakeRole(permissions), {.password = password});
  }

  // A fresh session token of `userId`, valid for an hour.
  static std::string MakeSession(const std::string& userId) {
    return test_support::MakeSession(Store(), userId, util::Now() + std::chrono::hours(1));
  }

  static std::string MakeApiKey(const std::string& userId) { return test_support::MakeApiKey(Store(), userId).Token; }

  static test_support::HttpResponse Login(const std::string& username, const std::string& password) {
    return test_support::Login(Port(), username, password);
  }

  static util::Result<test_support::WsClient> ConnectWs(const std::string& token,
                                                        test_support::WsClientOptions options = {}) {
    return test_support::ConnectTab(Port(), token, std::move(options));
  }
};

}  // namespace security_test
