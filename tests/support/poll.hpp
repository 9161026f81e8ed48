#pragma once
// Waiting helpers for tests that watch another process or thread: a condition polled until it
// holds, and a substring count for logs that grow while the test reads them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

// True as soon as `done` holds; checks once more after the time ran out.
inline bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// How often `needle` stands in `haystack` (overlapping matches count).
inline std::size_t CountOf(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace test_support
