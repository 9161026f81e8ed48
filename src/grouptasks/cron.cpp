/*
 * Parses five-field cron expressions into bit sets, finds the next instants they match in a time
 * zone, and puts them into words. Parse splits the text and turns each field into one bit per
 * allowed value; Next and Describe work on those bits alone, plus two flags that say whether a day
 * field began with "*". Next walks local wall-clock time day by day, then hour and minute, and
 * converts each match to a real instant through Zone, which is where clock changes are dealt with.
 * Nothing is kept between calls.
 */
#include "grouptasks/cron.hpp"

#include <time.h>

#include <array>
#include <cctype>
#include <functional>

#include <fmt/format.h>

namespace grouptasks::cron {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthWords{"January", "February", "March",     "April",   "May",      "June",
                                                       "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDayWords{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

// Far enough for every date that exists (29 February comes at least every eight years).
constexpr int kSearchDays = 8 * 366 + 1;

// Describes what one field accepts. The bounds are inclusive and are also used in the error
// messages.
struct FieldSpec {
  const char* name;
  int low;
  int high;
  const std::string_view* names;  // nullptr: numbers only
  int nameCount;
  int nameBase;  // value of names[0]
};

constexpr FieldSpec kMinute{"minute", 0, 59, nullptr, 0, 0};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr, 0, 0};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, nullptr, 0, 0};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames.data(), 12, 1};
// Both 0 and 7 are accepted for Sunday; toBits later folds them into one bit.
constexpr FieldSpec kDayOfWeek{"day of week", 0, 7, kDayNames.data(), 7, 0};

util::Error fieldError(const FieldSpec& f, const std::string& what) {
  return util::Error{fmt::format("{} field: {}", f.name, what)};
}

// One value: digits, or a name where the field has names.
util::Result<int> parseValue(const FieldSpec& f, std::string_view text) {
  if (text.empty()) return std::unexpected(fieldError(f, "a value is missing"));
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    long long v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::unexpected(fieldError(f, fmt::format("'{}' is not a number", text)));
      }
      // Stops growing once past any valid value, so a very long run of digits cannot overflow and
      // still fails the range check below.
      if (v < 100000) v = v * 10 + (c - '0');
    }
    if (v < f.low || v > f.high) {
      return std::unexpected(fieldError(f, fmt::format("{} is out of range {}-{}", text, f.low, f.high)));
    }
    return static_cast<int>(v);
  }
  // Names have exactly three letters in any case: "Mon" is accepted, "Monday" is not.
  if (f.names != nullptr && text.size() == 3) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < f.nameCount; ++i) {
      // Position plus base gives the value: "mar" is at index 2 of the months, whose base is 1, so
      // 3.
      if (f.names[i] == lower) return f.nameBase + i;
    }
  }
  if (f.names != nullptr) {
    return std::unexpected(fieldError(f, fmt::format("'{}' is neither a number nor a name ({}-{})", text,
                                                     f.names[0], f.names[f.nameCount - 1])));
  }
  return std::unexpected(fieldError(f, fmt::format("'{}' is not a number", text)));
}

