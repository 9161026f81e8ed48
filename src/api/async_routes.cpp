#include "api/async_routes.hpp"

#include <memory>

#include "api/access_validation.hpp"
#include "api/user_handlers.hpp"
#include "http/async_route.hpp"
#include "realtime/presence.hpp"
#include "store/async.hpp"

namespace api {
namespace {

using store::async::Task;

// GET /v1/user/profile signed in with a session: the session check and the profile's reads.
// Any other way in (an API key, whose check also writes and announces) takes the usual path.
Task<std::optional<http::Response>> UserProfile(http::Request& c) {
  // A session header of token length decides alone, as in requestAccessValidation.
  std::string token = GetXAuhorizationHeader(c);
  if (token.size() != kTokenLength) co_return std::nullopt;

  // (Values are named before each co_await: GCC 12 cannot keep brace-initialised temporaries
  // alive across a suspension.)
  std::string sessionId = SessionIdForToken(token);
  store::Args byId{sessionId};
  auto session = co_await store::async::First<store::UserSession>("id = ?", std::move(byId));
  if (!session && LookupFailed(session.error())) co_return ServiceUnavailable();
  if (!SessionAccepts(session, sessionId)) co_return http::Response::Status(401);
  const std::string userId = session->UserId;
  c.locals[kUserIdLocal] = userId;

  // The three reads are independent: they go to the database together.
  std::vector<std::string> columns{"id", "email"};
  store::Args user{userId};
  auto userRead = co_await store::async::StartFirst<store::User>("id = ?", std::move(user), std::move(columns));
  store::Query ofUser{"user_id = ?", {userId}};
  auto keysRead = co_await store::async::StartFind<store::UserApiKey>(ofUser);
  auto sessionsRead = co_await store::async::StartFind<store::UserSession>(std::move(ofUser));
  auto found = co_await userRead.One();
  auto keys = co_await keysRead.Rows();
  auto sessions = co_await sessionsRead.Rows();
  // A part that could not be read is not an empty part.
  if ((!found && LookupFailed(found.error())) || !keys || !sessions) co_return ServiceUnavailable();
  co_return ProfileResponse(found, *keys, realtime::UserSessionSockets(*sessions));
}

}  // namespace

void AttachAsyncRoutes(http::Router& app) {
  app.SetAsync("GET", "/v1/user/profile", std::make_shared<const http::AsyncRoute>(http::AsyncRoute{&UserProfile}));
}

}  // namespace api
