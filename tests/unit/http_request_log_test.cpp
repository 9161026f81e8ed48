/*
 * Compares request log text byte for byte: first durations in the style of Go's duration strings,
 * then whole lines built from an Entry, plain and coloured.
 */
#include <gtest/gtest.h>

#include "http/request_log.hpp"

namespace {

using namespace std::chrono_literals;

// Below a minute the largest fitting unit is used and trailing zeros are dropped, so 1503000ns
// reads 1.503ms. INT64_MIN is a case of its own because its positive counterpart does not fit into
// 64 bits.
TEST(HttpRequestLog, GoDurationFormatting) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {25400ns, "25.4µs"},
      {1503241ns, "1.503241ms"},
      {1503000ns, "1.503ms"},
      {1ms, "1ms"},
      {2100ms, "2.1s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3600s + 500ms, "1h0m0.5s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {-1500ns, "-1.5µs"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::request_log::FormatDuration(c.d), c.text) << c.d.count();
  }
}

TEST(HttpRequestLog, PlainLineBytes) {
  http::request_log::Entry e;
  e.pid = 4242;
  e.status = 200;
  e.latency = 25400ns;
  e.method = "GET";
  e.path = "/v1/user";
  // The latency is right-aligned to seven characters, not bytes: 25.4µs has six and gets one space
  // of padding. A longer one, as below, is not cut.
  EXPECT_EQ(http::request_log::FormatLine(e, false),
            "4242  200 -  25.4µs GET /v1/user\xe2\x80\x8b\n");
  e.latency = 1503241ns;
  e.status = 404;
  EXPECT_EQ(http::request_log::FormatLine(e, false),
            "4242  404 - 1.503241ms GET /v1/user\xe2\x80\x8b\n");
}

TEST(HttpRequestLog, ColouredLineBytes) {
  http::request_log::Entry e;
  e.pid = 7;
  e.status = 401;
  e.latency = 3ms;
  e.method = "POST";
  e.path = "/x";
  // Unlike the plain form, this one pads the method to seven columns inside its colour.
  EXPECT_EQ(http::request_log::FormatLine(e, true),
            "7  \x1b[93m 401 \x1b[0m -     3ms \x1b[92mPOST   \x1b[0m /x\xe2\x80\x8b\n");
  e.status = 500;
  e.method = "GET";
  EXPECT_EQ(http::request_log::FormatLine(e, true),
            "7  \x1b[91m 500 \x1b[0m -     3ms \x1b[96mGET    \x1b[0m /x\xe2\x80\x8b\n");
}

}  // namespace
