// User administration and the own profile over /ws against the real server: deletion,
// deactivation and password changes end the user's tabs with 4002, refusals store nothing,
// and every message reaches exactly its audience.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts_roles_users_fixture.hpp"
#include "store/database.hpp"
#include "util/base64.hpp"
#include "util/password.hpp"
#include "util/uuid.hpp"

namespace accounts_test {
namespace {

using util::Base64Encode;

// Drives the user commands through real browser tabs and checks each result in up to three places:
// the messages the tabs receive, the rows in the database, and the audit and console output. Each
// test first inserts its users and roles directly, opens tabs (each one a fresh sign-in), and
// calls Settle so that messages from the set-up cannot be mistaken for results. Only then does it
// send the command under test. Server, database and logs are shared by the suite, so audit
// searches are tied to the ids or names of the test's own users. Commands and announcements are
// numbered separately: a tab sends 13 to delete a user, and the topics hear 27.
class AccountsUsers : public AccountsServer {
 protected:
  // Reads the row afresh, so a test compares what is stored now and not the copy MakeUser returned
  // before the command.
  static std::optional<store::User> ReadUser(const std::string& id) {
    auto u = Store().First<store::User>("id = ?", {id});
    if (!u) return std::nullopt;
    return *u;
  }
  // A failed count becomes -1, which matches none of the expected numbers, so a broken query
  // cannot pass for "no sessions left".
  static std::int64_t SessionsOf(const std::string& userId) {
    auto n = Store().Count<store::UserSession>("user_id = ?", {userId});
    return n ? *n : -1;
  }
};

TEST_F(AccountsUsers, DeleteReleasesTheScannerClosesTheUsersTabsAndTellsBothTopics) {
  store::User victim = MakeUser("victim-pass", MakeRole({}));
  std::string scannerId = util::NewUuidV4();
  // The scanner starts out in use by the victim; deleting the user has to clear that reference and
  // keep the row.
  ASSERT_TRUE(Store().Insert(store::Scanner{scannerId, "s", "Scanner 1", victim.Id, "agent", {}, {}}));

  Tab victimA = Open("victim tab 1", victim.Username, "victim-pass", "/users");
  // This tab subscribes to nothing, so its closing shows that tabs are ended by their user and not
  // by topic.
  Tab victimB = Open("victim tab 2", victim.Username, "victim-pass", "");
  Tab sender = OpenAdmin("sender", "/users");
  Tab roles = OpenAdmin("roles page", "/admin-area/roles");
  Tab profile = OpenAdmin("profile page", "/user-profile");
  Settle({&victimA, &victimB, &sender, &roles, &profile});
  // Each Open signs in on its own, hence two sessions. The baseline gives the later count of 0 its
  // meaning.
  ASSERT_EQ(SessionsOf(victim.Id), 2);

  sender.Send(13, {{"UserId", victim.Id}});
  EXPECT_EQ(victimA.WaitForClose(), 4002);
  EXPECT_EQ(victimB.WaitForClose(), 4002);
  json expected = {{"UserId", victim.Id}, {"ScannerId", scannerId}};
  auto toUsers = sender.Next(27);
  ASSERT_TRUE(toUsers);
  EXPECT_EQ(*toUsers, expected);
  auto toRoles = roles.Next(27);
  ASSERT_TRUE(toRoles);
  EXPECT_EQ(*toRoles, expected);
  // Same admin account as the sender, but on a topic that is not told: the audience of 27 depends
  // on the subscription, not on the account.
  EXPECT_TRUE(profile.Quiet(27));

  EXPECT_FALSE(ReadUser(victim.Id));
  EXPECT_EQ(SessionsOf(victim.Id), 0);
  auto scanner = Store().First<store::Scanner>("id = ?", {scannerId});
  ASSERT_TRUE(scanner);
  // An empty string, not a missing row, marks a scanner that nobody uses.
  EXPECT_EQ(scanner->UsedByUserId, "");
  EXPECT_TRUE(WaitForAudit("User " + Admin().Id + " has deleted the user " + victim.Id));

  // Without a scanner in use, 27 names none.
  store::User other = MakeUser("other-pass", "");
  // This user never signed in and has no role, so deletion must also work with no tab to close and
  // no session to remove.
  sender.Send(13, {{"UserId", other.Id}});
  auto second = sender.Next(27);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, json({{"UserId", other.Id}, {"ScannerId", ""}}));
}

TEST_F(AccountsUsers, DeactivationClosesTabsOnlyWhenDeactivatingAndTellsTheUsersTopic) {
  store::User target = MakeUser("target-pass", MakeRole({}));
  Tab targetA = Open("target tab 1", target.Username, "target-pass", "/users");
  // The second tab sits on another topic, yet it has to close as well.
  Tab targetB = Open("target tab 2", target.Username, "target-pass", "/user-profile");
  Tab sender = OpenAdmin("sender", "/users");
  Tab roles = OpenAdmin("roles page", "/admin-area/roles");
  Settle({&targetA, &targetB, &sender, &roles});

  sender.Send(14, {{"UserId", target.Id}, {"Deactivation", true}});
  EXPECT_EQ(targetA.WaitForClose(), 4002);
  EXPECT_EQ(targetB.WaitForClose(), 4002);
  auto heard = sender.Next(28);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, json({{"UserId", target.Id}, {"Deactivated", true}}));
  // Unlike the deletion message 27, the deactivation message 28 does not go to the roles page.
  EXPECT_TRUE(roles.Quiet(28));
  EXPECT_TRUE(ReadUser(target.Id)->Deactivated);
  EXPECT_EQ(SessionsOf(target.Id), 0);
  // The password is right here; 401 is the answer for a deactivated account, while a wrong
  // password gets 400.
  EXPECT_EQ(Login(target.Username, "target-pass").status, 401);
  EXPECT_TRUE(WaitForAudit("has changed the deactivation status of user " + target.Id + " to true"));

