#pragma once
// Reading RFC 3339 times such as "2027-01-04T10:15:00Z" or "2027-01-04T11:15:00.5+01:00", the
// form the server writes (FormatRfc3339).
#include <optional>
#include <string_view>

#include "util/time.hpp"

namespace util {

// "YYYY-MM-DD" "T" "HH:MM:SS" [ "." digits ] ( "Z" | "+HH:MM" | "-HH:MM" ); "t", "z" and a space in
// place of "T" are accepted as RFC 3339 allows. Fractions beyond milliseconds are cut; a leap
// second (":60") counts as the last millisecond of its minute. nullopt for anything else,
// including dates that do not exist.
std::optional<Time> ParseRfc3339(std::string_view text);

}  // namespace util
