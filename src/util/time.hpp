#pragma once
// Times of the system: millisecond precision, shown in the process's local zone.
// The zero time (a time never set) is the default-constructed value; it is stored
// as the zero date and shown as "0001-01-01T00:00:00Z".
#include <chrono>
#include <string>

namespace util {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;

inline constexpr Time kZeroTime{};

inline bool IsZero(Time t) { return t == kZeroTime; }

// Current time truncated to milliseconds.
Time Now();

// RFC 3339 with the local offset and only the fraction digits needed,
// e.g. 2024-03-05T14:03:22.125+01:00; the zero time gives 0001-01-01T00:00:00Z.
std::string FormatRfc3339(Time t);

// Local broken-down time parts used by the database layer.
struct LocalParts {
  int year, month, day, hour, minute, second, millisecond;
};
// Both remember the zone's offsets per thread and quarter hour, for up to a minute.
LocalParts ToLocal(Time t);
Time FromLocal(const LocalParts& parts);
// Makes the calling thread forget them at once (after changing TZ in a test).
void ForgetLocalOffsets();

// "HH:MM:SS" in local time.
std::string FormatClock(Time t);
// "HH:MM:SS DD-MM-YYYY" in local time.
std::string FormatClockDate(Time t);

}  // namespace util
