#pragma once
// Helpers shared by the fuzz targets: splitting one input into several fields and a check that
// stops the run with a readable message (libFuzzer records the input as a crash).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first '\n' and the rest after it; without a '\n' the head is empty and
// the whole input is the rest.
struct Split {
  std::string_view head;
  std::string_view rest;
};
inline Split SplitFirstLine(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {{}, text};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                   \
  do {                                                     \
    if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__);  \
  } while (0)
