#include "util/time.hpp"

#include <ctime>
#include <fmt/format.h>

namespace util {

Time Now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

namespace {

struct Broken {
  std::tm tm{};
  int millisecond = 0;
};

Broken BreakLocal(Time t) {
  auto ms = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  Broken b;
  localtime_r(&secs, &b.tm);
  b.millisecond = frac;
  return b;
}

}  // namespace

LocalParts ToLocal(Time t) {
  Broken b = BreakLocal(t);
  return {b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour,
          b.tm.tm_min,         b.tm.tm_sec,     b.millisecond};
}

Time FromLocal(const LocalParts& p) {
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  tm.tm_isdst = -1;
  std::time_t secs = mktime(&tm);
  return Time{std::chrono::milliseconds{static_cast<long long>(secs) * 1000 + p.millisecond}};
}

std::string FormatRfc3339(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  Broken b = BreakLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", b.tm.tm_year + 1900,
                                b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min,
                                b.tm.tm_sec);
  if (b.millisecond != 0) {
    std::string frac = fmt::format("{:03}", b.millisecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = b.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string FormatClock(Time t) {
  Broken b = BreakLocal(t);
  return fmt::format("{:02}:{:02}:{:02}", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string FormatClockDate(Time t) {
  Broken b = BreakLocal(t);
  return fmt::format("{:02}:{:02}:{:02} {:02}-{:02}-{:04}", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec,
                     b.tm.tm_mday, b.tm.tm_mon + 1, b.tm.tm_year + 1900);
}

}  // namespace util
