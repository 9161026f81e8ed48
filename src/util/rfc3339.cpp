/*
 * Parses a timestamp into a UTC millisecond Time in one left-to-right pass. The date and clock sit
 * at fixed positions in the first 19 characters; after them a cursor steps over an optional
 * fraction and the zone, and must land exactly on the end of the text. Malformed input gives
 * nullopt.
 */
#include "util/rfc3339.hpp"

#include <chrono>

namespace util {
namespace {

// `n` decimal digits at `pos`, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A sign is not a digit, so -1 cannot be a parsed value and callers need only test for < 0.
  if (pos + n > s.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::optional<Time> ParseRfc3339(std::string_view s) {
  // 2027-01-04T10:15:00 is 19 characters; the zone needs at least one more.
  if (s.size() < 20) return std::nullopt;
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (!at(s, 4, '-') || !at(s, 7, '-') || !at(s, 13, ':') || !at(s, 16, ':')) return std::nullopt;
  if (!at(s, 10, 'T') && !at(s, 10, 't') && !at(s, 10, ' ')) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  int millis = 0;
  if (at(s, pos, '.')) {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the third are still consumed but not added, so ".1239" gives 123; the padding
      // loop below turns ".5" into 500.
      if (pos - start < 3) millis = millis * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t n = pos - start; n < 3; ++n) millis *= 10;
  }
  if (second == 60) {  // a leap second: the last instant of the minute
    second = 59;
    millis = 999;
  }

  int offsetMinutes = 0;
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || !at(s, pos + 3, ':') || oh > 23 || om > 59) return std::nullopt;
    // "+01:30" gives 90 and "-01:30" gives -90. The offset is subtracted at the end, so
    // 11:15+01:00 becomes 10:15 UTC, crossing midnight where needed.
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  using namespace std::chrono;
  auto local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis};
  return Time{local - minutes{offsetMinutes}};
}

}  // namespace util
