#pragma once
// Query strings and URL-encoded form bodies: "a=1&b=x+y%21" -> ordered (name, value) pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace http {

using TextValues = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding with '+' as space. A '%' not followed by two hex digits is an error
// (`invalid URL escape "%zz"`).
util::Result<std::string> QueryUnescape(std::string_view s);
// Same for paths: '+' stays '+'.
util::Result<std::string> PercentDecodePath(std::string_view s);

// Pairs in order of appearance; empty segments are skipped; a name without '=' gets "".
// The first bad escape fails the whole string.
util::Result<TextValues> ParseQuery(std::string_view raw);

}  // namespace http
