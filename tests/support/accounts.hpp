#pragma once
// Records the integration tests make directly in the server's database (roles, users, sessions,
// API keys), and signing in over HTTP as a browser does.
//
//   std::string role = test_support::MakeRole(store, {"user_profile.api_keys"});
//   store::User user = test_support::MakeUser(store, role, {.password = "pass-1"});
//   std::string token = test_support::SessionOf(test_support::Login(port, user.Username, "pass-1"));
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/database.hpp"
#include "support/http_client.hpp"
#include "util/time.hpp"

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The password of "admin" in the .env of ServerProcess::BaseEnv.
inline constexpr const char* kAdminPassword = "admin-password-1";

struct RoleSpec {
  std::string displayName;  // empty: "Role " and the start of the id
  bool sortLast = false;    // placed after every other role instead of at sorting order 0
};

// A role holding `permissions`; returns its id.
std::string MakeRole(store::Database& store, const std::vector<std::string>& permissions, const RoleSpec& spec = {});

struct UserSpec {
  std::string password;      // stored as its bcrypt hash when not empty
  std::string passwordHash;  // stored as is when `password` is empty (may be a dummy)
  bool deactivated = false;
};

// A user named "u" and the start of its id, with "<name>@example.test".
store::User MakeUser(store::Database& store, const std::string& roleId, const UserSpec& spec = {});

struct SessionSpec {
  std::string userAgent;
  util::Time lastUsed;  // zero time when not given
};

// A fresh session token of `userId`, stored by its digest as the login stores it.
std::string MakeSession(store::Database& store, const std::string& userId, util::Time expiresAt,
                        const SessionSpec& spec = {});

// An API key named "script", stored by its digest; the returned record holds the key itself.
store::UserApiKey MakeApiKey(store::Database& store, const std::string& userId);

// POST /v1/user/auth/login with the password base64-encoded; a failed connection is a test
// failure and gives an empty response (status 0).
HttpResponse Login(std::uint16_t port, const std::string& username, const std::string& password,
                   const Headers& extra = {});

// The "Session" of a login answer, expecting status 200; empty when there is none.
std::string SessionOf(const HttpResponse& login);

// The token with the case of its first letter changed (tokens are compared case-sensitively).
std::string FlipFirstLetterCase(std::string token);

}  // namespace test_support
