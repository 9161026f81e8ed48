#include "realtime/ws_access.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "http/query.hpp"
#include "store/database.hpp"
#include "util/strings.hpp"
#include "util/token.hpp"

namespace realtime {
namespace {

// True when the comma separated header value lists `token` (ASCII case-insensitive).
bool HeaderListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    if (util::EqualsIgnoreCase(util::Trim(item), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Every occurrence of the header counts, as if the values were joined by commas.
bool AnyHeaderListHas(const http::Request& request, std::string_view name, std::string_view token) {
  for (const auto& [headerName, value] : request.headers) {
    if (util::EqualsIgnoreCase(headerName, name) && HeaderListHas(value, token)) return true;
  }
  return false;
}

// The first `auth` value; empty when absent or when the query cannot be decoded.
std::string AuthQueryValue(const http::Request& request) {
  auto values = http::ParseQuery(request.query);
  if (!values) return {};
  for (auto& [name, value] : *values) {
    if (name == "auth") return std::move(value);
  }
  return {};
}

}  // namespace

bool IsWebSocketUpgradeRequest(const http::Request& request) {
  return AnyHeaderListHas(request, "Connection", "upgrade") && AnyHeaderListHas(request, "Upgrade", "websocket");
}

http::Response WebSocketAccessCheck(http::Request& request) {
  if (!IsWebSocketUpgradeRequest(request)) return http::Response::Status(426);
  const std::string auth = AuthQueryValue(request);
  if (auth.size() != kAuthTokenLength) return http::Response::Status(401);

  http::Response response;
  response.upgradeWebSocket = true;
  // Sessions are stored by the digest of their token; the token itself goes no further.
  const std::string sessionId = util::Sha256Hex(auth);
  // Only a lookup that worked and found nothing makes the hub refuse the tab (4001).
  auto unavailable = [&] {
    response.upgradeLocals = {{kDatabaseUnavailableLocal, "1"}};
    return response;
  };
  auto session = store::DB().First<store::UserSession>("id = ?", {sessionId}, {"id", "user_id"});
  if (!session) return store::IsNotFound(session.error()) ? response : unavailable();
  auto user = store::DB().First<store::User>("id = ?", {session->UserId}, {"id"});
  if (!user) return store::IsNotFound(user.error()) ? response : unavailable();
  request.locals["sessionId"] = sessionId;
  request.locals["userId"] = user->Id;
  response.upgradeLocals = {{"sessionId", sessionId}, {"userId", user->Id}};
  return response;
}

}  // namespace realtime
