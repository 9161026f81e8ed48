// A database that stalls (SIGSTOP), accepts without answering, or closes idle connections, while
// the real binary runs: requests that need it answer 503 within the statement time limit, the
// console is told "try again" (503, close 1013, command 48) instead of being signed out, files
// are served meanwhile, and everything heals once the database answers again. Each test has a
// MariaDB of its own (the shared one is never touched).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "security_fixture.hpp"
#include "store/connection.hpp"
#include "support/private_mariadb.hpp"

namespace {

using namespace security_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kStatementTimeoutMs = 1500;
constexpr auto kTimeLimit = std::chrono::milliseconds(kStatementTimeoutMs);
// What an answer may take beyond the limit on a busy test machine (one retry, scheduling).
constexpr auto kSlack = 2500ms;

class FaultsDatabaseStall : public testing::Test {
 protected:
  void SetUp() override {
    db_ = test_support::PrivateMariaDb::Start();
    if (!db_) {
      if (!HasFailure()) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
      return;
    }
  }

  // Statements on the private server, as its administrator.
  void Sql(const std::string& statement) {
    store::ConnectionSettings settings = db_->ServerSettings();
    settings.database = db_->database;
    auto conn = store::Connection::Open(settings);
    ASSERT_TRUE(conn) << conn.error().message;
    auto st = (*conn)->ExecuteDirect(statement);
    ASSERT_TRUE(st) << statement << ": " << st.error().message;
  }
  std::int64_t Number(const std::string& query) {
    auto conn = store::Connection::Open(db_->ServerSettings());
    if (!conn) return -1;
    auto r = (*conn)->Execute(query, {});
    if (!r || r->rows.empty()) return -1;
    const auto* text = std::get_if<std::string>(&r->rows[0].back());
    return text ? std::stoll(*text) : -1;
  }

  void StartServer(const std::map<std::string, std::string>& extra = {}) {
    port_ = test_support::FreePort();
    auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database,
                                                    port_);
    env["OSTREL_API_BASE"] = inventory_.Url();
    env["OSTREL_API_TOKEN"] = inventory_.Token();
    server_.WriteEnvFile(env);
    std::map<std::string, std::string> environment{{"MARIADB_STATEMENT_TIMEOUT_MS", std::to_string(kStatementTimeoutMs)}};
    environment.insert(extra.begin(), extra.end());
    ASSERT_TRUE(server_.StartAndWaitForPort(port_, environment)) << server_.Stderr();
    std::filesystem::create_directories(server_.Path("public"));
    { std::ofstream(server_.Path("public/page.html")) << "<p>page</p>"; }
    token_ = LoginToken();
    ASSERT_EQ(token_.size(), 36u) << server_.Stderr();
  }

  struct Answer {
    int status = 0;
    Clock::duration took{};
  };
  Answer Call(std::string_view method, const std::string& target, const Headers& headers = {},
              const std::string& body = {}) {
    auto started = Clock::now();
    auto r = test_support::Fetch(static_cast<std::uint16_t>(port_), method, target, headers, body);
    return {r ? r->status : 0, Clock::now() - started};
  }
  Answer Login() {
    json body = {{"Username", "admin"}, {"Password", util::Base64Encode("admin-password-1")}};
    return Call("POST", "/v1/user/auth/login", {{"Content-Type", "application/json"}}, body.dump());
  }
  std::string LoginToken() {
    json body = {{"Username", "admin"}, {"Password", util::Base64Encode("admin-password-1")}};
    auto r = test_support::Fetch(static_cast<std::uint16_t>(port_), "POST", "/v1/user/auth/login",
                                 {{"Content-Type", "application/json"}}, body.dump());
    if (!r || r->status != 200) return {};
    return json::parse(r->body, nullptr, false).value("Session", std::string());
  }
  Answer Get(const std::string& path) { return Call("GET", path, {{"X-Authorization", token_}}); }