  // Reactivation writes false and closes nothing.
  sender.Send(14, {{"UserId", target.Id}, {"Deactivation", false}});
  heard = sender.Next(28);
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["Deactivated"], false);
  EXPECT_FALSE(ReadUser(target.Id)->Deactivated);
  // The old sessions were removed on deactivation, so the user needs a new sign-in. That it
  // succeeds also shows that the account is usable again.
  Tab back = Open("target again", target.Username, "target-pass", "/users");
  Settle({&back, &sender});
  // Sends false for a user who is already active: the change is still announced, and the open tab
  // must survive it.
  sender.Send(14, {{"UserId", target.Id}, {"Deactivation", false}});
  ASSERT_TRUE(back.Next(28));
  // Checked after 28 has arrived, so the command has already been carried out when the tab is
  // found open.
  EXPECT_FALSE(back.ended);
}

// A change the database refuses is not announced: no tab is closed, no role sent, no audit line.
TEST_F(AccountsUsers, RoleChangeAndDeactivationThatCannotBeStoredChangeNothing) {
  std::string newRole = MakeRole({"consoles.view"});
  const std::string oldRole = MakeRole({});
  store::User target = MakeUser("target-pass", oldRole);
  Tab targetTab = Open("target tab", target.Username, "target-pass", "/users");
  Tab sender = OpenAdmin("sender", "/users");
  Settle({&targetTab, &sender});

  // The trigger makes the database reject an UPDATE that alters the role or the deactivation flag.
  // Updates of other user columns still pass, so nothing else the server writes to this table is
  // disturbed.
  ASSERT_TRUE(Store().Run("CREATE TRIGGER refuse_user_change BEFORE UPDATE ON users FOR EACH ROW "
                          "IF NEW.role_id <> OLD.role_id OR NEW.deactivated <> OLD.deactivated THEN "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'user changes refused'; END IF",
                          {}));
  // Searching from this offset ignores error lines that were printed before the two commands.
  const std::size_t offset = Stderr().size();
  sender.Send(11, {{"UserId", target.Id}, {"RoleId", newRole}});
  sender.Send(14, {{"UserId", target.Id}, {"Deactivation", true}});
  // Both error lines must appear before the trigger is dropped; otherwise a command handled late
  // would find the table writable and succeed. The outcome is kept and checked below, so a timeout
  // does not leave the trigger behind in the shared database.
  const bool logged = PollFor([&] {
    return Stderr().find("Failed to update user role, err: ", offset) != std::string::npos &&
           Stderr().find("Failed to update user deactivation, err: ", offset) != std::string::npos;
  });
  ASSERT_TRUE(Store().Run("DROP TRIGGER refuse_user_change", {}));

  EXPECT_TRUE(logged);
  // 23 would carry the new role to the user's own tab; the sender's tab on /users would hear 23
  // and 28.
  EXPECT_TRUE(targetTab.Quiet(23));
  EXPECT_TRUE(sender.Quiet(23));
  EXPECT_TRUE(sender.Quiet(28));
  EXPECT_FALSE(targetTab.ended);
  EXPECT_EQ(ReadUser(target.Id)->RoleId, oldRole);
  EXPECT_FALSE(ReadUser(target.Id)->Deactivated);
  // The one session is the target's own sign-in from Open; a deactivation that went through would
  // have removed it.
  EXPECT_EQ(SessionsOf(target.Id), 1);
  EXPECT_EQ(AuditCount("has assigned the role " + newRole), 0u);
  EXPECT_EQ(AuditCount("has changed the deactivation status of user " + target.Id), 0u);
}

