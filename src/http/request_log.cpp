/*
 * Formats one line of text per handled request and writes it to standard output. The line is put
 * together completely in memory first, with the duration built backwards and then reversed, and
 * only the final write takes a lock. Formatting depends on nothing but its arguments; whether
 * colours are used is decided separately from the terminal and the environment, and the caller
 * passes that choice in.
 */
#include "http/request_log.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace http::request_log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kWhite = "\x1b[97m";
constexpr std::string_view kZeroWidthSpace = "\u200b";

// Codes outside 200 to 499 are red, which includes the 1xx codes as well as server errors.
std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return kGreen;
  if (status >= 300 && status < 400) return kBlue;
  if (status >= 400 && status < 500) return kYellow;
  return kRed;
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return kCyan;
  if (method == "POST") return kGreen;
  if (method == "PUT") return kYellow;
  if (method == "DELETE") return kRed;
  if (method == "PATCH") return kWhite;
  if (method == "HEAD") return kMagenta;
  if (method == "OPTIONS") return kBlue;
  return kReset;
}

// Code points, not bytes: "µ" is one character of the padded width.
std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each character once,
    // at its first byte.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void PadLeft(std::string& out, std::string_view s, std::size_t width) {
  for (std::size_t n = Utf8Length(s); n < width; ++n) out += ' ';
  out += s;
}

void PadRight(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  for (std::size_t n = Utf8Length(s); n < width; ++n) out += ' ';
}

// Appends the fraction of v with `prec` digits, trailing zeros (and a lone '.') dropped;
// returns v without those digits.
std::uint64_t AppendFraction(std::string& digitsReversed, std::uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right and stays true, so zeros at the end are
  // dropped but inner ones are kept. For 25400 with three digits it skips 0 and 0, writes "4." and
  // returns 25, which later reads as "25.4".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) digitsReversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) digitsReversed += '.';
  return v;
}

void AppendIntReversed(std::string& digitsReversed, std::uint64_t v) {
  // The loop below writes nothing for zero, but fields such as the "0m" in "1h0m0.5s" need their
  // digit.
  if (v == 0) {
    digitsReversed += '0';
    return;
  }
  while (v > 0) {
    digitsReversed += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  // Zero needs its own case, since the branch for small values would print "0ns".
  if (count == 0) return "0s";
  bool negative = count < 0;
  // Unsigned negation keeps the minimum value exact.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  std::string rev;  // built from the end, like Go does
  // Below one second a single unit is used, chosen so that the whole part is not zero: 1503241 ns
  // is at least a million, so six digits become the fraction and the result is "1.503241ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      rev = "sn";
      AppendIntReversed(rev, u);
    } else {
      int prec;
      if (u < 1'000'000ULL) {
        rev = "s\xb5\xc2";  // "µs" reversed byte-wise
        prec = 3;
      } else {
        rev = "sm";
        prec = 6;
      }
      u = AppendFraction(rev, u, prec);
      AppendIntReversed(rev, u);
    }
  } else {
    rev = "s";
    // From one second on, nine digits are the fraction and the rest is whole seconds. For 90 s
    // that leaves 90: 90 % 60 writes 30, 90 / 60 leaves one minute, and the text reversed is
    // "1m30s".
    u = AppendFraction(rev, u, 9);
    AppendIntReversed(rev, u % 60);
    u /= 60;
    // Larger units appear only when something is left for them, and hours are not split into days.
    if (u > 0) {
      rev += 'm';
      AppendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendIntReversed(rev, u);
      }
    }
  }
  if (negative) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// The two forms differ in more than escape codes: only the coloured one pads status and method,
// while the latency is padded to seven characters in both.
std::string FormatLine(const Entry& entry, bool colors) {
  std::string line;
  line.reserve(96);
  line += fmt::format("{}", entry.pid);
  line += ' ';
  line += entry.requestId;
  line += ' ';
  if (colors) {
    line += StatusColor(entry.status);
    line += fmt::format(" {:3} ", entry.status);
    line += kReset;
  } else {
    line += fmt::format("{}", entry.status);
  }
  line += " - ";
  PadLeft(line, FormatDuration(entry.latency), 7);
  line += ' ';
  if (colors) {
    line += MethodColor(entry.method);
    PadRight(line, entry.method, 7);
    line += kReset;
  } else {
    line += entry.method;
  }
  line += ' ';
  line += entry.path;
  // This invisible character follows the path directly, so a program that reads the path from the
  // line has to strip it as well as the newline.
  line += kZeroWidthSpace;
  line += '\n';
  return line;
}

bool ColorsWanted() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  const char* noColor = std::getenv("NO_COLOR");
  // Only the exact value "1" turns colours off; an empty NO_COLOR or one set to "true" does not.
  if (noColor != nullptr && std::string_view(noColor) == "1") return false;
  return true;
}

void Write(std::string_view line) {
  // One lock for all callers in the process; it also covers the flush.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually fully buffered when it is not a terminal; flushing makes each line
  // appear at once.
  std::fflush(stdout);
}

}  // namespace http::request_log
