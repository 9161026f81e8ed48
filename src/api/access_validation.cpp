#include "api/access_validation.hpp"

#include <nlohmann/json.hpp>

#include "accounts/api_keys.hpp"
#include "log/log.hpp"
#include "permissions/checks.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/time.hpp"
#include "util/token.hpp"

namespace api {
namespace {

http::Response Unauthorized() { return http::Response::Status(401); }

}  // namespace

bool LookupFailed(const util::Error& error) { return !store::IsNotFound(error); }

http::Response ServiceUnavailable() { return http::Response::Status(503); }

std::string GetXAuhorizationHeader(const http::Request& c) { return std::string(c.HeaderValue("X-Authorization")); }

std::string GetXApiKeyHeader(const http::Request& c) { return std::string(c.HeaderValue("X-Api-Key")); }

std::string SessionIdForToken(const std::string& token) { return util::Sha256Hex(token); }

bool SessionAccepts(const util::Result<store::UserSession>& session, const std::string& sessionId) {
  // The column compares byte for byte; checked here too, for a database that could not be migrated.
  return session && session->Id == sessionId && session->ExpiresAt >= util::Now();
}

std::optional<http::Response> requestAccessValidation(http::Request& c) {
  // A session header of token length decides alone, even when it matches nothing.
  if (GetXAuhorizationHeader(c).size() == kTokenLength) return userSessionValidation(c);
  if (GetXApiKeyHeader(c).size() == kTokenLength) return userApikeyTokenValidation(c);
  return Unauthorized();
}

std::optional<http::Response> userSessionValidation(http::Request& c) {
  std::string token = GetXAuhorizationHeader(c);
  if (token.size() != kTokenLength) return Unauthorized();

  std::string sessionId = SessionIdForToken(token);
  auto session = store::DB().First<store::UserSession>("id = ?", {sessionId});
  // Only a lookup that worked and found nothing refuses; one that failed says nothing.
  if (!session && LookupFailed(session.error())) return ServiceUnavailable();
  if (!SessionAccepts(session, sessionId)) return Unauthorized();

  c.locals[kUserIdLocal] = session->UserId;
  return std::nullopt;
}

std::optional<http::Response> userApikeyTokenValidation(http::Request& c) {
  std::string token = GetXApiKeyHeader(c);
  if (token.size() != kTokenLength) return Unauthorized();

  // Keys are stored by digest, so a token that differs in any byte (letter case included) finds
  // nothing. The column compares byte for byte; checked here too, for a database that could not
  // be migrated.
  std::string stored = accounts::StoredApiKeyToken(token);
  auto key = store::DB().First<store::UserApiKey>("token = ?", {stored}, {"id", "user_id", "token", "usage_count"});
  if (!key && LookupFailed(key.error())) return ServiceUnavailable();
  if (!key || key->Token != stored) return Unauthorized();

  auto permitted = permissions::CheckPermission(key->UserId, kApiKeysPermission);
  // A failed read tells nothing about the permission: not refused, and the key stays.
  if (!permitted) return ServiceUnavailable();
  if (!*permitted) {
    // The key is of no further use to its owner, so it goes for good.
    (void)store::DB().Delete<store::UserApiKey>("id = ?", {key->Id});
    logging::AddSystemLog("User {} has tried to use one of its api keys, but has no longer permission to do so",
                          key->UserId);
    return Unauthorized();
  }

  auto owner = store::DB().First<store::User>("id = ?", {key->UserId}, {"id", "deactivated"});
  if (!owner && LookupFailed(owner.error())) return ServiceUnavailable();
  if (!owner || owner->Deactivated) return Unauthorized();

  util::Time now = util::Now();
  // The database adds 1 itself so that simultaneous requests all count.
  (void)store::DB().Update<store::UserApiKey>("id = ?", {key->Id},
                                              {{"usage_count", store::Expr{"usage_count + 1"}}, {"last_used", now}});

  c.locals[kUserIdLocal] = key->UserId;
  AnnounceApiKeyUse(*key, now);
  return std::nullopt;
}

void AnnounceApiKeyUse(const store::UserApiKey& key, util::Time usedAt) {
  nlohmann::ordered_json body = {
      {"Id", key.Id},
      {"UsageCount", key.UsageCount + 1},
      {"LastUsed", util::FormatRfc3339(usedAt)},
  };
  realtime::SendMessageToUserWithTopic(key.UserId, realtime::kTopicUserProfile, "",
                                       realtime::SendSocketMessage{static_cast<int>(realtime::SentCmd::ApiKeyUsed),
                                                                   std::move(body)});
  logging::AddSystemLog("User {} has used one of its api keys", key.UserId);
}

http::Handler Validated(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& c) -> http::Response {
    if (auto refused = requestAccessValidation(c)) return std::move(*refused);
    return handler(c);
  };
}

}  // namespace api