TEST_F(AccountsUsers, PasswordChangeEndsEveryTabAndRefusalsStoreNothing) {
  store::User user = MakeUser("old-password", MakeRole({}));
  Tab own = Open("own tab", user.Username, "old-password", "/user-profile");
  Tab second = Open("second session", user.Username, "old-password", "/users");
  Tab bystander = OpenAdmin("bystander", "/users");
  Settle({&own, &second, &bystander});
  // Taken from the database before the attempts, so that the comparison below shows whether any
  // refused change rewrote the hash.
  const std::string storedHash = ReadUser(user.Id)->Password;

  struct Refusal {
    const char* what;
    json changes;
  };
  // Each entry breaks one check and leaves the other field valid. "old-p" has 5 bytes, the 73-byte
  // password is one byte over the limit of 72, and "***" fails to decode at its first byte.
  const Refusal refusals[] = {
      {"wrong old password", {{"oldPassword", Base64Encode("not-the-password")}, {"newPassword", Base64Encode("x-new-pass")}}},
      {"old password too short", {{"oldPassword", Base64Encode("old-p")}, {"newPassword", Base64Encode("x-new-pass")}}},
      {"new password over 72 bytes", {{"oldPassword", Base64Encode("old-password")}, {"newPassword", Base64Encode(std::string(73, 'p'))}}},
      {"old password not Base64", {{"oldPassword", "***"}, {"newPassword", Base64Encode("x-new-pass")}}},
  };
  for (const auto& r : refusals) {
    json changes = r.changes;
    // A valid new address rides along with each bad password, so storing the address alone would
    // show up in the Email check after the loop.
    changes["email"] = "changed-" + user.Email;  // stored only if the whole change goes through
    own.Send(6, {{"changes", changes}});
    auto answer = own.Next(18);
    ASSERT_TRUE(answer) << r.what;
    // All four causes give the same Result 2, so the client cannot tell them apart; the console
    // lines checked below can.
    EXPECT_EQ(*answer, json({{"Result", 2}, {"UserId", user.Id}})) << r.what;
  }
  // The second tab belongs to the same user and still hears nothing: a refusal goes to the asking
  // tab alone.
  EXPECT_TRUE(second.Quiet(18));
  EXPECT_TRUE(bystander.Quiet(18));
  EXPECT_EQ(ReadUser(user.Id)->Password, storedHash);
  EXPECT_EQ(ReadUser(user.Id)->Email, user.Email);
  EXPECT_EQ(SessionsOf(user.Id), 2);
  EXPECT_NE(Stderr().find("Incorrect password"), std::string::npos);
  EXPECT_NE(Stderr().find("Failed to generate hash password password longer than 72 bytes"), std::string::npos);
  EXPECT_NE(Stderr().find("Error decoding old or new password illegal base64 data at input byte 0 "),
            std::string::npos);
  // Has to run before the successful change below, which writes exactly this audit line.
  EXPECT_EQ(AuditCount(user.Id + " has changed his password"), 0u);

  own.Send(6, {{"changes", {{"oldPassword", Base64Encode("old-password")}, {"newPassword", Base64Encode("new-password")}}}});
  // The tab that asked for the change is closed too, so the user has to sign in again everywhere.
  EXPECT_EQ(own.WaitForClose(), 4002);
  EXPECT_EQ(second.WaitForClose(), 4002);
  // A password change sends no 18 to other users, and their tabs stay open.
  EXPECT_TRUE(bystander.Quiet(18));
  EXPECT_FALSE(bystander.ended);
  EXPECT_EQ(SessionsOf(user.Id), 0);
  EXPECT_TRUE(util::CheckPassword(ReadUser(user.Id)->Password, "new-password"));
  EXPECT_EQ(Login(user.Username, "new-password").status, 200);
  EXPECT_TRUE(WaitForAudit(user.Id + " has changed his password"));
  // Neither the plain password nor the Base64 form that travelled in the command may show up on
  // the console.
  EXPECT_EQ(Stderr().find("new-password"), std::string::npos);
  EXPECT_EQ(Stderr().find(Base64Encode("new-password")), std::string::npos);
}

