#pragma once
// Small text helpers. Case rules are ASCII only: names and keys of this system are ASCII.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
// Trims ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view Trim(std::string_view s);
// Number of code points; each byte of an invalid sequence counts as one.
std::size_t Utf8Length(std::string_view s);
// Strict UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view s);

}  // namespace util
