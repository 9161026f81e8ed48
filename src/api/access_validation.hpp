#pragma once
// Access validation of the /v1 routes: a user session ("X-Authorization") or an API key
// ("X-Api-Key"). A request that passes carries the acting user's id in locals["userId"].
//
// Session tokens are stored only as their SHA-256 hex digest (user_sessions.id): the presented
// value is hashed before every lookup, so a leaked table gives no usable tokens. API key
// tokens are stored and looked up the same way (accounts::StoredApiKeyToken).
#include <optional>
#include <string>

#include "http/message.hpp"
#include "http/request_user.hpp"
#include "store/records.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace api {

// The validation stores the acting user's id where http::ActingUserId reads it.
using http::ActingUserId;
using http::kUserIdLocal;

// Session tokens and API key tokens are recognised by this length.
inline constexpr std::size_t kTokenLength = 36;
inline constexpr const char* kApiKeysPermission = "user_profile.api_keys";

// Header values (case-insensitive names, the last occurrence counts), empty when absent.
std::string GetXAuhorizationHeader(const http::Request& c);
std::string GetXApiKeyHeader(const http::Request& c);

// The id stored for a session token (lower-case SHA-256 hex).
std::string SessionIdForToken(const std::string& token);

// True when the session row read for `sessionId` lets the request in (found, the same id byte
// for byte, not expired).
bool SessionAccepts(const util::Result<store::UserSession>& session, const std::string& sessionId);

// True when a single-row lookup failed (the database could not answer) rather than finding
// nothing; such a failure is answered 503, never as a refusal.
bool LookupFailed(const util::Error& error);
// 503 "Service Unavailable": the database could not be asked; the client may try again.
http::Response ServiceUnavailable();

// After a key's use was counted (at `usedAt`): command 32 to its owner's profile tabs and the
// audit line. `key` is the row as read before the count.
void AnnounceApiKeyUse(const store::UserApiKey& key, util::Time usedAt);

// Each returns nothing when the request may go on (locals["userId"] set), else the answer
// (401 "Unauthorized"; 503 when the session, key or permission could not be read).
std::optional<http::Response> requestAccessValidation(http::Request& c);
std::optional<http::Response> userSessionValidation(http::Request& c);
std::optional<http::Response> userApikeyTokenValidation(http::Request& c);

// `handler` behind requestAccessValidation.
http::Handler Validated(http::Handler handler);

}  // namespace api