TEST_F(AccountsUsers, ProfileChangeChecksBeforeWritingAndTellsEveryClient) {
  store::User user = MakeUser("profile-pass", MakeRole({}));
  store::User taken = MakeUser("taken-pass", "");
  Tab own = Open("own tab", user.Username, "profile-pass", "/user-profile");
  // An admin tab on a session of its own without any topic. An 18 that reaches it therefore comes
  // from a broadcast to all clients and not from a subscription.
  Tab sameSessionElsewhere = OpenAdmin("admin, no topic", "");
  Settle({&own, &sameSessionElsewhere});

  // A taken address refuses the whole change, also the valid new name.
  own.Send(6, {{"changes", {{"username", "freshname"}, {"email", taken.Email}}}});
  auto refused = own.Next(18);
  ASSERT_TRUE(refused);
  // Result names the reason: 1 for a taken address, 0 for a taken username as in the next attempt,
  // and 2 for a password problem.
  EXPECT_EQ(*refused, json({{"Result", 1}, {"UserId", user.Id}}));
  own.Send(6, {{"changes", {{"username", taken.Username}}}});
  refused = own.Next(18);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["Result"], 0);
  EXPECT_TRUE(sameSessionElsewhere.Quiet(18));
  // Covers both refusals: "freshname" was free, but it came with a taken address and so was not
  // stored.
  EXPECT_EQ(ReadUser(user.Id)->Username, user.Username);

  // A 21-byte name is ignored; the address is stored and announced to everybody.
  std::string newEmail = "new-" + user.Email;
  own.Send(6, {{"changes", {{"username", std::string(21, 'x')}, {"email", newEmail}}}});
  // Only the accepted field is listed. The overlong name is dropped without an error, so the full
  // comparison would fail if Username appeared under Changes.
  json expected = {{"Changes", {{"Email", newEmail}}}, {"UserId", user.Id}};
  auto mine = own.Next(18);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, expected);
  auto theirs = sameSessionElsewhere.Next(18);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, expected);
  EXPECT_EQ(ReadUser(user.Id)->Email, newEmail);
  EXPECT_EQ(ReadUser(user.Id)->Username, user.Username);
  EXPECT_TRUE(WaitForAudit("User " + user.Id + " has updated his account with the following changes: "));

  // A value of the wrong type drops the command.
  own.Send(6, {{"changes", {{"username", "validname"}, {"email", 5}}}});
  EXPECT_TRUE(own.Quiet(18));
  EXPECT_EQ(ReadUser(user.Id)->Username, user.Username);
}