  // `n` requests at once; their answers.
  std::vector<Answer> Burst(int n, const std::string& path) {
    std::vector<Answer> answers(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = Get(path); });
    for (auto& t : threads) t.join();
    return answers;
  }

  // The close code a new tab with the token gets first (0: none within the wait).
  int NewTabCloseCode() {
    auto ws = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port_), "/ws?auth=" + token_);
    if (!ws) return 0;
    for (int i = 0; i < 20; ++i) {
      auto frame = ws->Receive(kTimeLimit + kSlack);
      if (!frame) return 0;
      if (frame->IsClose()) return frame->CloseCode();
    }
    return 0;
  }

  std::unique_ptr<test_support::PrivateMariaDb> db_;
  test_support::FakeInventory inventory_;
  test_support::ServerProcess server_;
  int port_ = 0;
  std::string token_;
};

// SIGSTOP: connections stay open and nothing answers, the fault that had no time limit at all.
TEST_F(FaultsDatabaseStall, StalledDatabaseAnswers503InTimeServesFilesAndHeals) {
  if (!db_) return;
  StartServer();
  auto tab = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port_), "/ws?auth=" + token_);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(ReceiveCmd(*tab, 2));  // registered
  ASSERT_EQ(Get("/v1/user/profile").status, 200);
  ASSERT_EQ(Get("/v1/user/").status, 200);

  ASSERT_TRUE(db_->Pause());
  // Many requests wait on the stalled database at once, more than there are worker threads.
  std::atomic<bool> flooding{true};
  std::vector<Answer> flood(300);
  std::vector<std::thread> flooders;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    flooders.emplace_back([&, i] { flood[i] = Get(i % 2 == 0 ? "/v1/user/" : "/v1/notifications/"); });
  }
  std::this_thread::sleep_for(300ms);
  // Files do not wait behind them.
  for (const char* file : {"/page.html", "/page.html?fresh"}) {
    auto page = Call("GET", file);
    EXPECT_EQ(page.status, 200) << file;
    EXPECT_LT(page.took, 1s) << file;
  }
  // Each kind of request that needs the database: 503 within the limit, never a refusal.
  struct Case {
    const char* name;
    std::function<Answer()> call;
  } cases[] = {
      {"session check (blocking path)", [&] { return Get("/v1/user/"); }},
      {"profile (pipelined path)", [&] { return Get("/v1/user/profile"); }},
      {"login", [&] { return Login(); }},
      {"API key check", [&] { return Call("GET", "/v1/user/", {{"X-Api-Key", std::string(36, 'k')}}); }},
  };
  for (auto& c : cases) {
    Answer a = c.call();
    EXPECT_EQ(a.status, 503) << c.name;
    EXPECT_LT(a.took, kTimeLimit + kSlack) << c.name;
  }
  // A new tab is asked to come back later; a signed-in tab's command that needs a permission is
  // checked against the role cache and never refused for the stall (a check the cache cannot
  // answer is "database unavailable": faults_gone_clients_test.cpp).
  EXPECT_EQ(NewTabCloseCode(), 1013);
  ASSERT_TRUE(tab->SendText(json{{"Cmd", 26}, {"Body", json::object()}}.dump()));
  EXPECT_FALSE(ReceiveCmd(*tab, 25, kTimeLimit + kSlack));

  for (auto& t : flooders) t.join();
  for (const Answer& a : flood) {
    EXPECT_EQ(a.status, 503);
    EXPECT_LT(a.took, 2 * kTimeLimit + kSlack);
  }
  ASSERT_TRUE(server_.Running()) << server_.Stderr();

  ASSERT_TRUE(db_->Continue());
  EXPECT_TRUE(PollFor([&] { return Get("/v1/user/").status == 200; }, 10s));
  EXPECT_TRUE(PollFor([&] { return Get("/v1/user/profile").status == 200; }, 10s));
  for (const Answer& a : Burst(32, "/v1/user/profile")) EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Login().status, 200);
  auto again = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port_), "/ws?auth=" + token_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(ReceiveCmd(*again, 2));
}

