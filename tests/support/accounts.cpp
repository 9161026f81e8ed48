/*
 * Inserts roles, users, sessions and API keys straight into a store::Database and signs in over
 * HTTP. The id from MakeRole goes into MakeUser, whose record's Id goes into MakeSession and
 * MakeApiKey. Sessions and keys are stored as digests, so the return value is the caller's one
 * chance to get the plain token. Failures are recorded with EXPECT, which does not stop the test,
 * so the helpers still return something, at worst an empty string.
 */
#include "support/accounts.hpp"

#include <cctype>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace test_support {

namespace {

// bcrypt takes a good part of a second; one hash per password is enough for tests, since any
// hash of a password verifies it.
std::string HashOnce(const std::string& password) {
  static std::mutex mu;
  static std::map<std::string, std::string> hashes;
  // Held while hashing too, so threads asking for the same password wait for one hash instead of
  // each computing it.
  std::lock_guard lock(mu);
  if (auto it = hashes.find(password); it != hashes.end()) return it->second;
  auto hash = util::HashPassword(password);
  EXPECT_TRUE(hash);
  // A failed hash is not remembered; the next call tries again.
  if (!hash) return "";
  return hashes.emplace(password, *hash).first->second;
}

}  // namespace

std::string MakeRole(store::Database& store, const std::vector<std::string>& permissions, const RoleSpec& spec) {
  store::Role role;
  role.Id = util::NewUuidV4();
  role.DisplayName = spec.displayName.empty() ? "Role " + role.Id.substr(0, 8) : spec.displayName;
  if (spec.sortLast) {
    auto max = store.AggregateInt<store::Role>("MAX(sorting_order)");
    // A failed query and the NULL that MAX gives on an empty table both end at 0; a highest order
    // of 7 gives 8.
    role.SortingOrder = max && *max ? **max + 1 : 0;
  }
  EXPECT_TRUE(store.Insert(role));
  for (const auto& p : permissions) EXPECT_TRUE(store.Insert(store::RolePermission{role.Id, p}));
  return role.Id;
}

store::User MakeUser(store::Database& store, const std::string& roleId, const UserSpec& spec) {
  store::User user;
  user.Id = util::NewUuidV4();
  user.RoleId = roleId;
  user.Username = "u" + user.Id.substr(0, 8);
  user.Email = user.Username + "@example.test";
  // The plain password wins when both are given. The returned record carries the hash, so the
  // caller must keep the password for Login.
  user.Password = spec.password.empty() ? spec.passwordHash : HashOnce(spec.password);
  user.Deactivated = spec.deactivated;
  EXPECT_TRUE(store.Insert(user));
  return user;
}

std::string MakeSession(store::Database& store, const std::string& userId, util::Time expiresAt,
                        const SessionSpec& spec) {
  auto token = util::GenerateSession();
  EXPECT_TRUE(token);
  if (!token) return "";
  store::UserSession session;
  session.Id = util::Sha256Hex(*token);
  session.IdForDeletion = util::NewUuidV4();
  session.UserId = userId;
  session.UserAgent = spec.userAgent;
  session.LastUsed = spec.lastUsed;
  session.ExpiresAt = expiresAt;
  EXPECT_TRUE(store.Insert(session));
  return *token;
}

store::UserApiKey MakeApiKey(store::Database& store, const std::string& userId) {
  store::UserApiKey key;
  key.Id = util::NewUuidV4();
  auto token = util::GenerateSession();
  EXPECT_TRUE(token);
  key.UserId = userId;
  key.Name = "script";
  // Stored as the server stores keys (their digest); the caller gets the key itself.
  key.Token = token ? util::Sha256Hex(*token) : "";
  EXPECT_TRUE(store.Insert(key));
  // Must follow the insert, or the row would hold the plain key. The returned record therefore
  // differs from its row.
  key.Token = token ? *token : "";
  return key;
}

HttpResponse Login(std::uint16_t port, const std::string& username, const std::string& password,
                   const Headers& extra) {
  Headers headers = {{"Content-Type", "application/json"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  nlohmann::json body = {{"Username", username}, {"Password", util::Base64Encode(password)}};
  auto r = Fetch(port, "POST", "/v1/user/auth/login", headers, body.dump());
  EXPECT_TRUE(r) << "POST /v1/user/auth/login: " << (r ? "" : r.error().message);
  return r ? *r : HttpResponse{};
}

std::string SessionOf(const HttpResponse& login) {
  EXPECT_EQ(login.status, 200) << login.body;
  // With exceptions off, a body that is not JSON parses to a discarded value, which fails
  // is_object and gives "".
  auto j = nlohmann::json::parse(login.body, nullptr, false);
  return j.is_object() && j.contains("Session") && j["Session"].is_string() ? j["Session"].get<std::string>() : "";
}

std::string FlipFirstLetterCase(std::string token) {
  for (char& ch : token) {
    // The cast matters because isalpha is undefined for negative char values. "12aB" becomes
    // "12AB"; a token without letters comes back unchanged.
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      ch = std::isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch))
                                                         : static_cast<char>(std::toupper(ch));
      break;
    }
  }
  return token;
}

}  // namespace test_support
