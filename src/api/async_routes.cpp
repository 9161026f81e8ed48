#include "api/async_routes.hpp"

#include <chrono>
#include <memory>

#include "accounts/api_keys.hpp"
#include "api/api_key_uses.hpp"
#include "api/access_validation.hpp"
#include "api/user_handlers.hpp"
#include "http/async_route.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/async.hpp"
#include "store/waiters.hpp"
#include "util/time.hpp"

namespace api {
namespace {

using store::async::Task;

// The reads of the profile of the session whose id is bound: its user found by a scalar
// subquery, so that they go to the database together with the session lookup itself, one round
// trip for all of them. What they find is used only when the session lookup lets the request in.
constexpr const char* kUserOfSession = "id = (SELECT `user_id` FROM `user_sessions` WHERE `id` = ?)";
constexpr const char* kOwnedBySessionUser = "user_id = (SELECT `user_id` FROM `user_sessions` WHERE `id` = ?)";
// The owner of the API key whose stored token is bound (the key that First would find), and the
// permission row of the owner's role.
constexpr const char* kOwnerOfKey =
    "id = (SELECT `user_id` FROM `user_api_keys` WHERE `token` = ? ORDER BY `id` LIMIT 1)";
constexpr const char* kGrantOfKeyOwner =
    "role_id = (SELECT `role_id` FROM `users` WHERE `id` = (SELECT `user_id` FROM `user_api_keys` WHERE `token` = ? "
    "ORDER BY `id` LIMIT 1)) AND permission_id = ?";

// The profile's three reads: the user (`userWhere`) and what it owns (`ownedWhere`), `arg` bound
// to each.
struct ProfileReads {
  store::async::PendingRows<store::User> user;
  store::async::PendingRows<store::UserApiKey> keys;
  store::async::PendingRows<store::UserSession> sessions;
};

// Sends the profile's reads (behind whatever this thread has started and not yet written);
// nothing when no connection could be had in the statement's time.
Task<std::optional<ProfileReads>> StartProfile(std::string userWhere, std::string ownedWhere, std::string arg) {
  // (Values are named before each co_await: GCC 12 cannot keep brace-initialised temporaries
  // alive across a suspension.)
  std::vector<std::string> columns{"id", "email"};
  store::Args user{arg};
  auto userRead = co_await store::async::StartFirst<store::User>(std::move(userWhere), std::move(user), std::move(columns));
  if (userRead.FailedUnsent()) co_return std::nullopt;
  store::Query ofUser{std::move(ownedWhere), {arg}};
  auto keysRead = co_await store::async::StartFind<store::UserApiKey>(ofUser);
  auto sessionsRead = co_await store::async::StartFind<store::UserSession>(std::move(ofUser));
  co_return ProfileReads{std::move(userRead), std::move(keysRead), std::move(sessionsRead)};
}

// The answer from the profile's reads; 503 when a part could not be read.
Task<http::Response> FinishProfile(std::optional<ProfileReads> started) {
  if (!started) co_return ServiceUnavailable();
  ProfileReads& reads = *started;
  auto found = co_await reads.user.One();
  auto keys = co_await reads.keys.Rows();
  auto sessions = co_await reads.sessions.Rows();
  // A part that could not be read is not an empty part.
  if ((!found && LookupFailed(found.error())) || !keys || !sessions) co_return ServiceUnavailable();
  co_return ProfileResponse(found, *keys, realtime::UserSessionSockets(*sessions));
}

// GET /v1/user/profile signed in with a session: the session lookup and the profile's reads go
// to the database together (the reads find the session's user themselves).
Task<http::Response> ProfileBySession(http::Request& c, std::string token) {
  std::string sessionId = SessionIdForToken(token);
  store::Args byId{sessionId};
  auto sessionRead = co_await store::async::StartFirst<store::UserSession>("id = ?", std::move(byId));
  // No connection in the statement's time: the others would each wait as long again.
  if (sessionRead.FailedUnsent()) co_return ServiceUnavailable();
  auto profile = co_await StartProfile(kUserOfSession, kOwnedBySessionUser, sessionId);
  auto session = co_await sessionRead.One();
  if (!session && LookupFailed(session.error())) co_return ServiceUnavailable();
  if (!SessionAccepts(session, sessionId)) co_return http::Response::Status(401);
  c.locals[kUserIdLocal] = session->UserId;
  co_return co_await FinishProfile(std::move(profile));
}

// The request's client has closed its connection (looked at only when the request has waited,
// as the worker pool's statements do): what is left of the request is not carried on.
bool ClientGone(const http::Request& c, std::chrono::steady_clock::time_point& seen) {
  if (c.clientSocket < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - seen < store::kClientRecheck) return false;
  if (store::SocketPeerGone(c.clientSocket)) return true;
  seen = now;
  return false;
}

// GET /v1/user/profile with an API key: the checks of userApikeyTokenValidation (key, the
// permission of its user's role, the owner's state; read together), the use counted (together
// with the key's other uses of the moment), command 32 and the audit line, then the profile. Three
// round trips in all.
Task<http::Response> ProfileByApiKey(http::Request& c, std::string token) {
  auto seen = std::chrono::steady_clock::now();
  std::string stored = accounts::StoredApiKeyToken(token);
  std::vector<std::string> keyColumns{"id", "user_id", "token", "usage_count"};
  store::Args byToken{stored};
  auto keyRead = co_await store::async::StartFirst<store::UserApiKey>("token = ?", std::move(byToken),
                                                                     std::move(keyColumns));
  if (keyRead.FailedUnsent()) co_return ServiceUnavailable();
  std::vector<std::string> ownerColumns{"id", "role_id", "deactivated"};
  store::Args owned{stored};
  auto ownerRead = co_await store::async::StartFirst<store::User>(kOwnerOfKey, std::move(owned),
                                                                  std::move(ownerColumns));
  store::Args granted{stored, std::string(kApiKeysPermission)};
  auto grantRead = co_await store::async::StartFirst<store::RolePermission>(kGrantOfKeyOwner, std::move(granted));

  auto key = co_await keyRead.One();
  if (!key && LookupFailed(key.error())) co_return ServiceUnavailable();
  if (!key || key->Token != stored) co_return http::Response::Status(401);
  auto owner = co_await ownerRead.One();
  auto grant = co_await grantRead.One();
  // As permissions::CheckPermission: a failed read tells nothing (not refused, the key stays);
  // a user that does not exist, or whose role id is empty, holds nothing.
  if (!owner && LookupFailed(owner.error())) co_return ServiceUnavailable();
  if (!grant && LookupFailed(grant.error())) co_return ServiceUnavailable();
  // The key's row changed between the reads: nothing certain either way.
  if (owner && owner->Id != key->UserId) co_return ServiceUnavailable();
  const bool permitted = owner && !owner->RoleId.empty() && grant &&
                         grant->RoleId == owner->RoleId;
  if (!permitted) {
    // The key is of no further use to its owner, so it goes for good.
    store::Args whereKey{key->Id};
    (void)co_await store::async::Run(store::sql::Delete(store::Def<store::UserApiKey>(), "id = ?"), std::move(whereKey));
    logging::AddSystemLog("User {} has tried to use one of its api keys, but has no longer permission to do so",
                          key->UserId);
    co_return http::Response::Status(401);
  }
  if (owner->Deactivated) co_return http::Response::Status(401);

  // A use is counted only for a client that still waits for the answer.
  if (ClientGone(c, seen)) co_return ServiceUnavailable();
  util::Time now = util::Now();
  // Simultaneous uses of the key are added in one update (see api_key_uses.hpp).
  co_await CountApiKeyUse(key->Id, now);
  c.locals[kUserIdLocal] = key->UserId;
  AnnounceApiKeyUse(*key, now);

  if (ClientGone(c, seen)) co_return ServiceUnavailable();
  std::string userId = key->UserId;
  auto profile = co_await StartProfile("id = ?", "user_id = ?", userId);
  co_return co_await FinishProfile(std::move(profile));
}

// GET /v1/user/profile: as requestAccessValidation decides, by session or by API key; anything
// else takes the usual path (which refuses it).
Task<std::optional<http::Response>> UserProfile(http::Request& c) {
  std::string token = GetXAuhorizationHeader(c);
  // A session header of token length decides alone, as in requestAccessValidation.
  if (token.size() == kTokenLength) co_return co_await ProfileBySession(c, std::move(token));
  token = GetXApiKeyHeader(c);
  if (token.size() == kTokenLength) co_return co_await ProfileByApiKey(c, std::move(token));
  co_return std::nullopt;
}

}  // namespace

void AttachAsyncRoutes(http::Router& app) {
  app.SetAsync("GET", "/v1/user/profile", std::make_shared<const http::AsyncRoute>(http::AsyncRoute{&UserProfile}));
}

}  // namespace api