// A comma-separated list of items into a bit set over [low, high]; *star tells whether the
// field begins with "*".
util::Result<std::vector<bool>> parseField(const FieldSpec& f, std::string_view text, bool* star) {
  // Indexed by the value itself, hence one slot more than the highest value; slots below low stay
  // false.
  std::vector<bool> bits(static_cast<std::size_t>(f.high + 1), false);
  *star = !text.empty() && text[0] == '*';
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Also catches an empty field and a trailing comma: "1," leaves an empty item after the 1.
    if (item.empty()) return std::unexpected(fieldError(f, "empty list item"));

    std::string_view base = item;
    int step = 1;
    bool hasStep = false;
    if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      std::string_view stepText = item.substr(slash + 1);
      bool digits = !stepText.empty();
      long long v = 0;
      for (char c : stepText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
        else if (v < 100000) v = v * 10 + (c - '0');
      }
      if (!digits || v < 1 || v > f.high - f.low + 1) {
        return std::unexpected(
            fieldError(f, fmt::format("step '{}' must be a number from 1 to {}", stepText, f.high - f.low + 1)));
      }
      step = static_cast<int>(v);
      hasStep = true;
    }
    int from = 0;
    int to = 0;
    if (base == "*") {
      from = f.low;
      to = f.high;
    } else if (std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      auto a = parseValue(f, base.substr(0, dash));
      if (!a) return std::unexpected(a.error());
      auto b = parseValue(f, base.substr(dash + 1));
      if (!b) return std::unexpected(b.error());
      // Ranges do not wrap around: "22-2" in the hour field has to be written "22-23,0-2", and
      // "sat-sun" fails because sun is 0, while "6-7" works.
      if (*a > *b) return std::unexpected(fieldError(f, fmt::format("range {} goes backwards", base)));
      from = *a;
      to = *b;
    } else {
      auto a = parseValue(f, base);
      if (!a) return std::unexpected(a.error());
      from = *a;
      to = hasStep ? f.high : *a;  // "5/15": from 5 to the end
    }
    // Items only ever add bits, so overlaps are harmless. "10-30/10" sets 10, 20 and 30;
    // "10-35/10" sets the same three, as the step need not land on the end.
    for (int v = from; v <= to; v += step) bits[static_cast<std::size_t>(v)] = true;

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return bits;
}

template <std::size_t N>
std::bitset<N> toBits(const std::vector<bool>& v, int offset = 0) {
  // The modulo matters for the day of week, whose eight slots go into seven bits, so 7 % 7 lands
  // on 0. The other fields have a bit for each slot and keep their positions.
  std::bitset<N> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i]) out.set((i + static_cast<std::size_t>(offset)) % N);
  }
  return out;
}

class LocalZoneImpl final : public Zone {
 public:
  seconds OffsetAt(sys_seconds instant) const override {
    time_t t = static_cast<time_t>(instant.time_since_epoch().count());
    struct tm parts {};
    // The offset is in seconds east of UTC and includes daylight saving time. An instant that
    // cannot be converted counts as UTC.
    if (localtime_r(&t, &parts) == nullptr) return seconds{0};
    return seconds{parts.tm_gmtoff};
  }
};

// The instant of a local wall-clock time (given as if it were UTC): its first occurrence, or for
// a time that a jump forward skips, the instant of the jump.
sys_seconds toInstant(sys_seconds local, const Zone& zone) {
  // The offsets a day before and a day after bracket a clock change near this time. Each is a
  // guess, and a guess holds only if the zone really has that offset at the resulting instant.
  const seconds early = zone.OffsetAt(local - days{1});
  const seconds late = zone.OffsetAt(local + days{1});
  const seconds near = zone.OffsetAt(local - zone.OffsetAt(local));
  std::optional<sys_seconds> best;
  for (seconds o : {early, late, near}) {
    sys_seconds u = local - o;
    // Two guesses hold when the clock went back and the time occurs twice. Going from +2 h to +1 h
    // at 01:00 UTC, 02:30 local is both 00:30 and 01:30 UTC; the earlier one is taken.
    if (zone.OffsetAt(u) == o && (!best || u < *best)) best = u;
  }
  if (best) return *best;
  // In a gap: the jump lies between local - late and local - early (late > early). Find the
  // first second whose offset differs from the one before the gap.
  sys_seconds lo = local - late;
  sys_seconds hi = local - early;
  if (hi <= lo) return local - late;
  const seconds before = zone.OffsetAt(lo);
  // The offset at lo stays the old one and hi stays past the change, so when they are one second
  // apart hi is the first second with the new offset.
  while (hi - lo > seconds{1}) {
    sys_seconds mid = lo + (hi - lo) / 2;
    if (zone.OffsetAt(mid) == before) lo = mid;
    else hi = mid;
  }
  return hi;
}

