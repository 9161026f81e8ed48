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
// The text with every byte that starts no strict UTF-8 sequence replaced by U+FFFD (one per
// byte, as in messages and log lines), so a database column or a JSON string takes it as it is.
std::string ToValidUtf8(std::string text);
// Length (1 to 4) of the strict UTF-8 sequence at s[i] (i < s.size()), or 0 when the byte there
// starts none: stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, or a
// sequence cut short.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);
// Same, and sets `code_point` to the decoded value when the length is not 0.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& code_point);

}  // namespace util
