/*
 * Checks how log records become text, first through the pure formatting functions and then through
 * the real default logger. The line tests pass a fixed local time, so they can compare whole
 * strings, colour codes included. The logger tests call InitLogger, log two lines through spdlog
 * and match the captured standard error against patterns, because the clock is real there. The
 * fixture puts the earlier default logger back after each test, since that logger is shared by the
 * whole process.
 */
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/console.hpp"
#include "log/log.hpp"
#include "util/time.hpp"

namespace {

using spdlog::level::level_enum;

// 14:03:22 on 5 March 2024, local time.
std::chrono::system_clock::time_point FixedTime() {
  // The instant is built from local calendar fields because the console line shows local time. The
  // expected text 14:03:22 therefore holds in whatever time zone the test runs.
  return std::chrono::system_clock::time_point(
      util::FromLocal({2024, 3, 5, 14, 3, 22, 0}).time_since_epoch());
}

TEST(LogConsoleLine, TimeTagAndColours) {
  // Each tag carries its own opening colour but no reset; the expectation below adds the reset
  // after it.
  struct Case {
    level_enum level;
    std::string tag;
  } cases[] = {
      {level_enum::debug, "\x1b[33mDBG"},     {level_enum::info, "\x1b[32mINF"},
      {level_enum::warn, "\x1b[31mWRN"},      {level_enum::err, "\x1b[1;31mERR"},
      {level_enum::critical, "\x1b[1;31mFTL"}, {level_enum::trace, "\x1b[35mTRC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::FormatConsoleLine(c.level, FixedTime(), "Server is up"),
              "\x1b[90m14:03:22\x1b[0m " + c.tag + "\x1b[0m Server is up\n");
  }
}

TEST(LogJsonLine, KeysInOrderWithNumericTime) {
  auto time = FixedTime();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // The extra 999 ms must be cut off, not rounded up: the expected number is secs, taken from the
  // time without them.
  std::string line = logging::FormatJsonLine(level_enum::err, time + std::chrono::milliseconds(999),
                                             "Failed to x, err: \"y\"");
  EXPECT_EQ(line, "{\"level\":\"error\",\"time\":" + std::to_string(secs) +
                      ",\"message\":\"Failed to x, err: \\\"y\\\"\"}\n");

  // ordered_json keeps the keys as they were written. Plain nlohmann::json sorts them, which would
  // give level, message, time and hide the real order.
  auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "message"}));
  EXPECT_TRUE(parsed["time"].is_number_integer());

  EXPECT_EQ(nlohmann::json::parse(logging::FormatJsonLine(level_enum::debug, time, ""))["level"],
            "debug");
  EXPECT_EQ(nlohmann::json::parse(logging::FormatJsonLine(level_enum::info, time, ""))["level"],
            "info");
}

TEST(LogJsonLine, EscapesAndRepairsMessages) {
  struct Case {
    std::string in, escaped;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t\b\f", "\"l1\\nl2\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x00z", 4), "\"\\u0001\\u001f\\u0000z\""},
      {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"x\xffy", "\"x\\ufffdy\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},              // cut short
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},    // surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},              // overlong
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    logging::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.escaped) << c.in;
    // Besides matching the expected text, the output must parse as a complete JSON value on its
    // own, quotes included.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// InitLogger writes to standard error with the chosen level and format.
class LogInit : public testing::Test {
 protected:
  // InitLogger changes which logger the free functions such as spdlog::info write to, so the
  // current one is kept for TearDown to restore.
  void SetUp() override { saved_ = spdlog::default_logger(); }
  void TearDown() override { spdlog::set_default_logger(saved_); }

  static std::string Run(bool debug, bool colorized) {
    // Capturing has to begin before the logger is set up and used, and GetCapturedStderr both ends
    // it and returns the text.
    testing::internal::CaptureStderr();
    logging::InitLogger(debug, colorized);
    spdlog::debug("Copied swagger folder to {}", "./public/swagger/");
    spdlog::info("Server is up");
    return testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<spdlog::logger> saved_;
};

TEST_F(LogInit, InfoLevelDropsDebugLines) {
  std::string out = Run(false, false);
  EXPECT_EQ(out.find("swagger"), std::string::npos);
  // regex_match needs the whole output to fit, so this also proves that exactly one line was
  // written.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\{"level":"info","time":\d+,"message":"Server is up"\}\n)")))
      << out;
}

TEST_F(LogInit, DebugLevelWritesConsoleLines) {
  std::string out = Run(true, true);
  // The pattern holds real escape bytes, while the bracket after each is escaped for the regex.
  // Digits stand for the time because these lines use the current clock.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\x1b\\[90m\\d\\d:\\d\\d:\\d\\d\x1b\\[0m \x1b\\[33mDBG\x1b\\[0m "
                      "Copied swagger folder to ./public/swagger/\n"
                      "\x1b\\[90m\\d\\d:\\d\\d:\\d\\d\x1b\\[0m \x1b\\[32mINF\x1b\\[0m Server is up\n")))
      << out;
}

}  // namespace
