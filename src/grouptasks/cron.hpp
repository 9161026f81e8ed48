#pragma once
// Five-field cron expressions (minute, hour, day of month, month, day of week) read the way
// Vixie cron reads them, and the computation of their fire times. No clock and no database
// here: callers pass the time and the zone in.
//
//   auto expr = cron::Parse("*/15 9-17 * * mon-fri");
//   auto next = cron::Next(*expr, util::Now(), cron::LocalZone());
#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace grouptasks::cron {

struct Expression {
  std::bitset<60> Minutes;
  std::bitset<24> Hours;
  std::bitset<32> DaysOfMonth;  // 1-31
  std::bitset<13> Months;       // 1-12
  std::bitset<7> DaysOfWeek;    // 0-6, Sunday is 0 (7 is read as 0)
  // A field that begins with "*" (also "*/2") counts as unrestricted: only when both day fields
  // are restricted does a day match when either matches.
  bool DayOfMonthStar = false;
  bool DayOfWeekStar = false;
};

// Lists ("1,5"), ranges ("1-5"), steps ("*/10", "1-30/2", "5/15" = from 5 to the end), "*",
// names (jan-dec, sun-sat, any letter case) in the month and day of week fields. The error
// names the field, e.g. "minute field: 61 is out of range 0-59".
util::Result<Expression> Parse(std::string_view text);

// The zone the local times are in: its offset from UTC at an instant.
class Zone {
 public:
  virtual ~Zone() = default;
  virtual std::chrono::seconds OffsetAt(std::chrono::sys_seconds instant) const = 0;
};
// The process's local zone (TZ, else /etc/localtime).
const Zone& LocalZone();
// A zone without daylight-saving changes.
class FixedZone final : public Zone {
 public:
  explicit FixedZone(std::chrono::seconds offset) : offset_(offset) {}
  std::chrono::seconds OffsetAt(std::chrono::sys_seconds) const override { return offset_; }

 private:
  std::chrono::seconds offset_;
};

// The first fire time strictly after `after`, or nullopt when none comes within eight years
// (e.g. "0 0 30 2 *"). Every matching local minute fires once: a local time that a
// daylight-saving jump skips fires at the jump (several such times fire once, together), a
// local time that occurs twice fires at its first occurrence only.
std::optional<std::chrono::sys_seconds> Next(const Expression& expr, std::chrono::sys_seconds after, const Zone& zone);

// The next `count` fire times after `after` (fewer when the expression stops matching).
std::vector<std::chrono::sys_seconds> NextTimes(const Expression& expr, std::chrono::sys_seconds after,
                                                const Zone& zone, int count);

// Plain words, e.g. "At minutes 0, 15, 30 and 45, past hours 9 to 17, on Monday to Friday".
std::string Describe(const Expression& expr);

}  // namespace grouptasks::cron
