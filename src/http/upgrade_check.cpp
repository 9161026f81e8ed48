/*
 * Decides from the version, method and headers alone whether a WebSocket handshake can go ahead.
 * The entry point tests them in turn and stops at the first failure. FirstHeader fetches the
 * values, and TokenListHas reads the two list headers strictly.
 */
#include "http/upgrade_check.hpp"

#include <optional>
#include <string_view>

#include "util/strings.hpp"

namespace http {
namespace {

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the list holds `token` (case-insensitive) and nothing but tokens, so that no
// stricter parser could read it differently.
bool TokenListHas(std::string_view value, std::string_view token) {
  // The scan goes on after a match, so "upgrade, a b" is refused: the space inside the second item
  // is not a token character.
  bool found = false;
  while (true) {
    auto comma = value.find(',');
    std::string_view item = TrimSpaces(value.substr(0, comma));
    // An empty item, as in "upgrade,,", has no character to fail on and does no harm.
    for (char c : item) {
      if (!IsTokenChar(c)) return false;
    }
    if (util::EqualsIgnoreCase(item, token)) found = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return found;
}

// The view borrows the header's text, so it must not outlive the request.
std::optional<std::string_view> FirstHeader(const Request& request, std::string_view name) {
  for (const auto& [headerName, value] : request.headers) {
    if (util::EqualsIgnoreCase(headerName, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

bool IsAcceptableWebSocketUpgrade(const Request& request) {
  // The largest key the handshake takes: the Base64 form of 16 bytes.
  constexpr std::size_t kMaxKeyLength = 24;
  if (request.version != 11 || request.method != "GET") return false;
  if (!FirstHeader(request, "Host")) return false;
  auto connection = FirstHeader(request, "Connection");
  if (!connection || !TokenListHas(*connection, "upgrade")) return false;
  auto upgrade = FirstHeader(request, "Upgrade");
  if (!upgrade || !TokenListHas(*upgrade, "websocket")) return false;
  auto key = FirstHeader(request, "Sec-WebSocket-Key");
  if (!key || key->empty() || key->size() > kMaxKeyLength) return false;
  auto version = FirstHeader(request, "Sec-WebSocket-Version");
  // The whole value must match; "13, 8" is refused.
  return version && *version == "13";
}

}  // namespace http
