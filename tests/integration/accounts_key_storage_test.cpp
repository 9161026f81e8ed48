// API keys are stored as their SHA-256 and shown once: the tab that asked for a key gets it,
// everything else (the table, the profile, other tabs, usage messages, audit lines) sees only
// the digest or the mask. Keys that earlier versions stored in the clear are converted at start.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "util/token.hpp"

namespace account_tests {
namespace {

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string ToUpper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The same 36 characters with the letter case of every letter swapped.
std::string SwapCase(std::string s) {
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return s;
}

class AccountsKeyStorage : public AccountServer {};

TEST_F(AccountsKeyStorage, KeyIsShownOnlyToTheAskingTabAndStoredAsItsDigest) {
  SignedIn owner = SignInNewUser({"user_profile.api_keys"});
  const std::string secondSession = Login(owner.user.Username, kUserPassword);
  auto asking = Open(owner.token, "/user-profile");
  auto sameSession = Open(owner.token, "/user-profile");
  auto otherSession = Open(secondSession, "/user-profile");
  auto elsewhere = Open(owner.token, "/users");

  asking->Command(19, {{"Name", "deploy"}});
  auto created = asking->WaitFor(30);
  ASSERT_TRUE(created);
  const json& body = (*created)["Body"];
  const std::string token = body["Token"];
  const std::string keyId = body["Id"];
  ASSERT_EQ(token.size(), 36u);
  EXPECT_NE(token, store::kApiKeyTokenMask);

  // The owner's other profile tabs, of the same session or another, learn of the key masked.
  for (Tab* tab : {sameSession.get(), otherSession.get()}) {
    auto told = tab->WaitFor(30);
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["Body"]["Id"], keyId);
    EXPECT_EQ((*told)["Body"]["Name"], "deploy");
    EXPECT_EQ((*told)["Body"]["Token"], store::kApiKeyTokenMask);
  }
  EXPECT_TRUE(elsewhere->Received(30).empty());
  EXPECT_EQ(asking->Received(30).size(), 0u);  // the asking tab hears of it once

  // The table holds the digest only: lower-case hex, nothing of the key itself.
  auto row = Store().First<store::UserApiKey>("id = ?", {keyId});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Token, util::Sha256Hex(token));
  EXPECT_EQ(row->Token.size(), 64u);
  EXPECT_EQ(Store().Count<store::UserApiKey>("token = ?", {token}).value_or(-1), 0);

  // The key works; the profile shows it masked over both ways in (API key and session).
  auto viaKey = CallJson("GET", "/v1/user/profile", {{"X-Api-Key", token}});
  auto viaSession = CallJson("GET", "/v1/user/profile", Auth(owner.token));
  for (const json& profile : {viaKey, viaSession}) {
    ASSERT_EQ(profile["ApiKeys"].size(), 1u) << profile.dump();
    EXPECT_EQ(profile["ApiKeys"][0]["Id"], keyId);
    EXPECT_EQ(profile["ApiKeys"][0]["Token"], store::kApiKeyTokenMask);
    EXPECT_FALSE(Contains(profile.dump(), token));
    EXPECT_FALSE(Contains(profile.dump(), row->Token));
  }
  auto used = asking->WaitFor(32);
  ASSERT_TRUE(used);
  EXPECT_FALSE((*used)["Body"].contains("Token"));

  // Near misses and the stored forms are all refused and counted nowhere.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"other letter case", SwapCase(token)},
      {"upper case", ToUpper(token)},
      // (Whitespace around a header value is not part of it in HTTP, so "token " is the token;
      // a space inside the 36 characters is what a padding collation would have let through.)
      {"trailing space in place of the last character", token.substr(0, 35) + " "},
      {"trailing space after 35 characters", token.substr(1) + " "},
      {"the stored digest", row->Token},
      {"the upper-case digest", ToUpper(row->Token)},
      {"the mask", std::string(store::kApiKeyTokenMask)},
  };
  for (const auto& [what, value] : refused) {
    if (value == token) continue;  // a key without letters cannot change case
    EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", value}}).status, 401) << what;
  }
  EXPECT_EQ(Store().First<store::UserApiKey>("id = ?", {keyId})->UsageCount, 1u);

  // Audit lines name the user, never the key or its digest.
  ASSERT_TRUE(WaitForAudit("User " + owner.user.Id + " has used one of its api keys"));
  EXPECT_EQ(AuditCount(token), 0u);
  EXPECT_EQ(AuditCount(row->Token), 0u);
  EXPECT_FALSE(Contains(Stderr(), token));
}

