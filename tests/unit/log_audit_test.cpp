/*
 * Checks audit lines from their text form to the HTTP request that carries them and the log line
 * that reports the outcome. The first tests cover formatting and URL parsing alone; the next drive
 * an AuditForwarder of their own against a FakeLogManager. Send does not wait for the answer, so
 * tests call WaitIdle or WaitForRequests before they look at results. The last group goes through
 * the process-wide forwarder, and its fixture swaps the default logger and resets the configured
 * URL afterwards.
 */
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "log/audit.hpp"
#include "log/log.hpp"
#include "support/fake_log_manager.hpp"
#include "support/capture_sink.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeLogManager;

using test_support::CaptureSink;

// Sink and logger in one place. The sink is declared first because members are initialised in
// declaration order and the logger takes it.
struct Capture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("capture", sink);
  Capture() { logger->set_level(spdlog::level::debug); }
};

// Code 0 with an empty body stands for a request that got no HTTP answer.
const std::string kNoAnswer = "info|Log manager request, code: 0, body: ";
const std::string kOkLine = "info|Log manager request, code: 200, body: ok";

// Built from local clock fields, so the expected text does not depend on the machine's time zone.
util::Time FixedTime() { return util::FromLocal({2024, 3, 5, 14, 3, 22, 0}); }

TEST(LogAuditLine, FormatAndBody) {
  // The stamp is time, then day-month-year, and ends in a space so that the message can follow
  // directly.
  EXPECT_EQ(logging::getTime(FixedTime()), "14:03:22 05-03-2024 ");
  std::string line = logging::FormatAuditLine("User u1 has logged in", FixedTime());
  EXPECT_EQ(line, "I 14:03:22 05-03-2024 User u1 has logged in");
  EXPECT_EQ(logging::MarshalLogManagerRequestBody({"system", {line + " \"x\""}}),
            "{\"Type\":\"system\",\"Logs\":[\"I 14:03:22 05-03-2024 User u1 has logged in "
            "\\\"x\\\"\"]}");
}

TEST(LogManagerUrl, SchemesAndHosts) {
  struct Case {
    std::string in;
    std::string url;  // empty: no host, nothing to send
  } cases[] = {
      {"http://127.0.0.1:8080/v1/log", "http://127.0.0.1:8080/v1/log"},
      {"HTTPS://logs.example/v1/log", "https://logs.example/v1/log"},
      {"logs.example:8080/v1/log", "http://logs.example:8080/v1/log"},
      {"user@[::1]:9/v1/log", "http://user@[::1]:9/v1/log"},
      {"/v1/log", ""},
      {"http:///v1/log", ""},
      {"https://:443/v1/log", ""},
  };
  for (const auto& c : cases) {
    auto target = logging::ParseLogManagerUrl(c.in);
    ASSERT_TRUE(target.has_value()) << c.in;
    EXPECT_EQ(target->url, c.url) << c.in;
  }
  auto ftp = logging::ParseLogManagerUrl("ftp://logs.example/v1/log");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().message, "unsupported protocol \"ftp\". http and https are supported");
}

TEST(LogForwarder, PostsJsonAndLogsAnswer) {
  FakeLogManager fake;
  Capture capture;
  {
    logging::AuditForwarder forwarder({.logger = capture.logger});
    forwarder.Send("POST", fake.Url() + "/v1/log", R"({"Type":"system","Logs":["I x"]})");
    ASSERT_TRUE(forwarder.WaitIdle(10s));
  }
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/log");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // With an Expect header the client could hold back the body until the server sends an interim
  // reply.
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  EXPECT_EQ(requests[0].body, R"({"Type":"system","Logs":["I x"]})");
  EXPECT_EQ(capture.sink->Lines(), std::vector<std::string>{kOkLine});
}

TEST(LogForwarder, NoAnswerGivesCodeZero) {
  // The outcome depends on delay against timeout: 3000 ms against 200 ms ends with code 0, 200 ms
  // against 5000 ms gets the 200 answer.
  struct Case {
    const char* name;
    FakeLogManager::Mode mode;
    std::chrono::milliseconds delay, timeout;
    std::string outcome;
  } cases[] = {
      {"refused", FakeLogManager::Mode::kRefuse, 0ms, 5000ms, kNoAnswer},
      {"slow past the limit", FakeLogManager::Mode::kSlow, 3000ms, 200ms, kNoAnswer},
      {"slow within the limit", FakeLogManager::Mode::kSlow, 200ms, 5000ms, kOkLine},
  };
  for (const auto& c : cases) {
    FakeLogManager fake(c.mode, c.delay);
    Capture capture;
    // Declared after the fake and the capture, so it is destroyed before both and cannot outlive
    // the server or logger it uses.
    logging::AuditForwarder forwarder({.request_timeout = c.timeout, .logger = capture.logger});
    forwarder.Send("POST", fake.Url() + "/v1/log", "{}");
    ASSERT_TRUE(forwarder.WaitIdle(10s)) << c.name;
    EXPECT_EQ(capture.sink->Lines(), std::vector<std::string>{c.outcome}) << c.name;
  }
}

