// Notifications: recipients by user, role and permission, each once; paging; deletion over the hub.
#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "util/time.hpp"

namespace account_tests {
namespace {

// Adds two helpers to the shared account server fixture: one sends a notification over HTTP, the
// other counts a user's rows directly in the store. The tests compare both with what the open tabs
// receive.
class Notifications : public AccountServer {
 protected:
  // Sends the body as the user the token belongs to. The sender does not become a recipient by
  // sending.
  static test_support::HttpResponse Post(const std::string& token, const json& body) {
    return Call("POST", "/v1/notifications/", {{"X-Authorization", token}, {"Content-Type", "application/json"}},
                body.dump());
  }
  // A failed query gives -1, which no test expects, so it cannot pass for "no notifications".
  static std::int64_t CountFor(const std::string& userId) {
    auto n = Store().Count<store::Notification>("user_id = ?", {userId});
    return n ? *n : -1;
  }
};

// A malformed body gets 400. A well-formed one whose users, roles or permission lead to no
// existing user gets 422. The body of the answer is the plain reason text.
TEST_F(Notifications, RefusedBodiesCreateNothing) {
  SignedIn sender = SignInNewUser();
  SignedIn target = SignInNewUser();
  struct Case {
    const char* name;
    json body;
    int status;
    // The view points at string literals, which outlive the table.
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"no recipients named", {{"Type", 1}, {"Title", "t"}}, 400, "Bad Request"},
      {"empty recipient lists", {{"Type", 1}, {"Title", "t"}, {"UserIds", json::array()}, {"NeededPermission", ""}},
       400, "Bad Request"},
      {"type zero", {{"Type", 0}, {"Title", "t"}, {"UserIds", {target.user.Id}}}, 400, "Bad Request"},
      {"type too large", {{"Type", 256}, {"Title", "t"}, {"UserIds", {target.user.Id}}}, 400, "Bad Request"},
      {"title missing", {{"Type", 1}, {"UserIds", {target.user.Id}}}, 400, "Bad Request"},
      {"title of 256", {{"Type", 1}, {"Title", std::string(256, 'x')}, {"UserIds", {target.user.Id}}}, 400,
       "Bad Request"},
      {"user ids of the wrong type", {{"Type", 1}, {"Title", "t"}, {"UserIds", target.user.Id}}, 400, "Bad Request"},
      {"unknown users only", {{"Type", 1}, {"Title", "t"}, {"UserIds", {"nobody-1", "nobody-2"}}}, 422,
       "Unprocessable Entity"},
      {"unknown role", {{"Type", 1}, {"Title", "t"}, {"RoleIds", {"no-role"}}}, 422, "Unprocessable Entity"},
      {"permission nobody holds", {{"Type", 1}, {"Title", "t"}, {"NeededPermission", "nobody.holds.this"}}, 422,
       "Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    auto r = Post(sender.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reason) << c.name;
  }
  // Several refused bodies named this user correctly and were wrong elsewhere, so a zero here
  // shows that nothing was stored before the refusal.
  EXPECT_EQ(CountFor(target.user.Id), 0);
  // 255 characters is the longest title accepted, one less than the refused case in the table.
  auto ok = Post(sender.token, {{"Type", 1}, {"Title", std::string(255, 'x')}, {"UserIds", {target.user.Id}}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  EXPECT_EQ(CountFor(target.user.Id), 1);
  // The empty body would be refused as well, but without a token the answer must already be 401.
  EXPECT_EQ(Call("POST", "/v1/notifications/", {}, "{}").status, 401);
}

// One recipient is reached in four ways: named twice, through the role and through the permission.
// It must still get a single row, and each of its tabs a single command 41.
TEST_F(Notifications, EveryRecipientIsNotifiedOnceOnAllItsTabs) {
  // The random part keeps the name out of other roles, so the permission reaches only the users
  // made here.
  const std::string permission = "notify.test." + util::NewUuidV4().substr(0, 8);
  std::string role = MakeRole({permission});
  store::User direct = MakeUserWithRole(role);       // named, in the role and holding the permission
  store::User sameRole = MakeUserWithRole(role);     // in the role only
  store::User byPermission = MakeUser({permission});  // another role with the permission
  store::User outsider = MakeUser();
  std::string directToken = Login(direct.Username, kUserPassword);
  std::string outsiderToken = Login(outsider.Username, kUserPassword);
  // Two tabs share one token, on different pages, to show that the delivery goes to the user and
  // not to a single connection.
  auto directTab1 = Open(directToken);
  auto directTab2 = Open(directToken, "/users");
  auto outsiderTab = Open(outsiderToken);

  // The sender holds neither the role nor the permission and does not name itself. The unknown id
  // is passed over, because the other recipients are enough for a 200.
  auto r = Post(outsiderToken, {{"Type", 7},
                                {"Title", "Maintenance"},
                                {"UserIds", {direct.Id, direct.Id, "unknown-user"}},
                                {"RoleIds", {role}},
                                {"NeededPermission", permission}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& id : {direct.Id, sameRole.Id, byPermission.Id}) EXPECT_EQ(CountFor(id), 1) << id;
  EXPECT_EQ(CountFor(outsider.Id), 0);
  EXPECT_EQ(CountFor("unknown-user"), 0);

  // Both tabs must receive the same single command. TotalPages is 1 because this is the user's
  // first notification.
  for (Tab* tab : {directTab1.get(), directTab2.get()}) {
    auto got = tab->Received(41);
    ASSERT_EQ(got.size(), 1u);
    const json& body = got[0]["Body"];
    EXPECT_EQ(body["TotalPages"], 1);
    EXPECT_EQ(body["Notification"]["UserId"], direct.Id);
    EXPECT_EQ(body["Notification"]["Type"], 7);
    EXPECT_EQ(body["Notification"]["Title"], "Maintenance");
    EXPECT_EQ(body["Notification"]["Id"].get<std::string>().size(), 36u);
  }
  // Sending alone must not bring a notification to the sender's own tab.
  EXPECT_TRUE(outsiderTab->Received(41).empty());
}

// A recipient whose notification cannot be stored gets no command 41, the others are notified,
// and the caller hears of the failure.
TEST_F(Notifications, OneThatCannotBeStoredIsNotSentAndTheAnswerIs500) {
  store::User stored = MakeUser();
  store::User refused = MakeUser();
  auto storedTab = Open(Login(stored.Username, kUserPassword));
  auto refusedTab = Open(Login(refused.Username, kUserPassword));
  SignedIn sender = SignInNewUser();

  // The trigger makes the database refuse rows for one user only, so the failure happens in the
  // middle of an otherwise normal request. SQLSTATE 45000 is the general state for errors raised
  // by SQL code itself.
  ASSERT_TRUE(Store().Run("CREATE TRIGGER refuse_notification BEFORE INSERT ON notifications FOR EACH ROW "
                          "IF NEW.user_id = '" + refused.Id + "' THEN SIGNAL SQLSTATE '45000' "
                          "SET MESSAGE_TEXT = 'notification refused'; END IF",
                          {}));
  auto r = Post(sender.token, {{"Type", 1}, {"Title", "Partly"}, {"UserIds", {stored.Id, refused.Id}}});
  // Dropped before the results are checked, so a failing check cannot leave the trigger behind for
  // later tests.
  ASSERT_TRUE(Store().Run("DROP TRIGGER refuse_notification", {}));

  // The 500 does not undo the part that worked: the first user keeps the row and hears of it.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(CountFor(stored.Id), 1);
  EXPECT_EQ(CountFor(refused.Id), 0);
  ASSERT_TRUE(storedTab->WaitFor(41));
  EXPECT_TRUE(refusedTab->Received(41).empty());
}

// Twelve notifications at ten a page give two pages, with the two oldest on the second. The rows
// are inserted directly, because posting them would leave the creation times to chance.
TEST_F(Notifications, PagesHoldTenNewestFirst) {
  SignedIn reader = SignInNewUser();
  // A user without notifications gets an empty list and zero pages, not a null list or one empty
  // page.
  json empty = CallJson("GET", "/v1/notifications/", Auth(reader.token));
  EXPECT_EQ(empty, json::parse(R"({"Notifications":[],"TotalPages":0})"));

  // Twelve stored ones, one second apart, so the order is certain.
  util::Time base = util::Now() - std::chrono::hours(1);
  for (int i = 0; i < 12; ++i) {
    store::Notification n;
    n.Id = util::NewUuidV4();
    n.Type = 1;
    n.UserId = reader.user.Id;
    n.Title = "n" + std::to_string(i);
    // n0 is the oldest and n11 the newest. The base lies an hour back, so none of the times is in
    // the future.
    n.CreatedAt = base + std::chrono::seconds(i);
    ASSERT_TRUE(Store().Insert(n));
  }
  auto titles = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& n : page["Notifications"]) out.push_back(n["Title"]);
    return out;
  };
  json first = CallJson("GET", "/v1/notifications/", Auth(reader.token));
  EXPECT_EQ(first["TotalPages"], 2);
  ASSERT_EQ(first["Notifications"].size(), 10u);
  EXPECT_EQ(titles(first).front(), "n11");
  // Page 0 is treated as page 1, so the whole answer must be equal.
  EXPECT_EQ(CallJson("GET", "/v1/notifications/?page=0", Auth(reader.token)), first);
  json second = CallJson("GET", "/v1/notifications/?page=2", Auth(reader.token));
  EXPECT_EQ(titles(second), (std::vector<std::string>{"n1", "n0"}));
  EXPECT_EQ(second["TotalPages"], 2);
  // A page past the end is an empty list and not an error, while a page that is no number gives
  // 400.
  EXPECT_TRUE(CallJson("GET", "/v1/notifications/?page=3", Auth(reader.token))["Notifications"].empty());
  EXPECT_EQ(Call("GET", "/v1/notifications/?page=abc", Auth(reader.token)).status, 400);

  // The user info counts them.
  EXPECT_EQ(CallJson("GET", "/v1/user/", Auth(reader.token))["TotalNotifications"], 12);
}

// Each command 41 carries the page count as it was when that notification was stored, so an open
// tab can update its paging without asking again.
TEST_F(Notifications, TheEleventhMakesASecondPage) {
  SignedIn sender = SignInNewUser();
  SignedIn reader = SignInNewUser();
  auto tab = Open(reader.token);
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(Post(sender.token, {{"Type", 1}, {"Title", "t"}, {"UserIds", {reader.user.Id}}}).status, 200);
  }
  // The commands are expected in the order of the posts. Index 9 is the tenth notification, which
  // still fits on one page, and index 10 is the eleventh, which starts the second.
  auto got = tab->Received(41);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[9]["Body"]["TotalPages"], 1);
  EXPECT_EQ(got[10]["Body"]["TotalPages"], 2);
}

// Command 25 deletes one notification and is answered with 43, command 24 deletes all of them and
// is answered with 42. Both work on the rows of the user who sends them, and the answer goes to
// that user's tabs.
TEST_F(Notifications, UsersDeleteOnlyTheirOwn) {
  SignedIn sender = SignInNewUser();
  SignedIn alice = SignInNewUser();
  SignedIn bob = SignInNewUser();
  auto aliceTab1 = Open(alice.token);
  auto aliceTab2 = Open(alice.token, "/users");
  auto bobTab = Open(bob.token);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post(sender.token, {{"Type", 1}, {"Title", "t"}, {"UserIds", {alice.user.Id, bob.user.Id}}}).status,
              200);
  }
  // The ids are read from the store, since the answers to the posts do not contain them.
  auto bobsOwn = Store().Find<store::Notification>({"user_id = ?", {bob.user.Id}});
  auto alicesOwn = Store().Find<store::Notification>({"user_id = ?", {alice.user.Id}});
  ASSERT_TRUE(bobsOwn && alicesOwn);
  ASSERT_EQ(bobsOwn->size(), 2u);
  // Clears the commands 41 from the two posts, so that what arrives later belongs to the
  // deletions.
  aliceTab1->Drain();
  aliceTab2->Drain();
  bobTab->Drain();

  // Bob's notification stays; Alice still hears 43 with the id on both tabs.
  const std::string bobsId = bobsOwn->front().Id;
  aliceTab1->Command(25, {{"notificationId", bobsId}});
  // Waiting for the answer on the second tab also makes sure that the command has been handled
  // before the rows are counted.
  auto heard = aliceTab2->WaitFor(43);
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["Body"], bobsId);
  // The answer 43 looks the same as for a real deletion, so only the count shows that Bob's rows
  // were left alone.
  EXPECT_EQ(CountFor(bob.user.Id), 2);
  EXPECT_TRUE(bobTab->Received(43).empty());

  aliceTab1->Command(25, {{"notificationId", alicesOwn->front().Id}});
  // Two commands 25 were sent and the first tab has read neither answer yet. The first wait takes
  // the one for Bob's id, the second the one for Alice's own, and only then is the count certain.
  ASSERT_TRUE(aliceTab1->WaitFor(43));
  ASSERT_TRUE(aliceTab1->WaitFor(43));
  EXPECT_EQ(CountFor(alice.user.Id), 1);

  // Lower-case keys and no body: all of Alice's go, Bob's stay.
  aliceTab1->Send(json::parse(R"({"cmd":24})"));
  // The body is an explicit null, as there is no single id to report. The second tab hears of it
  // although the first one sent the command.
  EXPECT_EQ(aliceTab2->WaitFor(42), json::parse(R"({"Cmd":42,"Body":null})"));
  EXPECT_TRUE(aliceTab1->WaitFor(42));
  EXPECT_EQ(CountFor(alice.user.Id), 0);
  // Bob still has both rows, so deleting everything is limited to the sender.
  EXPECT_EQ(CountFor(bob.user.Id), 2);
  EXPECT_TRUE(bobTab->Received(42).empty());
}

}  // namespace
}  // namespace account_tests