bool dayMatches(const Expression& e, sys_days d) {
  std::chrono::year_month_day ymd{d};
  if (!e.Months.test(static_cast<unsigned>(ymd.month()))) return false;
  bool dom = e.DaysOfMonth.test(static_cast<unsigned>(ymd.day()));
  bool dow = e.DaysOfWeek.test(std::chrono::weekday{d}.c_encoding());
  if (e.DayOfMonthStar || e.DayOfWeekStar) return dom && dow;
  return dom || dow;
}

// "0, 15, 30 and 45"; runs of three or more read "9 to 17".
std::string listWords(const std::vector<int>& values, const std::function<std::string(int)>& word) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    // A run of two stays as two words. The values 0, 15, 16 and 17 give "0 and 15 to 17".
    if (j - i >= 2) {
      parts.push_back(word(values[i]) + " to " + word(values[j]));
    } else {
      for (std::size_t k = i; k <= j; ++k) parts.push_back(word(values[k]));
    }
    i = j + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

template <std::size_t N>
std::vector<int> setValues(const std::bitset<N>& bits, int low) {
  std::vector<int> out;
  // A low of 1 skips bit 0, which days of the month and months do not use.
  for (std::size_t i = static_cast<std::size_t>(low); i < N; ++i) {
    if (bits.test(i)) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::string number(int v) { return std::to_string(v); }

}  // namespace

util::Result<Expression> Parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  // Runs of spaces and tabs count as one separator, and those at either end are ignored, so only
  // the number of fields is checked.
  if (fields.size() != 5) {
    return util::Fail(fmt::format("expected 5 fields (minute, hour, day of month, month, day of week), found {}",
                                  fields.size()));
  }
  Expression e;
  // Takes the flag of the fields where a leading "*" has no effect on matching; only the two day
  // fields keep theirs.
  bool star = false;
  auto minutesBits = parseField(kMinute, fields[0], &star);
  if (!minutesBits) return std::unexpected(minutesBits.error());
  e.Minutes = toBits<60>(*minutesBits);
  auto hoursBits = parseField(kHour, fields[1], &star);
  if (!hoursBits) return std::unexpected(hoursBits.error());
  e.Hours = toBits<24>(*hoursBits);
  auto domBits = parseField(kDayOfMonth, fields[2], &e.DayOfMonthStar);
  if (!domBits) return std::unexpected(domBits.error());
  e.DaysOfMonth = toBits<32>(*domBits);
  auto monthBits = parseField(kMonth, fields[3], &star);
  if (!monthBits) return std::unexpected(monthBits.error());
  e.Months = toBits<13>(*monthBits);
  auto dowBits = parseField(kDayOfWeek, fields[4], &e.DayOfWeekStar);
  if (!dowBits) return std::unexpected(dowBits.error());
  e.DaysOfWeek = toBits<7>(*dowBits);  // 7 wraps onto 0, Sunday
  return e;
}

const Zone& LocalZone() {
  static const LocalZoneImpl zone;
  return zone;
}

