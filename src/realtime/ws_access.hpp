#pragma once
// The access check in front of "/ws": only upgrade requests pass, and a 36-byte `auth` token is
// resolved to its session and user. An unknown session is still upgraded; the hub then closes
// the connection with 4001, which is what clients expect for a stale token.
#include <cstddef>
#include <cstdint>

#include "http/message.hpp"

namespace realtime {

inline constexpr std::size_t kAuthTokenLength = 36;
// Set (alone) in the locals when the session or user could not be read: the connection is
// upgraded and closed at once with kCloseTryAgainLater, never registered, so the console
// reconnects later instead of signing the user out.
inline constexpr const char* kDatabaseUnavailableLocal = "databaseUnavailable";
inline constexpr std::uint16_t kCloseTryAgainLater = 1013;

// Connection has the token "upgrade" and Upgrade the token "websocket" in their comma
// separated lists, without regard to case.
bool IsWebSocketUpgradeRequest(const http::Request& request);

// 426 for a request that is not an upgrade, 401 when `auth` is not exactly 36 bytes; otherwise
// an upgrade answer whose locals hold "sessionId" (the stored digest of the token) and "userId"
// when both the session and its user were found, nothing when not, and only
// kDatabaseUnavailableLocal when either lookup failed.
http::Response WebSocketAccessCheck(http::Request& request);

}  // namespace realtime
