/*
 * Splits a raw query into pairs and decodes percent escapes, with one decoder serving both queries
 * and paths. Splitting comes before decoding, so an escaped "%26" or "%3D" ends up as a plain
 * character inside a name or value instead of acting as a separator. A decoding error is passed up
 * at once and the pairs read so far are dropped.
 */
#include "http/query.hpp"

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit beyond the end counts as -1, like a character that is not hex, so "%2" at the end
      // of the text fails without reading past it.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return util::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // "%21" gives 2 * 16 + 1 = 33, which is '!'. The result is a raw byte; nothing checks that
      // the bytes form valid UTF-8.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

util::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
util::Result<std::string> PercentDecodePath(std::string_view s) { return Unescape(s, false); }

util::Result<TextValues> ParseQuery(std::string_view raw) {
  TextValues out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Only the first '=' separates, so "a=b=c" gives the name "a" and the value "b=c". Without
    // one, the whole part is the name.
    auto name = QueryUnescape(part.substr(0, eq));
    if (!name) return std::unexpected(name.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace http
