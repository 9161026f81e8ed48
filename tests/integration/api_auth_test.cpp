// Sign-in, sign-out and the access validation of /v1, against the real binary: sessions are
// stored by digest, API keys are counted, lose their use with the permission, and every refusal
// is a bare 401.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/connection.hpp"
#include "store/database.hpp"
#include "support/accounts.hpp"
#include "support/suite_server.hpp"
#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FlipFirstLetterCase;
using test_support::Headers;
using test_support::HttpResponse;
using test_support::PollFor;

// Sends HTTP requests to the running server and compares the status and body with the stored rows,
// the audit messages and the console output. Tests either sign in over HTTP or insert sessions and
// API keys directly, then use ProbeSession to ask whether a credential is accepted. Audit and
// console lines can trail the response, so expected ones are polled for, and a line that must not
// come is given time to arrive first. Tests that rename a table or add a trigger must undo it
// before their checks can abort, because the database serves the whole suite.
constexpr const char* kApiKeysPermission = "user_profile.api_keys";

// One server and database for the whole suite; each test makes its own users.
class ApiAuth : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  // A role holding `permissions`; returns its id.
  static std::string MakeRole(const std::vector<std::string>& permissions) {
    return test_support::MakeRole(Store(), permissions);
  }

  // Each user gets a new role of its own, so a test can strip that role's permissions without
  // touching any other user.
  static store::User MakeUser(const std::string& password, bool deactivated = false,
                              const std::vector<std::string>& permissions = {}) {
    return test_support::MakeUser(Store(), MakeRole(permissions), {.password = password, .deactivated = deactivated});
  }

  static store::UserApiKey MakeApiKey(const std::string& userId) { return test_support::MakeApiKey(Store(), userId); }

  static HttpResponse Login(const std::string& username, const std::string& password,
                            const Headers& extra = {}) {
    return test_support::Login(Port(), username, password, extra);
  }

  static std::string LoginToken(const store::User& user, const std::string& password) {
    return test_support::SessionOf(Login(user.Username, password));
  }

  // A validated route that changes nothing for an unknown handle.
  static HttpResponse ProbeSession(const Headers& headers) {
    // The random handle matches no session, so 200 means that the credential was accepted and 401
    // that it was not. A probe made with an API key still counts as a use of that key.
    return Call("DELETE", "/v1/user/session/" + util::NewUuidV4(), headers);
  }

  // Gives nullopt once the row is gone, which is how the tests notice that the server deleted a
  // key.
  static std::optional<store::UserApiKey> ReadKey(const std::string& id) {
    auto key = Store().First<store::UserApiKey>("id = ?", {id});
    if (!key) return std::nullopt;
    return *key;
  }
};

