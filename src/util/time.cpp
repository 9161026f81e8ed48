#include "util/time.hpp"

#include <ctime>
#include <fmt/format.h>

namespace util {

Time Now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

namespace {

// localtime_r and mktime take the C library's process-wide time-zone lock, and mktime looks at
// the zone file on every call, so threads that read or format many times queued up behind them.
// The offset from UTC changes only at a zone's transitions, so it is remembered per thread for
// the quarter hour around a time (renewed after a minute, so a changed zone file is still seen);
// a quarter hour with a transition in it is never remembered, so every answer stays exact.
constexpr long long kSlotSeconds = 900;
constexpr auto kRenewAfter = std::chrono::seconds(60);
constexpr std::size_t kSlots = 16;

long long FloorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::size_t SlotIndex(long long slot) {
  return static_cast<std::size_t>((static_cast<unsigned long long>(slot) * 0x9E3779B97F4A7C15ull) >> 60) % kSlots;
}

// Bumped by ForgetLocalOffsets; entries made before it are not used.
thread_local unsigned generation = 0;

// One value per quarter hour (`slot`), remembered by the calling thread for kRenewAfter.
template <class V>
class QuarterHours {
 public:
  const V* Find(long long slot, std::chrono::steady_clock::time_point now) const {
    const Entry& e = entries_[SlotIndex(slot)];
    bool fresh = e.valid && e.slot == slot && e.generation == generation && now - e.madeAt < kRenewAfter;
    return fresh ? &e.value : nullptr;
  }
  void Keep(long long slot, V value, std::chrono::steady_clock::time_point now) {
    entries_[SlotIndex(slot)] = Entry{slot, value, now, generation, true};
  }

 private:
  struct Entry {
    long long slot = 0;
    V value{};
    std::chrono::steady_clock::time_point madeAt;
    unsigned generation = 0;
    bool valid = false;
  };
  Entry entries_[kSlots];
};

long GmtOffset(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

// Offset of local time from UTC at `secs`.
long OffsetAt(std::time_t secs) {
  thread_local QuarterHours<long> offsets;
  long long slot = FloorDiv(static_cast<long long>(secs), kSlotSeconds);
  auto now = std::chrono::steady_clock::now();
  if (const long* known = offsets.Find(slot, now)) return *known;
  std::time_t start = static_cast<std::time_t>(slot * kSlotSeconds);
  long offset = GmtOffset(start);
  if (GmtOffset(start + kSlotSeconds - 1) != offset) return GmtOffset(secs);  // a transition inside
  offsets.Keep(slot, offset, now);
  return offset;
}

struct Broken {
  std::tm tm{};
  int millisecond = 0;
};

Broken BreakLocal(Time t) {
  auto ms = t.time_since_epoch().count();
  long long secs = FloorDiv(ms, 1000);
  int frac = static_cast<int>(ms - secs * 1000);
  long offset = OffsetAt(static_cast<std::time_t>(secs));
  // The calendar arithmetic of <chrono> needs no lock.
  std::chrono::sys_seconds local{std::chrono::seconds{secs + offset}};
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss clock{local - day};
  Broken b;
  b.tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  b.tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  b.tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  b.tm.tm_hour = static_cast<int>(clock.hours().count());
  b.tm.tm_min = static_cast<int>(clock.minutes().count());
  b.tm.tm_sec = static_cast<int>(clock.seconds().count());
  b.tm.tm_gmtoff = offset;
  b.millisecond = frac;
  return b;
}

std::time_t MakeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

void ForgetLocalOffsets() { ++generation; }

LocalParts ToLocal(Time t) {
  Broken b = BreakLocal(t);
  return {b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour,
          b.tm.tm_min,         b.tm.tm_sec,     b.millisecond};
}

Time FromLocal(const LocalParts& p) {
  auto result = [&](long long secs) {
    return Time{std::chrono::milliseconds{secs * 1000 + p.millisecond}};
  };
  std::chrono::year_month_day ymd{std::chrono::year{p.year}, std::chrono::month{static_cast<unsigned>(p.month)},
                                  std::chrono::day{static_cast<unsigned>(p.day)}};
  // Anything out of range goes through mktime's normalisation.
  if (!ymd.ok() || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59) {
    return result(static_cast<long long>(MakeTime(p.year, p.month, p.day, p.hour, p.minute, p.second)));
  }
  // Remembered per local quarter hour, the same way as OffsetAt: the UTC second at its start.
  thread_local QuarterHours<long long> starts;
  long long days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  int quarter = p.minute / 15;
  long long slot = days * 96 + p.hour * 4 + quarter;
  long long within = static_cast<long long>(p.minute % 15) * 60 + p.second;
  auto now = std::chrono::steady_clock::now();
  if (const long long* known = starts.Find(slot, now)) return result(*known + within);
  long long start = MakeTime(p.year, p.month, p.day, p.hour, quarter * 15, 0);
  long long last = MakeTime(p.year, p.month, p.day, p.hour, quarter * 15 + 14, 59);
  if (last - start != kSlotSeconds - 1) {  // a transition inside: exactly as mktime says
    return result(static_cast<long long>(MakeTime(p.year, p.month, p.day, p.hour, p.minute, p.second)));
  }
  starts.Keep(slot, start, now);
  return result(start + within);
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
