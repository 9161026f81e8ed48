/*
 * Checks how five-field cron expressions are parsed, turned into fire times and put into words.
 * The fire time table writes its instants as text with an offset: At() reads the starting point,
 * NextTimes() computes from it and Show() writes each result back, so a wrong offset fails as
 * plainly as a wrong hour. Rows with a time zone change TZ for the whole process, so a ScopedTz
 * has to live for as long as the local zone is in use. The other two tables compare error messages
 * and descriptions word for word.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grouptasks/cron.hpp"
#include "util/time.hpp"

namespace {

namespace cron = grouptasks::cron;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // Copies the old value into a string first, because the pointer from getenv() may not outlive
  // the setenv() that follows. tzset() comes after setenv(), as it is what makes the C library
  // take in the new TZ.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
    util::ForgetLocalOffsets();
  }
  // A TZ that was not set is removed again instead of being set to an empty text: the C library
  // reads an empty TZ as UTC, but falls back to the system's zone when there is none.
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    util::ForgetLocalOffsets();
  }

 private:
  // Empty when TZ was not set before, which is not the same as set to an empty text.
  std::optional<std::string> old_;
};

// "2024-03-31 03:00 +02:00": local wall-clock time and offset in `zone`.
std::string Show(sys_seconds t, const cron::Zone& zone) {
  // The offset is asked for at this very instant, since it differs on the two sides of a clock
  // change. 2024-03-31 01:00 UTC in Berlin has +02:00 and so shows as 03:00.
  seconds off = zone.OffsetAt(t);
  sys_seconds local = t + off;
  // floor rounds towards the past, so the time of day is not negative even for instants before
  // 1970.
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{local - day};
  // The sign is printed on its own and the rest from the absolute value. For -05:30 this is -330
  // minutes, giving "-", 330 / 60 = 5 and 330 % 60 = 30; a plain division would carry the minus
  // into both parts.
  long offMin = off.count() / 60;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), offMin < 0 ? '-' : '+', std::labs(offMin) / 60, std::labs(offMin) % 60);
}

// Parses "2024-03-31 01:59 +01:00" into an instant.
sys_seconds At(const std::string& text) {
  int y, mo, d, h, mi, oh, om;
  char sign;
  // Eight conversions mean that each part was found, the sign of the offset being read as a
  // character of its own.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d %c%d:%d", &y, &mo, &d, &h, &mi, &sign, &oh, &om), 8) << text;
  auto day = std::chrono::sys_days{std::chrono::year{y} / mo / d};
  seconds off = std::chrono::hours{oh} + std::chrono::minutes{om};
  if (sign == '-') off = -off;
  // The reverse of Show(): local time minus offset is UTC, so "2024-03-31 01:59 +01:00" becomes
  // 00:59 UTC, one minute before Berlin's clocks jump.
  return sys_seconds{day} + std::chrono::hours{h} + std::chrono::minutes{mi} - off;
}

struct NextCase {
  const char* tz;  // nullptr: UTC without changes
  const char* expr;
  const char* after;
  std::vector<std::string> expected;  // the next fire times in order; empty: never
};

TEST(CronTest, NextFireTimesFollowCronRules) {
  const NextCase cases[] = {
      // Month ends, years and leap days.
      {nullptr, "* * * * *", "2024-01-31 23:59 +00:00", {"2024-02-01 00:00 +00:00", "2024-02-01 00:01 +00:00"}},
      {nullptr, "0 0 29 2 *", "2024-03-01 00:00 +00:00", {"2028-02-29 00:00 +00:00", "2032-02-29 00:00 +00:00"}},
      {nullptr, "0 0 31 * *", "2024-01-31 00:00 +00:00", {"2024-03-31 00:00 +00:00", "2024-05-31 00:00 +00:00"}},
      {nullptr, "59 23 31 12 *", "2024-12-31 23:59 +00:00", {"2025-12-31 23:59 +00:00"}},
      {nullptr, "0 0 30 2 *", "2024-01-01 00:00 +00:00", {}},
      // Both day fields restricted: either matches (1 and 15, or any Friday).
      {nullptr, "30 4 1,15 * 5", "2024-03-02 00:00 +00:00",
       {"2024-03-08 04:30 +00:00", "2024-03-15 04:30 +00:00", "2024-03-22 04:30 +00:00"}},
      // A day field beginning with "*" counts as unrestricted: both must match (odd days that are Mondays).
      {nullptr, "0 0 */2 * 1", "2024-01-01 00:00 +00:00", {"2024-01-15 00:00 +00:00", "2024-01-29 00:00 +00:00"}},
      // Steps on ranges and on a start value, names in any case, 7 as Sunday.
      {nullptr, "*/20 9-17/4 * * *", "2024-05-05 13:50 +00:00", {"2024-05-05 17:00 +00:00", "2024-05-05 17:20 +00:00"}},
      {nullptr, "5/15 * * * *", "2024-05-05 10:36 +00:00", {"2024-05-05 10:50 +00:00", "2024-05-05 11:05 +00:00"}},
      {nullptr, "0 12 * jan-MAR/2 SUN", "2024-01-29 00:00 +00:00", {"2024-03-03 12:00 +00:00"}},
      {nullptr, "0 0 * * 7", "2024-01-01 00:00 +00:00", {"2024-01-07 00:00 +00:00"}},
      {nullptr, "0 0 * * fri-7", "2024-01-01 00:00 +00:00",
       {"2024-01-05 00:00 +00:00", "2024-01-06 00:00 +00:00", "2024-01-07 00:00 +00:00", "2024-01-12 00:00 +00:00"}},
      // From a fire time itself: the next one is later, never the same.
      {nullptr, "* * * * *", "2024-01-01 10:00 +00:00", {"2024-01-01 10:01 +00:00"}},
      // Berlin, jump forward (02:00 -> 03:00): skipped times fire once, at the jump.
      {"Europe/Berlin", "30 2 * * *", "2024-03-31 01:00 +01:00", {"2024-03-31 03:00 +02:00", "2024-04-01 02:30 +02:00"}},
      {"Europe/Berlin", "* * * * *", "2024-03-31 01:59 +01:00", {"2024-03-31 03:00 +02:00", "2024-03-31 03:01 +02:00"}},
      // Berlin, jump back (03:00 -> 02:00): a repeated local time fires at its first occurrence only.
      {"Europe/Berlin", "30 2 * * *", "2024-10-27 00:00 +02:00", {"2024-10-27 02:30 +02:00", "2024-10-28 02:30 +01:00"}},
      {"Europe/Berlin", "*/30 * * * *", "2024-10-27 02:45 +02:00", {"2024-10-27 03:00 +01:00"}},
      {"Europe/Berlin", "15 2 * * *", "2024-10-27 02:20 +01:00", {"2024-10-28 02:15 +01:00"}},
      // New York, jump forward.
      {"America/New_York", "0 2 * * *", "2024-03-10 00:00 -05:00", {"2024-03-10 03:00 -04:00", "2024-03-11 02:00 -04:00"}},
  };
  const cron::FixedZone utc{seconds{0}};
  for (const auto& c : cases) {
    // Made anew for each row, so the old TZ is back before the next row begins, also when an
    // ASSERT leaves the loop.
    std::optional<ScopedTz> tz;
    if (c.tz != nullptr) tz.emplace(c.tz);
    // The cast makes the fixed zone a reference to its base, so the row works with utc itself
    // through the Zone interface.
    const cron::Zone& zone = c.tz != nullptr ? cron::LocalZone() : static_cast<const cron::Zone&>(utc);
    auto expr = cron::Parse(c.expr);
    ASSERT_TRUE(expr) << c.expr << ": " << expr.error().message;
    sys_seconds after = At(c.after);
    std::vector<std::string> got;
    // Asks for as many times as the row lists, but for one where it lists none: otherwise "0 0 30
    // 2 *" would ask for nothing and pass without showing that the search for a 30 February ends
    // empty.
    for (auto t : cron::NextTimes(*expr, after, zone, static_cast<int>(c.expected.size()) + (c.expected.empty() ? 1 : 0))) {
      got.push_back(Show(t, zone));
    }
    EXPECT_EQ(got, c.expected) << c.expr << " after " << c.after << (c.tz ? std::string(" in ") + c.tz : "");
  }
}

