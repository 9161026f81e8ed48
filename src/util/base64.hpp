#pragma once
// Standard Base64 (RFC 4648 alphabet, '=' padding required), decoded like Go's
// base64.StdEncoding: '\r' and '\n' anywhere are ignored, padding is required, and
// non-zero bits after the last full byte are accepted (not canonical-checked).
// Errors read "illegal base64 data at input byte N".
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

Result<std::string> Base64Decode(std::string_view in);
std::string Base64Encode(std::string_view in);

}  // namespace util