TEST_F(ApiAuth, LoginRefusalsAndTheirConsoleLines) {
  const std::string password = "secret-pass-1";
  store::User active = MakeUser(password);
  store::User deactivated = MakeUser(password, true);

  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int status;
    std::string logLine;  // expected on standard error after the request; empty: none checked
  };
  // Takes the password field already encoded, unlike Login, so that a case can also send text that
  // is not Base64.
  auto json = [](const std::string& user, const std::string& b64) {
    return nlohmann::json{{"Username", user}, {"Password", b64}}.dump();
  };
  // The two deactivated cases fix the order of the checks: a wrong password gives the usual 400,
  // and only the right one reveals the deactivation with 401. The last case shows that lower-case
  // JSON keys are accepted.
  const std::vector<Case> cases = {
      {"not base64", "application/json", json(active.Username, "not base64!"), 400,
       "Failed to decode base64 password, err: "},
      {"unknown user", "application/json", json("nobody-here", util::Base64Encode(password)), 400, "User not found"},
      {"wrong password", "application/json", json(active.Username, util::Base64Encode("wrong-pass-1")), 400,
       "Incorrect password"},
      {"deactivated, wrong password", "application/json",
       json(deactivated.Username, util::Base64Encode("wrong-pass-1")), 400, "Incorrect password"},
      {"deactivated, right password", "application/json", json(deactivated.Username, util::Base64Encode(password)),
       401, ""},
      {"65-byte password", "application/json", json(active.Username, util::Base64Encode(std::string(65, 'p'))), 400,
       "Password length not valid"},
      {"username too short", "application/json", json("a", util::Base64Encode(password)), 400,
       "Failed to validate body, err: "},
      {"text/plain body", "text/plain", json(active.Username, util::Base64Encode(password)), 400,
       "Failed to parse body, err: "},
      {"lower-case keys", "application/json",
       nlohmann::json{{"username", active.Username}, {"password", util::Base64Encode(password)}}.dump(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks the end of the console output so far; without it, "Incorrect password" from one case
    // would satisfy the next.
    std::size_t before = server_->Stderr().size();
    auto r = Call("POST", "/v1/user/auth/login", {{"Content-Type", c.contentType}}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      // The body is just the status text, so the reason for a refusal stays on the console.
      EXPECT_EQ(r.body, std::string(c.status == 400 ? "Bad Request" : "Unauthorized"));
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(PollFor([&] { return server_->Stderr().find(c.logLine, before) != std::string::npos; }))
          << server_->Stderr().substr(before);
    }
  }

  // A 5-byte password is refused before the user is looked up at all.
  std::size_t before = server_->Stderr().size();
  // Both the name and the length are wrong here, so whichever console line appears shows which
  // check ran first.
  auto r = Login("nobody-here", "12345");
  EXPECT_EQ(r.status, 400);
  // The length line must have arrived before the absence of "User not found" proves anything.
  ASSERT_TRUE(PollFor([&] { return server_->Stderr().find("Password length not valid", before) != std::string::npos; }));
  EXPECT_EQ(server_->Stderr().find("User not found", before), std::string::npos);
  // Passwords never reach the console.
  EXPECT_EQ(server_->Stderr().find(password), std::string::npos);
}

TEST_F(ApiAuth, LoginStoresOnlyTheDigestAndTheSessionWorksUntilLogout) {
  const std::string password = "secret-pass-2";
  store::User user = MakeUser(password);
  // Taken before the request, so the measured lifetime can exceed seven days by the time the
  // sign-in took; the minute of tolerance below covers that.
  auto started = util::Now();
  auto r = Login(user.Username, password, {{"User-Agent", "agent/1.0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string token = nlohmann::json::parse(r.body).at("Session").get<std::string>();
  // The token has the 8-4-4-4-12 shape of a UUID, 36 characters in all, but draws on all digits
  // and letters in both cases. Case therefore matters when it is compared.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-Za-z]{8}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-"
                                                 "[0-9A-Za-z]{12}")))
      << token;
  EXPECT_TRUE(WaitForAudit("User " + user.Id + " has logged in"));

  auto rows = Store().Find<store::UserSession>({"user_id = ?", {user.Id}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const store::UserSession& s = rows->front();
  // The table holds the SHA-256 of the token in hex, so the token itself cannot be read back from
  // the database.
  EXPECT_EQ(s.Id, util::Sha256Hex(token));
  EXPECT_NE(s.Id, token);
  // A separate handle names the session in the sign-out route, so neither the token nor its digest
  // has to appear in a path.
  EXPECT_EQ(s.IdForDeletion.size(), 36u);
  EXPECT_EQ(s.UserAgent, "agent/1.0");
  // Signing in does not count as a use: the time stays zero on a new session.
  EXPECT_TRUE(util::IsZero(s.LastUsed));
  auto lifetime = s.ExpiresAt - started;
  EXPECT_GE(lifetime, std::chrono::hours(24 * 7) - 1min);
  EXPECT_LE(lifetime, std::chrono::hours(24 * 7) + 1min);

  // Refusals: the digest itself, a token with one letter's case changed, no header at all.
  std::string otherCase = FlipFirstLetterCase(token);
  for (const Headers& h : {Headers{{"X-Authorization", otherCase}}, Headers{{"X-Authorization", s.Id}}, Headers{}}) {
    auto refused = ProbeSession(h);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "Unauthorized");
  }
  // Paths match without regard to case; header names too.
  auto ok = Call("DELETE", "/V1/USER/SESSION/" + util::NewUuidV4() + "/", {{"x-authorization", token}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok"})");

  // Logout answers 201 with "Created", unlike the sign-out of a single session, which answers 200
  // with a JSON status.
  auto out = Call("DELETE", "/v1/user/auth/logout", {{"X-Authorization", token}});
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.body, "Created");
  EXPECT_TRUE(WaitForAudit("User " + user.Id + " has logged out"));
  EXPECT_EQ(*Store().Count<store::UserSession>("user_id = ?", {user.Id}), 0);
  EXPECT_EQ(ProbeSession({{"X-Authorization", token}}).status, 401);
}

TEST_F(ApiAuth, ExpiredSessionIsRefused) {
  store::User user = MakeUser("secret-pass-3");
  // The session is inserted by hand because a sign-in would give it seven days. Its token is well
  // formed and its digest is stored, so the expiry time is the only reason left for a refusal.
  std::string token = *util::GenerateSession();
  store::UserSession s;
  s.Id = util::Sha256Hex(token);
  s.IdForDeletion = util::NewUuidV4();
  s.UserId = user.Id;
  s.ExpiresAt = util::Now() - 1min;
  ASSERT_TRUE(Store().Insert(s));
  EXPECT_EQ(ProbeSession({{"X-Authorization", token}}).status, 401);
}

TEST_F(ApiAuth, SessionHeaderOfTokenLengthDecidesBeforeTheApiKey) {
  store::User user = MakeUser("secret-pass-4", false, {kApiKeysPermission});
  store::UserApiKey key = MakeApiKey(user.Id);
  // Well formed but never stored, so it belongs to no session.
  std::string unknown36 = *util::GenerateSession();

  // A session header of 36 characters settles the matter: the token is unknown, and the valid key
  // beside it is not tried.
  EXPECT_EQ(ProbeSession({{"X-Authorization", unknown36}, {"X-Api-Key", key.Token}}).status, 401);
  // Cut to 35 characters, the header no longer passes for a session token, and the request is let
  // in by the key.
  EXPECT_EQ(ProbeSession({{"X-Authorization", unknown36.substr(1)}, {"X-Api-Key", key.Token}}).status, 200);
  EXPECT_EQ(ProbeSession({{"X-Api-Key", key.Token.substr(1)}}).status, 401);
  // Only the request that went the key's way was counted.
  EXPECT_EQ(ReadKey(key.Id).value_or(store::UserApiKey{}).UsageCount, 1u);
}

TEST_F(ApiAuth, ApiKeyRequestsAreCountedAndAudited) {
  store::User user = MakeUser("secret-pass-5", false, {kApiKeysPermission});
  store::UserApiKey key = MakeApiKey(user.Id);
  auto started = util::Now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 200);
  auto stored = ReadKey(key.Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UsageCount, 3u);
  // One second of slack allows for a stored time that lies slightly before the start taken here.
  EXPECT_GE(stored->LastUsed, started - 1s);
  // Each use writes its own audit line, so three requests must give three matches, not one
  // summary.
  ASSERT_TRUE(PollFor([&] { return AuditCount("User " + user.Id + " has used one of its api keys") == 3; }));

  // A token that differs only in letter case is another key.
  std::string otherCase = FlipFirstLetterCase(key.Token);
  // Guards against a key lookup that ignores case; the count of 3 checked next shows that the real
  // key was not charged for this request.
  EXPECT_EQ(ProbeSession({{"X-Api-Key", otherCase}}).status, 401);
  EXPECT_EQ(ReadKey(key.Id).value_or(store::UserApiKey{}).UsageCount, 3u);

  // Logout by key: nothing to delete, still answered and audited.
  auto out = Call("DELETE", "/v1/user/auth/logout", {{"X-Api-Key", key.Token}});
  EXPECT_EQ(out.status, 201);
  EXPECT_TRUE(WaitForAudit("User " + user.Id + " has logged out"));
}

// Uses of one key at the same moment are each counted, but by at most two updates of its row at
// a time: while another connection holds the row, the profile requests that arrive wait behind
// two updates (not one each), a second key is not held up, and once the row is let go every
// request is answered and counted, the count in each answer including its own use.
TEST_F(ApiAuth, SimultaneousUsesOfAKeyAreAddedTogether) {
  store::User user = MakeUser("secret-pass-10", false, {kApiKeysPermission});
  store::UserApiKey key = MakeApiKey(user.Id);
  store::UserApiKey other = MakeApiKey(user.Id);
  auto started = util::Now();
  auto locker = store::Connection::Open(db_->Settings());
  ASSERT_TRUE(locker);
  ASSERT_TRUE((*locker)->ExecuteDirect("START TRANSACTION"));
  ASSERT_TRUE((*locker)->Execute("SELECT `id` FROM `user_api_keys` WHERE id = ? FOR UPDATE", {key.Id}));

  constexpr int kRequests = 12;
  std::atomic<int> answered{0};
  std::atomic<int> countedOwnUse{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      auto r = Call("GET", "/v1/user/profile", {{"X-Api-Key", key.Token}});
      if (r.status != 200) return;
      ++answered;
      const auto profile = nlohmann::json::parse(r.body);
      for (const auto& k : profile.at("ApiKeys")) {
        if (k.at("Id") == key.Id && k.at("UsageCount").get<int>() >= 1) ++countedOwnUse;
      }
    });
  }
  EXPECT_EQ(Call("GET", "/v1/user/profile", {{"X-Api-Key", other.Token}}).status, 200);

  auto updatesWaiting = [&] {
    auto r = (*locker)->Execute(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE ?",
        {std::string("UPDATE `user_api_keys`%")});
    return r && !r->rows.empty() ? std::stoi(std::get<std::string>(r->rows[0][0])) : -1;
  };
  // (No assertion may leave before the clients are joined.)
  EXPECT_TRUE(PollFor([&] { return updatesWaiting() >= 2; }));
  std::this_thread::sleep_for(500ms);  // the other requests arrive and wait
  EXPECT_EQ(updatesWaiting(), 2);
  EXPECT_EQ(answered.load(), 0);

  EXPECT_TRUE((*locker)->ExecuteDirect("COMMIT"));
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_EQ(countedOwnUse.load(), kRequests);
  auto stored = ReadKey(key.Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UsageCount, std::uint64_t{kRequests});
  EXPECT_GE(stored->LastUsed, started - 1s);
  EXPECT_EQ(ReadKey(other.Id).value_or(store::UserApiKey{}).UsageCount, 1u);
  ASSERT_TRUE(PollFor([&] { return AuditCount("User " + user.Id + " has used one of its api keys") == kRequests + 1; }));
}

