/*
 * Reads Accept-Encoding, If-None-Match and date values and writes dates in the fixed GMT form. The
 * date parser works on a string_view that Digits, Literal and Month shorten from the front as they
 * succeed, so each step goes on where the last one stopped. The parts of a date then pass through
 * Combine, which turns them into a day count and epoch seconds; FormatHttpDate runs the same
 * calendar arithmetic backwards. No state is kept between calls.
 */
#include "http/negotiation.hpp"

#include <array>
#include <cstdio>

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII only and independent of the locale; other bytes pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A qvalue in thousandths: "0", "0.5", "1.000"; nullopt when it is not one.
std::optional<int> ParseWeight(std::string_view w) {
  // Five characters hold one digit, the point and three decimals, so thousandths are exact.
  if (w.empty() || w.size() > 5) return std::nullopt;
  if (w[0] != '0' && w[0] != '1') return std::nullopt;
  int value = (w[0] - '0') * 1000;
  if (w.size() == 1) return value;
  if (w[1] != '.') return std::nullopt;
  // The first decimal counts hundreds: "0.25" gives 0 + 200 + 50 = 250.
  int scale = 100;
  for (std::size_t i = 2; i < w.size(); ++i, scale /= 10) {
    if (w[i] < '0' || w[i] > '9') return std::nullopt;
    value += (w[i] - '0') * scale;
  }
  // After a leading 1 only zeros may follow: "1.001" comes to 1001 and is refused.
  if (value > 1000) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days; the y - 399 makes the division round down for negative
  // years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 January gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 from 0000-03-01 to 1970-01-01. For that date era is 4 and doe 135080, so
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly `n` digits.
std::optional<int> Digits(std::string_view& s, std::size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // Reached only when all the digits were read, so a failed read leaves the text as it was.
  s.remove_prefix(n);
  return v;
}

bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

std::optional<int> Month(std::string_view& s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (Literal(s, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// "HH:MM:SS"
std::optional<int> TimeOfDay(std::string_view& s) {
  auto h = Digits(s, 2);
  if (!h || !Literal(s, ":")) return std::nullopt;
  auto m = Digits(s, 2);
  if (!m || !Literal(s, ":")) return std::nullopt;
  auto sec = Digits(s, 2);
  // 60 is a leap second, which IMF-fixdate allows.
  if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDaysIn[m - 1];
}

// Expects m from 1 to 12, which Month ensures, and checks only the day: 29 February 1994 gives
// nullopt. A leap second rolls over: 23:59:60 is 86400 seconds, midnight of the next day.
std::optional<std::int64_t> Combine(int y, int m, int d, int secs) {
  if (d < 1 || d > DaysInMonth(y, m)) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 + secs;
}

}  // namespace

bool AcceptsGzip(std::string_view value) {
  // Kept apart because a named gzip outranks "*" wherever it stands: "*, gzip;q=0" is refused.
  std::optional<int> gzip, star;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view member = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);

    auto semi = member.find(';');
    std::string_view coding = Trim(member.substr(0, semi));
    if (coding.empty()) continue;
    int weight = 1000;
    if (semi != std::string_view::npos) {
      // Only "q" is defined; a member whose weight cannot be read counts as refused.
      std::string_view params = member.substr(semi + 1);
      while (true) {
        auto next = params.find(';');
        std::string_view param = Trim(params.substr(0, next));
        auto eq = param.find('=');
        if (eq != std::string_view::npos && EqualsNoCase(Trim(param.substr(0, eq)), "q")) {
          weight = ParseWeight(Trim(param.substr(eq + 1))).value_or(0);
        }
        if (next == std::string_view::npos) break;
        params = params.substr(next + 1);
      }
    }
    if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip")) {
      // A repeated coding keeps its lowest weight, so "gzip, gzip;q=0" is refused.
      gzip = gzip ? std::min(*gzip, weight) : weight;
    } else if (coding == "*") {
      star = star ? std::min(*star, weight) : weight;
    }
  }
  if (gzip) return *gzip > 0;
  return star && *star > 0;
}

