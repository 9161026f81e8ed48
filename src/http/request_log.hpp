#pragma once
// The debug request log: one line per handled request on standard output,
// "${pid} ${locals:requestid} ${status} - ${latency} ${method} ${path}" + U+200B + "\n".
#include <chrono>
#include <string>
#include <string_view>

namespace http::request_log {

// A duration as Go's time.Duration prints it: "0s", "999ns", "25.4µs", "1.503241ms",
// "2.1s", "1m30s", "1h0m0.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

struct Entry {
  long pid = 0;
  std::string_view requestId;  // the request-local "requestid"; nothing sets it
  int status = 200;
  std::chrono::nanoseconds latency{};
  std::string_view method;
  std::string_view path;
};

// The complete line including U+200B and the newline.
std::string FormatLine(const Entry& entry, bool colors);

// Colours only on a terminal, with TERM not "dumb" and NO_COLOR not "1".
bool ColorsWanted();

// Writes one line to standard output as a whole, so lines of parallel requests never mix.
void Write(std::string_view line);

}  // namespace http::request_log