TEST_F(ApiAuth, KeyOfOwnerWithoutThePermissionIsDeleted) {
  store::User user = MakeUser("secret-pass-6", false, {kApiKeysPermission});
  store::UserApiKey key = MakeApiKey(user.Id);
  // Proves that the key works first, so the later refusal can only come from the lost permission.
  ASSERT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 200);

  // Removes the permission rows but keeps the role and the user, so the owner still exists and is
  // active.
  ASSERT_TRUE(Store().Delete<store::RolePermission>("role_id = ?", {user.RoleId}));
  const std::string audit = "User " + user.Id + " has tried to use one of its api keys, but has no longer permission";
  EXPECT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 401);
  // Read without polling: the key has to be gone by the time the 401 is received.
  EXPECT_FALSE(ReadKey(key.Id));
  EXPECT_TRUE(WaitForAudit(audit));

  // The key no longer exists, so this is an ordinary unknown key. It is refused without the
  // lost-permission audit line.
  EXPECT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 401);
  // Gives a wrong second audit line time to arrive; counting at once could miss it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(AuditCount(audit), 1u);
}

// A read that fails says nothing about the owner's permission: the request is not refused but
// answered 503 (try again), the key stays and no audit line claims a lost permission. Each table
// is made unreadable in turn.
TEST_F(ApiAuth, KeyIsKeptWhenTheOwnersPermissionCannotBeRead) {
  const std::string lostAudit = "has tried to use one of its api keys, but has no longer permission";
  for (const std::string table : {"role_permissions", "users"}) {
    SCOPED_TRACE(table);
    store::User user = MakeUser("secret-pass-9", false, {kApiKeysPermission});
    store::UserApiKey key = MakeApiKey(user.Id);
    ASSERT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 200);

    ASSERT_TRUE(Store().Run("RENAME TABLE `" + table + "` TO `" + table + "_away`", {}));
    EXPECT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 503);
    ASSERT_TRUE(Store().Run("RENAME TABLE `" + table + "_away` TO `" + table + "`", {}));

    EXPECT_TRUE(ReadKey(key.Id)) << "the key was deleted";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(AuditCount("User " + user.Id + " " + lostAudit), 0u);
    // Readable again, the key works as before.
    EXPECT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 200);
  }
}

