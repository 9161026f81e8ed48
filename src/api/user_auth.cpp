#include "api/user_auth.hpp"

#include <nlohmann/json.hpp>

#include "api/access_validation.hpp"
#include "api/login_throttle.hpp"
#include "http/client_address.hpp"
#include "log/log.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/password.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace api {
namespace {

// A cost-10 hash of no account's password. An unknown username is checked against it, so
// that it takes as long as a wrong password and the answer time does not tell names apart.
constexpr std::string_view kTimingDummyHash = "$2b$10$gKWLHdPoSwICQHBuAnGnLu8j3mRd0BCEIsVQvXRuWtXX16hzgyWCa";

// A session row that could not be deleted still lets its token in, so the caller must not
// answer as if it had ended.
bool deleteSession(const std::string& sessionId) {
  auto deleted = store::DB().Delete<store::UserSession>("id = ?", {sessionId});
  if (!deleted) spdlog::error("Failed to delete user session, err: {}", deleted.error().message);
  return deleted.has_value();
}

http::Response tooManyRequests(std::chrono::seconds wait) {
  http::Response r = http::Response::Status(429);
  r.SetHeader("Retry-After", std::to_string(wait.count()));
  return r;
}

void recordFailure(LoginThrottle& throttle, const std::string& account, const std::string& username,
                   const std::string& address) {
  auto outcome = throttle.RecordFailure(account, address, LoginThrottle::Clock::now());
  // The name as typed, quoted and escaped: it is outside input.
  if (outcome.pairBlockedFor.count() > 0) {
    logging::AddSystemLog("Sign-in for user name {:?} from address {} throttled for {} seconds after {} failed attempts",
                          username, address, outcome.pairBlockedFor.count(), outcome.pairFailures);
  }
  if (outcome.addressBlockedFor.count() > 0) {
    logging::AddSystemLog("Sign-in from address {} throttled for {} seconds after {} failed attempts",
                          address, outcome.addressBlockedFor.count(), outcome.addressFailures);
  }
}

}  // namespace

http::Response UserLogin(http::Request& c) {
  UserLoginRequest body;
  if (auto st = http::BodyParserHelper(c, body); !st) return http::Response::Status(400);

  auto password = util::Base64Decode(body.Password);
  if (!password) {
    spdlog::error("Failed to decode base64 password, err: {}", password.error().message);
    return http::Response::Status(400);
  }
  if (!util::IsPasswordLengthValid(*password)) return http::Response::Status(400);

  auto user = store::DB().First<store::User>("username = ?", {body.Username});
  // A lookup that could not run says nothing about the name or the password: nothing is counted.
  if (!user && LookupFailed(user.error())) {
    spdlog::error("Failed to find user, err: {}", user.error().message.substr(0, user.error().message.find(':')));
    return ServiceUnavailable();
  }

  // The throttle is asked before the hash is computed, so a refused try costs no bcrypt.
  const std::string account = user ? "id:" + user->Id : "name:" + NormalizedUserName(body.Username);
  const std::string address = http::ClientAddress(c);
  LoginThrottle& throttle = SignInThrottle();
  if (auto wait = throttle.RetryAfter(account, address, LoginThrottle::Clock::now()); wait.count() > 0) {
    return tooManyRequests(wait);
  }

  bool matched = false;
  if (user) {
    matched = util::CheckPassword(user->Password, *password);
  } else {
    (void)util::CheckPassword(kTimingDummyHash, *password);
  }
  if (!matched) {
    if (user) {
      spdlog::error("Incorrect password");
    } else {
      spdlog::error("User not found");
    }
    recordFailure(throttle, account, body.Username, address);
    return http::Response::Status(400);
  }
  // Only after the password check, so that a wrong password always looks the same.
  if (user->Deactivated) return http::Response::Status(401);
  throttle.RecordSuccess(account, address, LoginThrottle::Clock::now());

  auto token = util::GenerateSession();
  if (!token) return http::Response::Status(500);

  store::UserSession session;
  session.Id = SessionIdForToken(*token);
  session.IdForDeletion = util::NewUuidV4();
  session.UserId = user->Id;
  session.UserAgent = std::string(c.HeaderValue("User-Agent"));
  session.ExpiresAt = util::GetSessionExpiresAtTime();
  // A token whose session was not stored would work nowhere: report the failure instead.
  if (auto st = store::DB().Insert(session); !st) {
    spdlog::error("Failed to create user session, err: {}", st.error().message);
    return http::Response::Status(500);
  }

  logging::AddSystemLog("User {} has logged in", user->Id);
  nlohmann::ordered_json answer = {{"Session", *token}};
  return http::Response::Json(200, util::MarshalJson(answer));
}

http::Response UserLogout(http::Request& c) {
  // Validated by API key, the header is not a session token and the digest matches nothing.
  std::string sessionId = SessionIdForToken(GetXAuhorizationHeader(c));
  if (!deleteSession(sessionId)) return http::Response::Status(500);
  realtime::CloseAllUserSessionConnections(sessionId);
  logging::AddSystemLog("User {} has logged out", ActingUserId(c));
  return http::Response::Status(201);
}

http::Response SignOutSession(http::Request& c) {
  UserSignOutSessionRequest params;
  if (auto st = http::ParamsParserHelper(c, params); !st) return http::Response::Status(400);

  std::string userId = ActingUserId(c);
  // Only the acting user's own sessions can be found by their public handle.
  auto session = store::DB().First<store::UserSession>("id_for_deletion = ? AND user_id = ?",
                                                       {params.IdForDeletion, userId});
  if (session && !session->Id.empty()) {
    if (!deleteSession(session->Id)) return http::Response::Status(500);
    realtime::CloseAllUserSessionConnections(session->Id);
    realtime::UpdateUserSessionsForUser(userId, session->Id);
    logging::AddSystemLog("User {} has logged out one of his account sessions", userId);
  }

  nlohmann::ordered_json answer = {{"status", "ok"}};
  return http::Response::Json(200, util::MarshalJson(answer));
}

}  // namespace api