std::optional<sys_seconds> Next(const Expression& expr, sys_seconds after, const Zone& zone) {
  // Local wall-clock time of `after`, as if it were UTC, from the next whole minute on.
  const sys_seconds local = after + zone.OffsetAt(after);
  // Starts strictly after the current minute: from 10:00:00 as well as from 10:00:59 the first
  // candidate is 10:01.
  const auto startMinute = std::chrono::floor<minutes>(local) + minutes{1};
  const sys_days startDay = std::chrono::floor<days>(startMinute);
  const int startOfDay = static_cast<int>((startMinute - startDay).count());
  // The bound ends the search for dates that never come, such as "0 0 30 2 *", which gives
  // nullopt.
  for (int i = 0; i < kSearchDays; ++i) {
    const sys_days d = startDay + days{i};
    if (!dayMatches(expr, d)) continue;
    // Only the first day begins part-way through, and only its first hour begins at a minute other
    // than 0.
    for (int h = i == 0 ? startOfDay / 60 : 0; h < 24; ++h) {
      if (!expr.Hours.test(static_cast<std::size_t>(h))) continue;
      int firstMinute = (i == 0 && h == startOfDay / 60) ? startOfDay % 60 : 0;
      for (int m = firstMinute; m < 60; ++m) {
        if (!expr.Minutes.test(static_cast<std::size_t>(m))) continue;
        sys_seconds instant = toInstant(sys_seconds{d} + hours{h} + minutes{m}, zone);
        // In an hour the clock repeats, candidates convert to their first occurrence, which may
        // already be past. Skipping those keeps the result later than the input and a daily 02:30
        // from matching twice.
        if (instant > after) return instant;
      }
    }
  }
  return std::nullopt;
}

std::vector<sys_seconds> NextTimes(const Expression& expr, sys_seconds after, const Zone& zone, int count) {
  std::vector<sys_seconds> out;
  for (int i = 0; i < count; ++i) {
    auto next = Next(expr, after, zone);
    if (!next) break;
    out.push_back(*next);
    // Next returns something strictly later, so feeding the result back moves on each time and
    // gives no duplicates.
    after = *next;
  }
  return out;
}

std::string Describe(const Expression& expr) {
  std::vector<int> minutesList = setValues(expr.Minutes, 0);
  std::vector<int> hoursList = setValues(expr.Hours, 0);
  std::string out;
  bool allMinutes = minutesList.size() == 60;
  bool allHours = hoursList.size() == 24;
  // Up to four combinations are spelled out as clock times: "0,30 9,17 * * *" gives "At 09:00,
  // 09:30, 17:00 and 17:30". Hours form the outer loop, which keeps the times in order.
  if (!allMinutes && !allHours && minutesList.size() * hoursList.size() <= 4) {
    std::vector<std::string> times;
    for (int h : hoursList) {
      for (int m : minutesList) times.push_back(fmt::format("{:02}:{:02}", h, m));
    }
    out = "At ";
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (i > 0) out += i + 1 == times.size() ? " and " : ", ";
      out += times[i];
    }
  } else {
    out = allMinutes ? "Every minute"
                     : (minutesList.size() == 1 ? "At minute " : "At minutes ") + listWords(minutesList, number);
    if (!allHours) {
      out += (hoursList.size() == 1 ? ", past hour " : ", past hours ") + listWords(hoursList, number);
    } else if (!allMinutes) {
      out += " of every hour";
    }
  }

  std::vector<int> domList = setValues(expr.DaysOfMonth, 1);
  std::vector<int> dowList = setValues(expr.DaysOfWeek, 0);
  std::string domText = domList.size() == 31 ? ""
                                             : (domList.size() == 1 ? "on day " : "on days ") +
                                                   listWords(domList, number) + " of the month";
  std::string dowText =
      dowList.size() == 7 ? "" : "on " + listWords(dowList, [](int d) { return std::string(kDayWords[d]); });
  if (!domText.empty() && !dowText.empty()) {
    // The choice of words follows the rule in dayMatches and must change along with it: "or" where
    // one field is enough, "if it is" where both must match.
    out += ", " + domText + ((!expr.DayOfMonthStar && !expr.DayOfWeekStar) ? " or " : " if it is ") + dowText;
  } else if (!domText.empty() || !dowText.empty()) {
    // Just one of the two has text here, so joining them needs no separator.
    out += ", " + domText + dowText;
  } else {
    out += ", every day";
  }
  std::vector<int> monthList = setValues(expr.Months, 1);
  if (monthList.size() != 12) {
    // Months count from 1, the table of words from 0.
    out += ", in " + listWords(monthList, [](int m) { return std::string(kMonthWords[m - 1]); });
  }
  return out;
}

}  // namespace grouptasks::cron