TEST(CronTest, InvalidExpressionsNameTheField) {
  // The message names the field first and then quotes the value as it was written, even with
  // twenty digits, too many for a 64-bit integer. Names are offered only for the month here; a
  // letter in the minute field is simply not a number. A wrong number of fields is reported with
  // the count found, which is 0 for an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"61 * * * *", "minute field: 61 is out of range 0-59"},
      {"* 24 * * *", "hour field: 24 is out of range 0-23"},
      {"* * 0 * *", "day of month field: 0 is out of range 1-31"},
      {"* * * 13 *", "month field: 13 is out of range 1-12"},
      {"* * * * 8", "day of week field: 8 is out of range 0-7"},
      {"99999999999999999999 * * * *", "minute field: 99999999999999999999 is out of range 0-59"},
      {"*/0 * * * *", "minute field: step '0' must be a number from 1 to 60"},
      {"*/x * * * *", "minute field: step 'x' must be a number from 1 to 60"},
      {"5-1 * * * *", "minute field: range 5-1 goes backwards"},
      {"1,,2 * * * *", "minute field: empty list item"},
      {"a * * * *", "minute field: 'a' is not a number"},
      {"* * * foo *", "month field: 'foo' is neither a number nor a name (jan-dec)"},
      {"* * * * mon-", "day of week field: a value is missing"},
      {"* * * * * *", "expected 5 fields (minute, hour, day of month, month, day of week), found 6"},
      {"", "expected 5 fields (minute, hour, day of month, month, day of week), found 0"},
  };
  for (const auto& [text, message] : cases) {
    auto expr = cron::Parse(text);
    ASSERT_FALSE(expr) << text;
    EXPECT_EQ(expr.error().message, message) << text;
  }
}

TEST(CronTest, PlainWords) {
  // One minute with one hour is written as a clock time, while lists and ranges are spelled out.
  // With both day fields restricted the text says "or", matching the rule for fire times above. A
  // restricted month is added at the end.
  const std::pair<const char*, const char*> cases[] = {
      {"*/15 9-17 * * mon-fri", "At minutes 0, 15, 30 and 45, past hours 9 to 17, on Monday to Friday"},
      {"30 2 * * *", "At 02:30, every day"},
      {"0 0 1 * sun", "At 00:00, on day 1 of the month or on Sunday"},
      {"* * * * *", "Every minute, every day"},
      {"0 * * * *", "At minute 0 of every hour, every day"},
      {"0 8 * jan,jul *", "At 08:00, every day, in January and July"},
  };
  for (const auto& [text, words] : cases) {
    auto expr = cron::Parse(text);
    ASSERT_TRUE(expr) << text;
    EXPECT_EQ(cron::Describe(*expr), words) << text;
  }
}

}  // namespace