// A log manager that never answers must not block callers or grow memory: lines past the
// bound are dropped with one error line per burst.
TEST(LogForwarder, HangingLogManagerIsBounded) {
  FakeLogManager fake(FakeLogManager::Mode::kHang);
  Capture capture;
  const std::string full = "error|Failed to forward audit line, err: queue full (3 requests pending)";
  {
    logging::AuditForwarder forwarder(
        {.request_timeout = 500ms, .max_requests = 3, .logger = capture.logger});
    auto start = std::chrono::steady_clock::now();
    // Nothing completes during the burst, so of 20 lines the first 3 fill the limit and 17 are
    // dropped, with a single error line for all of them.
    for (int i = 0; i < 20; ++i) forwarder.Send("POST", fake.Url() + "/v1/log", "{}");
    // Three timeouts of 500 ms in a row would take 1.5 s, so staying under 1 s shows that Send
    // does not wait for answers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(forwarder.Pending(), 3u);
    EXPECT_EQ(forwarder.Dropped(), 17u);
    EXPECT_EQ(capture.sink->Count(full), 1u);
    EXPECT_TRUE(fake.WaitForRequests(3, 5s));

    // The time limit ends the hung requests; a new burst is reported again.
    ASSERT_TRUE(forwarder.WaitIdle(10s));
    EXPECT_EQ(capture.sink->Count(kNoAnswer), 3u);
    // The queue is empty again: 3 of these 5 are taken and 2 dropped, which adds a second error
    // line.
    for (int i = 0; i < 5; ++i) forwarder.Send("POST", fake.Url() + "/v1/log", "{}");
    EXPECT_EQ(capture.sink->Count(full), 2u);
  }  // destroyed with requests in flight: aborts them and returns
  // At most 3 requests from each burst reach the fake. The second burst may be aborted before all
  // of its requests arrive, so a lower count is fine.
  EXPECT_EQ(fake.Requests().size() <= 6u, true);
}

// The audit calls through the process-wide forwarder and the configured URL.
class LogAuditCalls : public testing::Test {
 protected:
  // The process-wide forwarder was not given a logger here, so its lines are caught by replacing
  // spdlog's default one.
  void SetUp() override {
    saved_ = spdlog::default_logger();
    spdlog::set_default_logger(capture_.logger);
  }
  // The order matters: wait for open requests first, then restore the logger, then clear the URL
  // so that later tests in this process do not send anywhere.
  void TearDown() override {
    // Nothing may log into the capture logger once it is gone.
    EXPECT_TRUE(logging::DefaultAuditForwarder().WaitIdle(10s));
    spdlog::set_default_logger(saved_);
    logging::SetLogManagerServerUrl("");
  }

  Capture capture_;
  std::shared_ptr<spdlog::logger> saved_;
};

TEST_F(LogAuditCalls, ForwardsBothTypes) {
  FakeLogManager fake;
  logging::SetLogManagerServerUrl(fake.Url());
  logging::AddSystemLog("User {} has logged in", "u1");
  logging::AddGroupTasksLog("GroupTaskId {} status set to {}", "g1", 2);
  ASSERT_TRUE(fake.WaitForRequests(2, 10s));

  std::map<std::string, std::string> lines;  // by type; the two may arrive in either order
  for (const auto& body : fake.Bodies()) {
    // The ordered type keeps keys as they were sent. Plain nlohmann::json sorts them, and begin()
    // would then give "Logs" whatever the order on the wire.
    auto parsed = nlohmann::ordered_json::parse(body);
    EXPECT_EQ(parsed.begin().key(), "Type");
    ASSERT_EQ(parsed["Logs"].size(), 1u);
    lines[parsed["Type"]] = parsed["Logs"][0];
  }
  // These calls stamp the current time, so only its shape can be checked.
  const std::string stamp = R"(I \d\d:\d\d:\d\d \d\d-\d\d-\d{4} )";
  EXPECT_TRUE(std::regex_match(lines["system"], std::regex(stamp + "User u1 has logged in")))
      << lines["system"];
  EXPECT_TRUE(std::regex_match(lines["grouptasks"],
                               std::regex(stamp + "GroupTaskId g1 status set to 2")))
      << lines["grouptasks"];
  // The configured URL is just the base; the path is added by the audit calls.
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.target, "/v1/log");
}

// There is no wait before the lines are compared, so both must be logged before the calls return.
// An empty URL reports code 0 like an unanswered request, while an unsupported scheme reports the
// parse error.
TEST_F(LogAuditCalls, UnsendableTargetsAreLoggedAtOnce) {
  logging::SetLogManagerServerUrl("");
  logging::AddSystemLog("User {} has logged in", "u1");
  logging::SetLogManagerServerUrl("ftp://logs.example");
  logging::AddGroupTasksLog("text");
  EXPECT_EQ(capture_.sink->Lines(),
            (std::vector<std::string>{
                kNoAnswer,
                "error|Failed to parse request, err: unsupported protocol \"ftp\". http and "
                "https are supported"}));
}

}  // namespace
