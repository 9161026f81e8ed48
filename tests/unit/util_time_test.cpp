// Local time conversions against the C library's own, in zones with daylight saving time and
// offsets of half and quarter hours, across their transitions (the conversions remember offsets
// per quarter hour, so a transition is where they could go wrong).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "util/time.hpp"

namespace util {
namespace {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
    ForgetLocalOffsets();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ForgetLocalOffsets();
  }

 private:
  std::optional<std::string> saved_;
};

std::tm Reference(Time t) {
  std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

TEST(UtilTime, LocalPartsAndTextsMatchTheCLibraryAcrossTransitions) {
  // Berlin (summer time at 02:00/03:00), Lord Howe (a 30-minute shift), Kathmandu (+05:45),
  // St John's (-03:30 with summer time), UTC.
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "Asia/Kathmandu", "America/St_Johns", "UTC"}) {
    if (std::string(zone) != "UTC" && !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) continue;
    ZoneGuard guard(zone);
    // Two years in steps of 7 min 13.250 s (so every minute of the quarter hours is hit), plus
    // the seconds right around each transition.
    std::vector<Time> times;
    Time from = FromLocal({2024, 1, 1, 0, 0, 0, 0});
    for (Time t = from; t < from + std::chrono::days(731); t += std::chrono::milliseconds(433250)) times.push_back(t);
    long previous = Reference(from).tm_gmtoff;
    for (Time t = from; t < from + std::chrono::days(731); t += std::chrono::minutes(15)) {
      if (Reference(t).tm_gmtoff == previous) continue;
      previous = Reference(t).tm_gmtoff;
      for (int s = -960; s <= 960; ++s) times.push_back(t + std::chrono::seconds(s));
    }
    int mismatches = 0;
    for (Time t : times) {
      std::tm ref = Reference(t);
      LocalParts p = ToLocal(t);
      bool same = p.year == ref.tm_year + 1900 && p.month == ref.tm_mon + 1 && p.day == ref.tm_mday &&
                  p.hour == ref.tm_hour && p.minute == ref.tm_min && p.second == ref.tm_sec;
      if (!same && ++mismatches < 5) ADD_FAILURE() << zone << ": " << t.time_since_epoch().count();
      // Back from the local parts: the same instant, or, in an hour that repeats, an instant
      // with the same local parts.
      Time back = FromLocal(p);
      LocalParts again = ToLocal(back);
      EXPECT_TRUE(again.year == p.year && again.month == p.month && again.day == p.day && again.hour == p.hour &&
                  again.minute == p.minute && again.second == p.second && again.millisecond == p.millisecond)
          << zone << ": " << t.time_since_epoch().count();
      if (ref.tm_isdst == 0 && Reference(t + std::chrono::hours(3)).tm_isdst == 0 &&
          Reference(t - std::chrono::hours(3)).tm_isdst == 0) {
        EXPECT_EQ(back, t) << zone;
      }
    }
    EXPECT_EQ(mismatches, 0) << zone;

    // The offset in the RFC 3339 text is that of the instant.
    for (Time t : {from, from + std::chrono::days(180)}) {
      long off = Reference(t).tm_gmtoff;
      std::string text = FormatRfc3339(t);
      std::string want = off == 0 ? "Z"
                                  : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 3600,
                                                (std::abs(off) % 3600) / 60);
      EXPECT_TRUE(text.ends_with(want)) << zone << ": " << text << " vs " << want;
    }
  }
}

TEST(UtilTime, OutOfRangePartsAreNormalisedAsBefore) {
  ZoneGuard guard("UTC");
  EXPECT_EQ(FromLocal({2024, 1, 31, 24, 0, 0, 0}), FromLocal({2024, 2, 1, 0, 0, 0, 0}));
  EXPECT_EQ(FromLocal({2024, 2, 30, 0, 0, 0, 0}), FromLocal({2024, 3, 1, 0, 0, 0, 0}));
  EXPECT_EQ(FromLocal({2024, 3, 1, 0, 75, 0, 0}), FromLocal({2024, 3, 1, 1, 15, 0, 0}));
  EXPECT_EQ(FormatRfc3339(FromLocal({1969, 12, 31, 23, 59, 59, 500})), "1969-12-31T23:59:59.5Z");
}

}  // namespace
}  // namespace util