TEST_F(ApiAuth, KeyOfDeactivatedOwnerIsRefusedButKept) {
  store::User user = MakeUser("secret-pass-7", true, {kApiKeysPermission});
  store::UserApiKey key = MakeApiKey(user.Id);
  // The owner's role does hold the permission, so the deactivation alone causes the refusal.
  EXPECT_EQ(ProbeSession({{"X-Api-Key", key.Token}}).status, 401);
  auto stored = ReadKey(key.Id);
  ASSERT_TRUE(stored);
  // The refusal comes before the counting: a rejected request is not recorded as a use.
  EXPECT_EQ(stored->UsageCount, 0u);
}

// A session row that cannot be deleted (a trigger refuses it) still lets its token in, so
// neither logout nor sign-out may answer as if it had ended; once deletable, both work.
TEST_F(ApiAuth, SessionThatCannotBeDeletedIsNotReportedAsEnded) {
  const std::string password = "secret-pass-10";
  store::User user = MakeUser(password);
  std::string current = LoginToken(user, password);
  std::string second = LoginToken(user, password);
  // The client only knows the token; the row found by its digest supplies the handle that the
  // sign-out path needs.
  auto handle = Store().First<store::UserSession>("id = ?", {util::Sha256Hex(second)});
  ASSERT_TRUE(handle);

  // Blocks the deletion of any session in the database, so the trigger is dropped right after the
  // two requests and their answers are judged afterwards.
  ASSERT_TRUE(Store().Run("CREATE TRIGGER keep_sessions BEFORE DELETE ON user_sessions FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'session deletes refused'",
                          {}));
  auto signedOut = Call("DELETE", "/v1/user/session/" + handle->IdForDeletion, {{"X-Authorization", current}});
  auto loggedOut = Call("DELETE", "/v1/user/auth/logout", {{"X-Authorization", current}});
  ASSERT_TRUE(Store().Run("DROP TRIGGER keep_sessions", {}));

  EXPECT_EQ(signedOut.status, 500);
  EXPECT_EQ(loggedOut.status, 500);
  // The session whose sign-out failed is still valid, which is why the answer had to be 500.
  EXPECT_EQ(ProbeSession({{"X-Authorization", second}}).status, 200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(AuditCount("User " + user.Id + " has logged out"), 0u);

  // The same two requests again, now without the trigger. The sign-out comes first because it
  // needs the current session, which the logout then ends.
  EXPECT_EQ(Call("DELETE", "/v1/user/session/" + handle->IdForDeletion, {{"X-Authorization", current}}).status, 200);
  EXPECT_EQ(ProbeSession({{"X-Authorization", second}}).status, 401);
  EXPECT_EQ(Call("DELETE", "/v1/user/auth/logout", {{"X-Authorization", current}}).status, 201);
  EXPECT_EQ(ProbeSession({{"X-Authorization", current}}).status, 401);
}

TEST_F(ApiAuth, SignOutSessionEndsOnlyOwnSessions) {
  const std::string password = "secret-pass-8";
  store::User user = MakeUser(password);
  store::User other = MakeUser(password);
  std::string current = LoginToken(user, password);
  std::string second = LoginToken(user, password);
  std::string othersToken = LoginToken(other, password);
  ASSERT_FALSE(current.empty());

  // Returns an empty string when the token has no session; the check on secondHandle below keeps
  // such a path from being requested.
  auto handleOf = [](const std::string& token) {
    auto s = Store().First<store::UserSession>("id = ?", {util::Sha256Hex(token)});
    return s ? s->IdForDeletion : std::string();
  };
  std::string secondHandle = handleOf(second);
  std::string othersHandle = handleOf(othersToken);
  ASSERT_FALSE(secondHandle.empty());

  // Another user's handle and an unknown one change nothing, with the same answer.
  for (const std::string& handle : {othersHandle, util::NewUuidV4()}) {
    auto r = Call("DELETE", "/v1/user/session/" + handle, {{"X-Authorization", current}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }
  // The other user's session survives, and the caller still has both of its own.
  EXPECT_EQ(*Store().Count<store::UserSession>("user_id = ?", {other.Id}), 1);
  EXPECT_EQ(*Store().Count<store::UserSession>("user_id = ?", {user.Id}), 2);

  auto r = Call("DELETE", "/v1/user/session/" + secondHandle, {{"X-Authorization", current}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_TRUE(WaitForAudit("User " + user.Id + " has logged out one of his account sessions"));
  // Exactly one session ended: the one named by its handle. The caller's current session and the
  // other user's remain usable.
  EXPECT_EQ(ProbeSession({{"X-Authorization", second}}).status, 401);
  EXPECT_EQ(ProbeSession({{"X-Authorization", current}}).status, 200);
  EXPECT_EQ(ProbeSession({{"X-Authorization", othersToken}}).status, 200);
}

}  // namespace