// A server that accepts connections and never says a word: every IO thread opens its
// connection at once, so all requests end within about one limit, not in a staircase.
TEST_F(FaultsDatabaseStall, DatabaseThatAcceptsButNeverAnswersIsBoundedAndHeals) {
  if (!db_) return;
  StartServer();
  ASSERT_TRUE(db_->Stop());
  {
    test_support::SilentListener silent(std::stoi(db_->port));
    ASSERT_TRUE(silent.Listening());
    for (const char* path : {"/v1/user/profile", "/v1/user/"}) {
      for (const Answer& a : Burst(16, path)) {
        EXPECT_EQ(a.status, 503) << path;
        EXPECT_LT(a.took, 2 * kTimeLimit + kSlack) << path;
      }
    }
    EXPECT_EQ(NewTabCloseCode(), 1013);
  }
  ASSERT_TRUE(db_->Restart());
  EXPECT_TRUE(PollFor([&] { return Get("/v1/user/profile").status == 200; }, 15s));
  for (const Answer& a : Burst(16, "/v1/user/profile")) EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Get("/v1/user/").status, 200);
}

// The server closes idle connections (wait_timeout) after a busy spell: the reads that follow
// go on fresh connections and are answered, never refused.
TEST_F(FaultsDatabaseStall, IdleConnectionsClosedByTheServerAreNotReused) {
  if (!db_) return;
  Sql("SET GLOBAL wait_timeout = 2");
  StartServer();
  for (int round = 0; round < 2; ++round) {
    // Busy enough that every IO thread keeps several pipelined connections...
    for (const Answer& a : Burst(400, "/v1/user/profile")) EXPECT_EQ(a.status, 200) << "round " << round;
    // ...which the server then closes, all at once.
    std::this_thread::sleep_for(3500ms);
    for (const Answer& a : Burst(64, "/v1/user/profile")) EXPECT_EQ(a.status, 200) << "after idle, round " << round;
  }
  EXPECT_EQ(Get("/v1/user/").status, 200);
}

// Executes that fail (a statement time limit on a slow read) answer 503, never 200 with empty
// parts, and leave no prepared statement behind on the server however often they fail.
TEST_F(FaultsDatabaseStall, FailingPipelinedReadsAnswer503AndLeakNoStatements) {
  if (!db_) return;
  StartServer();
  // Many API keys of someone else: the profile's key read scans them all and takes far longer
  // than the limit set below, while the session and user reads by primary key stay quick.
  Sql("CREATE TABLE dashboard.seq (n INT PRIMARY KEY)");
  Sql("INSERT INTO dashboard.seq SELECT seq FROM seq_1_to_1000");
  Sql("INSERT INTO dashboard.user_api_keys (id, token, user_id, name, usage_count) "
      "SELECT CONCAT('k', a.n, '-', b.n), CONCAT('t', a.n, '-', b.n), 'someone-else', 'x', 0 "
      "FROM dashboard.seq a, dashboard.seq b WHERE b.n <= 300");
  Sql("SET GLOBAL max_statement_time = 0.005");
  // Only connections opened from now on have the limit: restart the server so that all do.
  server_.Signal(SIGTERM);
  server_.WaitForExit();
  ASSERT_TRUE(server_.StartAndWaitForPort(port_, {{"MARIADB_STATEMENT_TIMEOUT_MS", std::to_string(kStatementTimeoutMs)}}))
      << server_.Stderr();

  std::int64_t afterFirst = -1;
  for (int wave = 0; wave < 6; ++wave) {
    for (const Answer& a : Burst(64, "/v1/user/profile")) {
      EXPECT_EQ(a.status, 503) << "wave " << wave;
      EXPECT_LT(a.took, kTimeLimit + kSlack);
    }
    if (wave == 1) afterFirst = Number("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
  }
  const std::int64_t afterAll = Number("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
  ASSERT_GE(afterFirst, 0);
  // Every failure closes its statement before the read that follows prepares it again.
  EXPECT_LE(afterAll, afterFirst + 8) << "prepared statements grew from " << afterFirst << " to " << afterAll;
  EXPECT_TRUE(server_.WaitForStderr("Failed to read from the database on a pipelined connection", 1s))
      << server_.Stderr();
}

}  // namespace