bool NoneMatchHits(std::string_view value, std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  value = Trim(value);
  if (value == "*") return true;
  while (true) {
    while (!value.empty() && (IsSpace(value.front()) || value.front() == ',')) value.remove_prefix(1);
    if (value.empty()) return false;
    if (value.starts_with("W/")) value.remove_prefix(2);
    if (value.empty() || value.front() != '"') return false;
    // A tag ends at its closing quote and not at a comma, so "a,b" in quotes stays one tag.
    auto close = value.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (value.substr(0, close + 1) == etag) return true;
    value.remove_prefix(close + 1);
    value = Trim(value);
    if (!value.empty() && value.front() != ',') return false;
  }
}

std::optional<std::int64_t> ParseHttpDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  for (auto day : kDays) {
    // Each try starts from a fresh copy, since Literal may already have taken the day name.
    // "Sunday, ..." begins with "Sun" but fails at ", " and so reaches the next form. Once a day
    // name and its separator fit, a later mismatch ends the parse. The weekday is not checked
    // against the date.
    std::string_view t = s;
    if (!Literal(t, day) || !Literal(t, ", ")) continue;
    auto d = Digits(t, 2);
    if (!d || !Literal(t, " ")) return std::nullopt;
    auto m = Month(t);
    if (!m || !Literal(t, " ")) return std::nullopt;
    auto y = Digits(t, 4);
    if (!y || !Literal(t, " ")) return std::nullopt;
    auto secs = TimeOfDay(t);
    if (!secs || t != " GMT") return std::nullopt;
    return Combine(*y, *m, *d, *secs);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead is
  // the past century's.
  for (auto day : kLongDays) {
    std::string_view t = s;
    if (!Literal(t, day) || !Literal(t, ", ")) continue;
    auto d = Digits(t, 2);
    if (!d || !Literal(t, "-")) return std::nullopt;
    auto m = Month(t);
    if (!m || !Literal(t, "-")) return std::nullopt;
    auto y = Digits(t, 2);
    if (!y || !Literal(t, " ")) return std::nullopt;
    auto secs = TimeOfDay(t);
    if (!secs || t != " GMT") return std::nullopt;
    int year = *y < 70 ? 2000 + *y : 1900 + *y;
    return Combine(year, *m, *d, *secs);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  for (auto day : kDays) {
    std::string_view t = s;
    if (!Literal(t, day) || !Literal(t, " ")) continue;
    auto m = Month(t);
    if (!m || !Literal(t, " ")) return std::nullopt;
    std::optional<int> d;
    // asctime pads a one-digit day with a space, so "Nov  6" has a second space here and "Nov 16"
    // does not.
    if (Literal(t, " ")) {
      d = Digits(t, 1);
    } else {
      d = Digits(t, 2);
    }
    if (!d || !Literal(t, " ")) return std::nullopt;
    auto secs = TimeOfDay(t);
    if (!secs || !Literal(t, " ")) return std::nullopt;
    auto y = Digits(t, 4);
    if (!y || !t.empty()) return std::nullopt;
    return Combine(*y, *m, *d, *secs);
  }
  return std::nullopt;
}

std::string FormatHttpDate(std::int64_t seconds) {
  // Rounded down, so times before 1970 keep a second of the day from 0 to 86399: -1 gives day -1
  // and second 86399.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t secs = seconds - days * 86400;
  // Civil date from days since the epoch.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365: for doe 135080, (135080 - 92 + 3 - 0) / 365 =
  // 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: doy 306 gives 1532 / 153 = 10, which is January.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year: 1969 becomes 1970.
  y += m <= 2;
  // The 11 is 4 for Thursday plus 7 to lift a negative remainder: day -1 gives 10 % 7 = 3,
  // Wednesday.
  auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[40];
  // "%s" needs terminated text; each name views a whole string literal, so data() ends in a zero
  // byte.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[weekday].data(), d,
                kMonths[m - 1].data(), static_cast<long long>(y), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace http
