// Server-wide HTTP behaviour of the real binary: cross-origin answers, error answers, the
// public folder and the debug request log.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace {

using test_support::Fetch;
using test_support::ServerProcess;
using test_support::TestDatabase;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every test gets its own database, free port and server process, because the debug setting
// differs between tests and is fixed when the server starts. There is no SetUp: a test calls
// StartServer first, and the members hold what that call made until the test ends.
class HttpServer : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this helper only, not from the test that called it, so each caller has
  // to check IsSkipped() before it sends a request.
  void StartServer(bool debug) {
    db_ = TestDatabase::Create();
    if (!db_) GTEST_SKIP() << TestDatabase::kSkipReason;
    port_ = test_support::FreePort();
    auto env = ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database, port_);
    env["DEBUG"] = debug ? "true" : "false";
    server_.WriteEnvFile(env);
    std::filesystem::create_directories(server_.Path("public/docs"));
    std::ofstream(server_.Path("public/docs/index.html")) << "<p>docs</p>";
    std::ofstream(server_.Path("public/hello.txt")) << "hello";
    // Lies next to the public folder, not inside it, so a reply with the text "outside" would
    // prove that a path climbed out.
    std::ofstream(server_.Path("secret.txt")) << "outside";
    ASSERT_TRUE(server_.StartAndWaitForPort(port_)) << server_.Stderr();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  std::unique_ptr<TestDatabase> db_;
  ServerProcess server_;
  int port_ = 0;
};

TEST_F(HttpServer, AnswersPreflightErrorsAndPublicFiles) {
  StartServer(false);
  if (IsSkipped()) return;

  // No route matches this path, so the 204 shows that a preflight is answered without one. The
  // header name asked for must come back in Access-Control-Allow-Headers.
  auto options = Fetch(port(), "OPTIONS", "/no/route/here", {{"Access-Control-Request-Headers", "X-Api-Key"}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->body, "");
  EXPECT_EQ(options->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(options->Header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(options->Header("Access-Control-Allow-Headers"), "X-Api-Key");

  auto missing = Fetch(port(), "GET", "/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Cannot GET /v1/nothing");
  EXPECT_EQ(missing->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing->Header("Access-Control-Allow-Origin"), "*");

  auto file = Fetch(port(), "GET", "/hello.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "hello");

  auto index = Fetch(port(), "GET", "/docs/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<p>docs</p>");

  // The same climb in four spellings: plain dots, escaped dots, escaped slashes and a backslash.
  // The third decodes to /docs/../../secret.txt, which leaves docs and then public.
  for (const char* escape : {"/../secret.txt", "/%2e%2e/secret.txt", "/docs/..%2f..%2fsecret.txt", "/..\\secret.txt"}) {
    auto out = Fetch(port(), "GET", escape);
    ASSERT_TRUE(out) << escape;
    EXPECT_NE(out->body, "outside") << escape;
    EXPECT_NE(out->status, 200) << escape;
  }
}

TEST_F(HttpServer, DebugModeWritesOneRequestLinePerRequestButNoneForPreflights) {
  StartServer(true);
  if (IsSkipped()) return;
  ASSERT_TRUE(Fetch(port(), "OPTIONS", "/hello.txt"));
  ASSERT_TRUE(Fetch(port(), "GET", "/hello.txt"));
  // The log is read through a pipe of its own and may lag behind the answer, so wait for the GET
  // line before taking the copy that both checks use.
  ASSERT_TRUE(server_.WaitForStdout("GET /hello.txt"));
  std::string out = server_.Stdout();
  // pid, the empty request id, status, latency padded to 7, method and path, then U+200B.
  std::regex line("\\d+  200 - [ 0-9.]+[a-zµ]+s GET /hello.txt\xE2\x80\x8B\n");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_EQ(out.find("OPTIONS"), std::string::npos);
}

// An upgrade that passes the access check but that the handshake cannot complete (no key, a
// wrong version) is answered and logged like every other error answer.
TEST_F(HttpServer, UnacceptableUpgradeIsAPlain426LoggedAsSent) {
  StartServer(true);
  if (IsSkipped()) return;
  // Has the length of 36 that the access check wants, so the refusals below come from the
  // handshake headers.
  const std::string target = "/ws?auth=" + std::string(36, 'a');
  const Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  struct Case {
    std::string name;
    Headers extra;
  } cases[] = {
      {"no key", {{"Sec-WebSocket-Version", "13"}}},
      {"no version", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
      {"wrong version", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "12"}}},
  };
  for (const auto& c : cases) {
    auto headers = upgrade;
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    auto answer = Fetch(port(), "GET", target, headers);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 426) << c.name;
    EXPECT_EQ(answer->body, "Upgrade Required") << c.name;
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*") << c.name;
  }
  // A marker request: it is sent after the three refused upgrades, so its log line tells when to
  // read the output.
  ASSERT_TRUE(Fetch(port(), "GET", "/hello.txt"));
  ASSERT_TRUE(server_.WaitForStdout("GET /hello.txt"));
  std::string out = server_.Stdout();
  // U+200B must follow "/ws" directly, so a line that also showed the query with its auth value
  // would not match.
  std::regex refused("\\d+  426 - [ 0-9.]+[a-zµ]+s GET /ws\xE2\x80\x8B\n");
  // The distance between the two iterators is the number of matches, here one for each entry in
  // cases.
  auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), refused), std::sregex_iterator());
  EXPECT_EQ(lines, 3) << out;
  EXPECT_EQ(out.find(" 101 "), std::string::npos) << out;
}

}  // namespace