TEST_F(AccountsUsers, CreateUserRefusalsAndTheAnnouncement) {
  store::User existing = MakeUser("existing-pass", "");
  // The sender listens on a topic that gets no 26, so a 26 arriving here is a direct answer to its
  // own command.
  Tab sender = OpenAdmin("sender", "/user-profile");
  Tab users = OpenAdmin("users page", "/users");
  Tab roles = OpenAdmin("roles page", "/admin-area/roles");
  Settle({&sender, &users, &roles});
  std::string roleId = MakeRole({});
  const std::string secret = Base64Encode("a-secret-password");

  struct Silent {
    const char* what;
    json body;
    std::string logLine;
  };
  // None of these is answered with a 26; the console line is the only trace. The entry without a
  // RoleId also pins down that the logged body shows [redacted] in place of the password.
  const Silent silent[] = {
      {"1-byte name", {{"Username", "a"}, {"Email", "a@x"}, {"Password", secret}, {"RoleId", roleId}},
       "Invalid username length: a"},
      {"73-byte password",
       {{"Username", "longpass"}, {"Email", "lp@x"}, {"Password", Base64Encode(std::string(73, 'p'))}, {"RoleId", roleId}},
       "Failed to generate password: password longer than 72 bytes"},
      {"missing role", {{"Username", "norole"}, {"Email", "nr@x"}, {"Password", secret}},
       "Invalid body provided for user creation: map[Email:nr@x Password:[redacted] Username:norole]"},
      {"password not Base64", {{"Username", "badpass"}, {"Email", "bp@x"}, {"Password", "%%%"}, {"RoleId", roleId}},
       "Failed to decode base64 password, err: illegal base64 data at input byte 0"},
  };
  for (const auto& c : silent) {
    sender.Send(12, c.body);
    // Waiting for each line makes sure that all four commands have been handled before the silence
    // is checked.
    EXPECT_TRUE(PollFor([&] { return Stderr().find(c.logLine) != std::string::npos; })) << c.what;
  }
  EXPECT_TRUE(sender.Quiet(26));
  // A short wait is enough, since the quiet period on the sender's tab has already passed.
  EXPECT_TRUE(users.Quiet(26, 100ms));
  EXPECT_EQ(Stderr().find(secret), std::string::npos);
  // One query over the four attempted names; a count of 0 proves that no refused user was
  // inserted.
  auto count = Store().Count<store::User>("username IN (?, ?, ?, ?)", {"a", "longpass", "norole", "badpass"});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);

  // Taken name or address: answered to the sender only.
  sender.Send(12, {{"Username", existing.Username}, {"Email", "unused@x"}, {"Password", secret}, {"RoleId", roleId}});
  auto answer = sender.Next(26);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({{"Result", 0}}));
  sender.Send(12, {{"Username", "unusedname"}, {"Email", existing.Email}, {"Password", secret}, {"RoleId", roleId}});
  answer = sender.Next(26);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({{"Result", 1}}));
  EXPECT_TRUE(users.Quiet(26));

  // Created: both topics hear of it, the sender (on neither) does not.
  sender.Send(12, {{"Username", "createdone"}, {"Email", "created@x"}, {"Password", secret}, {"RoleId", roleId}});
  auto toUsers = users.Next(26);
  ASSERT_TRUE(toUsers);
  auto created = Store().First<store::User>("username = ?", {"createdone"});
  ASSERT_TRUE(created);
  // Comparing the whole object also proves that neither the address nor the password is sent to
  // the topic.
  EXPECT_EQ(*toUsers, json({{"ConnectionStatus", 0}, {"Deactivated", false}, {"Id", created->Id},
                            {"RoleId", roleId}, {"Username", "createdone"}}));
  ASSERT_TRUE(roles.Next(26));
  EXPECT_TRUE(sender.Quiet(26));
  EXPECT_EQ(created->Id.size(), 36u);
  EXPECT_FALSE(created->Deactivated);
  // Signing in with the plain text shows that the Base64 was decoded before the password was
  // hashed.
  EXPECT_EQ(Login("createdone", "a-secret-password").status, 200);
  EXPECT_TRUE(WaitForAudit("has created the user " + created->Id + " with the assigned role " + roleId));
}

TEST_F(AccountsUsers, RoleChangeSendsPermissionsToTheUserAndTheRoleToTheTopics) {
  std::string newRole = MakeRole({"consoles.view"});
  store::User user = MakeUser("member-pass", MakeRole({}));
  Tab memberOnUsers = Open("member on /users", user.Username, "member-pass", "/users");
  Tab memberNoTopic = Open("member, no topic", user.Username, "member-pass", "");
  Tab users = OpenAdmin("users page", "/users");
  Tab profile = OpenAdmin("profile page", "/user-profile");
  Settle({&memberOnUsers, &memberNoTopic, &users, &profile});

  users.Send(11, {{"UserId", user.Id}, {"RoleId", newRole}});
  // The user's own tabs get the permissions along with the role, while the topic message further
  // down leaves them out.
  json full = {{"Permissions", {"consoles.view"}}, {"RoleId", newRole}, {"UserId", user.Id}};
  for (Tab* t : {&memberOnUsers, &memberNoTopic}) {
    auto got = t->Next(23);
    ASSERT_TRUE(got) << t->name;
    EXPECT_EQ(*got, full) << t->name;
    // A tab that is both the user's own and on /users would match twice; it must get the full
    // message and not the topic's as well.
    EXPECT_TRUE(t->Quiet(23)) << t->name << " got the topic message too";
  }
  auto topic = users.Next(23);
  ASSERT_TRUE(topic);
  EXPECT_EQ(*topic, json({{"RoleId", newRole}, {"UserId", user.Id}}));
  EXPECT_TRUE(profile.Quiet(23));
  EXPECT_EQ(ReadUser(user.Id)->RoleId, newRole);
  EXPECT_TRUE(WaitForAudit("has assigned the role " + newRole + " to " + user.Id));
}

}  // namespace
}  // namespace accounts_test