// A database of an earlier version: the key table with the server's default collation and a key
// stored in the clear, written before the server first starts.
constexpr const char* kPlainToken = "Plain0Key-Of-An-Old-Vers-ion12345678";
constexpr const char* kHashedToken = "HashedKey-Made-Afte-rthe-Change0000X";

class AccountsKeyConversion : public AccountServer {
 protected:
  static void SetUpTestSuite() {
    SuiteServer::StartServer({.prepare = [](test_support::ServerProcess&) {
      auto old = store::Database::Open(db_->Settings());
      ASSERT_TRUE(old) << old.error().message;
      auto& db = **old;
      ASSERT_TRUE(db.Run("CREATE TABLE `user_api_keys` (`id` varchar(191) NOT NULL, `token` longtext, "
                         "`user_id` longtext, `name` longtext, `usage_count` bigint unsigned, "
                         "`created_at` datetime(3) NULL, `last_used` datetime(3) NULL, PRIMARY KEY (`id`)) "
                         "DEFAULT CHARSET=utf8mb4",
                         {}));
      const std::string digest = util::Sha256Hex(kHashedToken);
      for (const auto& [id, token] : {std::pair<std::string, std::string>{"old-key", kPlainToken},
                                      {"new-key", digest},
                                      {"odd-key", "not a token"}}) {
        ASSERT_TRUE(db.Run("INSERT INTO `user_api_keys` (`id`, `token`, `user_id`, `name`, `usage_count`) "
                           "VALUES (?, ?, 'nobody', ?, 2)",
                           {id, token, id}));
      }
    }});
  }

  static std::string TokenOf(const std::string& id) {
    auto key = Store().First<store::UserApiKey>("id = ?", {id});
    return key ? key->Token : "(missing)";
  }
};

TEST_F(AccountsKeyConversion, PlainKeysAreHashedAtStartAndStillWork) {
  // Converted by the server's own SHA2(): the same digest as ours.
  EXPECT_EQ(TokenOf("old-key"), util::Sha256Hex(kPlainToken));
  EXPECT_EQ(TokenOf("new-key"), util::Sha256Hex(kHashedToken));
  EXPECT_EQ(TokenOf("odd-key"), "not a token");

  // Each key now belongs to a user who may use keys.
  SignedIn owner = SignInNewUser({"user_profile.api_keys"});
  ASSERT_TRUE(Store().Update<store::UserApiKey>("user_id = ?", {std::string("nobody")}, {{"user_id", owner.user.Id}}));
  auto profile = Open(owner.token, "/user-profile");
  for (const char* token : {kPlainToken, kHashedToken}) {
    EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", token}}).status, 200) << token;
  }
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", SwapCase(kPlainToken)}}).status, 401);
  EXPECT_EQ(Store().First<store::UserApiKey>("id = ?", {std::string("old-key")})->UsageCount, 3u);
  auto shown = CallJson("GET", "/v1/user/profile", Auth(owner.token));
  ASSERT_EQ(shown["ApiKeys"].size(), 3u);
  for (const auto& key : shown["ApiKeys"]) EXPECT_EQ(key["Token"], store::kApiKeyTokenMask);

  // Running again (as every start does) changes nothing.
  ASSERT_TRUE(store::Migrate(Store()));
  EXPECT_EQ(TokenOf("old-key"), util::Sha256Hex(kPlainToken));
  EXPECT_EQ(TokenOf("new-key"), util::Sha256Hex(kHashedToken));
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", kPlainToken}}).status, 200);
}

}  // namespace
}  // namespace account_tests
