// The database goes away while the real binary runs and comes back: requests during the outage
// get the usual error answers and never crash the server; once the database is back every route
// answers as it did before, without a restart. Uses a private MariaDB of its own (the shared one
// is never stopped).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/routes.hpp"
#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;

const std::string kScript = std::string(DASHBOARD_FIXTURES_DIR) + "/../../../scripts/mariadb-local";

// Runs the script and returns its output; empty on failure.
std::string RunScript(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("'" + kScript + "' " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  return ::pclose(p) == 0 ? out : std::string();
}

std::string Value(const std::string& env, const std::string& key) {
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

class FaultsDatabase : public testing::Test {
 protected:
  void SetUp() override {
    // Runs where the other database tests run, with a server of its own.
    if (std::getenv("DASHBOARD_TEST_DB_HOST") == nullptr) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    dir_ = (std::filesystem::temp_directory_path() / ("dashboard-mdb-" + util::NewUuidV4().substr(0, 8))).string();
    env_ = RunScript("start '" + dir_ + "' 0");
    ASSERT_FALSE(env_.empty()) << "private MariaDB did not start";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    RunScript("stop '" + dir_ + "'");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string env_;
};

TEST_F(FaultsDatabase, OutageGivesErrorAnswersAndHealsWithoutRestart) {
  const std::string dbPort = Value(env_, "MARIADB_PORT");
  test_support::FakeInventory inventory;
  test_support::ServerProcess server;
  const int port = test_support::FreePort();
  auto env = test_support::ServerProcess::BaseEnv("127.0.0.1", dbPort, Value(env_, "MARIADB_USERNAME"),
                                                  Value(env_, "MARIADB_PASSWORD"), "dashboard", port);
  env["OSTREL_API_BASE"] = inventory.Url();
  env["OSTREL_API_TOKEN"] = inventory.Token();
  server.WriteEnvFile(env);
  ASSERT_TRUE(server.StartAndWaitForPort(port)) << server.Stderr();
  std::filesystem::create_directories(server.Path("public"));
  { std::ofstream(server.Path("public/page.html")) << "<p>page</p>"; }

  auto call = [&](std::string_view method, const std::string& target, const Headers& headers = {},
                  const std::string& body = {}) {
    auto r = test_support::Fetch(static_cast<std::uint16_t>(port), method, target, headers, body);
    return r ? r->status : 0;
  };
  auto login = [&] {
    json body = {{"Username", "admin"}, {"Password", util::Base64Encode("admin-password-1")}};
    auto r = test_support::Fetch(static_cast<std::uint16_t>(port), "POST", "/v1/user/auth/login",
                                 {{"Content-Type", "application/json"}}, body.dump());
    if (!r || r->status != 200) return std::string();
    return json::parse(r->body, nullptr, false).value("Session", std::string());
  };
  auto target = [](std::string_view path) {
    std::string out(path);
    for (auto [param, value] : {std::pair{":category", "cat"}, {":idForDeletion", "x"}, {":groupTaskId", "x"},
                                {":stockItemId", "1"}, {":documentationId", "x"}}) {
      if (auto at = out.find(param); at != std::string::npos) out.replace(at, std::string_view(param).size(), value);
    }
    return out;
  };
  // Every route but logout (which would end the session), as the administrator sees it.
  auto routeStatuses = [&](const std::string& token) {
    std::vector<int> statuses;
    for (const api::RouteEntry& route : api::RouteTable()) {
      if (route.HandlerName == "UserLogout") continue;
      statuses.push_back(call(route.Method, target(route.Path),
                              {{"X-Authorization", token}, {"Content-Type", "application/json"}},
                              route.Method == "POST" ? "{}" : ""));
    }
    return statuses;
  };

  const std::string token = login();
  ASSERT_EQ(token.size(), 36u);
  const std::vector<int> before = routeStatuses(token);
  for (int s : before) EXPECT_NE(s, 0);

  RunScript("stop '" + dir_ + "'");

  // During the outage: "try again later", quickly, never a refusal that signs the user out, and
  // the server lives on.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/v1/user/", {{"X-Authorization", token}}), 503);
  EXPECT_EQ(call("GET", "/v1/notifications/", {{"X-Authorization", token}}), 503);
  // Every validated route needs the session; the open ones answer as they can, never 401.
  for (int s : routeStatuses(token)) EXPECT_TRUE(s == 503 || s == 400 || s == 500 || s == 200 || s == 404) << s;
  EXPECT_TRUE(login().empty());
  {
    json body = {{"Username", "admin"}, {"Password", util::Base64Encode("admin-password-1")}};
    auto r = test_support::Fetch(static_cast<std::uint16_t>(port), "POST", "/v1/user/auth/login",
                                 {{"Content-Type", "application/json"}}, body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  EXPECT_EQ(call("GET", "/page.html"), 200);
  {
    auto ws = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port), "/ws?auth=" + token);
    if (ws) {
      auto frame = ws->Receive();
      ASSERT_TRUE(frame);
      EXPECT_TRUE(frame->IsClose());
      EXPECT_EQ(frame->CloseCode(), 1013);  // try again later: the console reconnects
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(server.Running()) << server.Stderr();

  // Back on the same port: everything answers as before the outage.
  ASSERT_FALSE(RunScript("start '" + dir_ + "' " + dbPort).empty());
  EXPECT_TRUE(PollFor([&] { return call("GET", "/v1/user/", {{"X-Authorization", token}}) == 200; }, 20s));
  EXPECT_EQ(routeStatuses(token), before);
  EXPECT_EQ(login().size(), 36u);
  auto ws = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port), "/ws?auth=" + token);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 23}, {"Body", {{"topic", "/user-profile"}}}}.dump()));
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 19}, {"Body", {{"Name", "after outage"}}}}.dump()));
  EXPECT_TRUE(ReceiveCmd(*ws, 30));
  EXPECT_TRUE(server.Running());
}

}  // namespace
