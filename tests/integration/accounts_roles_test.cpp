// Role administration over /ws against the real server: who hears of an update, a move and a
// deletion, and that sorting orders stay 0..n-1 through moves and deletions. The role list
// handler is called in-process against a test database.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/roles.hpp"
#include "accounts_roles_users_fixture.hpp"
#include "store/database.hpp"
#include "support/test_database.hpp"

namespace accounts_test {
namespace {

// Checks role administration with two fixtures. The first opens tabs on several pages, lets them
// settle, sends update, move or delete commands from one and compares what each tab hears with the
// rows stored afterwards. Its server is shared, so the tests make the roles they need and read the
// current order instead of assuming a fixed number of roles. The second fixture calls the list
// handler directly on a database of its own, where the exact content of the answer can be
// foretold.
class AccountsRoles : public AccountsServer {
 protected:
  // Role ids by sorting order; fails the test when the orders are not exactly 0..n-1.
  static std::vector<std::string> RolesByPlace() {
    // The rows come sorted, so comparing each with its index finds both gaps and duplicates:
    // orders 0, 1, 3 fail at index 2, orders 0, 1, 1 as well.
    auto roles = Store().Find<store::Role>({.orderBy = "sorting_order ASC"});
    // GoogleTest's ASSERT macros work only in functions returning void, hence EXPECT here and an
    // early return with an empty list.
    EXPECT_TRUE(roles);
    std::vector<std::string> ids;
    if (!roles) return ids;
    for (std::size_t i = 0; i < roles->size(); ++i) {
      EXPECT_EQ((*roles)[i].SortingOrder, static_cast<std::int64_t>(i)) << "role " << (*roles)[i].Id;
      ids.push_back((*roles)[i].Id);
    }
    return ids;
  }

  // Duplicate rows stay duplicate in the result, and no order is asked for. A failed query also
  // gives an empty list.
  static std::vector<std::string> PermissionsOf(const std::string& roleId) {
    std::vector<std::string> names;
    auto rows = Store().Find<store::RolePermission>({"role_id = ?", {roleId}});
    if (rows) {
      for (const auto& r : *rows) names.push_back(r.PermissionId);
    }
    return names;
  }
};

// One command mixes a name that is taken with a description and permissions that are fine, to show
// that the valid parts are applied although the name is refused. The role's holder sits on an
// unrelated page and must be reached through the role, not the page.
TEST_F(AccountsRoles, UpdateAnswersSenderWithResultOthersWithoutAndTellsTheRoleHolders) {
  std::string roleId = MakeRole({}, "Before");
  MakeRole({}, "Taken Name");
  store::User holder = MakeUser("holder-pass", roleId);
  auto before = Store().First<store::Role>("id = ?", {roleId});
  ASSERT_TRUE(before);

  Tab sender = OpenAdmin("sender", "/admin-area/roles");
  Tab sameSession = OpenAdmin("other admin session on /users", "/users");
  Tab profile = OpenAdmin("admin on /user-profile", "/user-profile");
  Tab holderTab = Open("role holder", holder.Username, "holder-pass", "/group-tasks/x");
  Settle({&sender, &sameSession, &profile, &holderTab});

  sender.Send(8, {{"RoleId", roleId},
                  {"Changes",
                   {{"DisplayName", "Taken Name"},
                    {"Description", "night shift"},
                    {"AddedPermissions", {"scanner.use_scanners", "scanner.use_scanners", "any.name"}}}}});

  // What should be left of the changes: the refused name is gone, while the repeated permission
  // stays twice.
  json changes = {{"AddedPermissions", {"scanner.use_scanners", "scanner.use_scanners", "any.name"}},
                  {"Description", "night shift"}};
  auto own = sender.Next(20);
  ASSERT_TRUE(own);
  // The taken name is reported as 1 under Result, which only the sender gets.
  EXPECT_EQ(own->dump(), json({{"AvailableCategories", nullptr},
                               {"Changes", changes},
                               {"Result", {{"DisplayName", 1}}},
                               {"RoleId", roleId}})
                             .dump());
  auto other = sameSession.Next(20);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->contains("Result"));
  EXPECT_EQ((*other)["Changes"], changes);
  // The holder gets 24 instead of 20, without the role id, since it concerns the holder's own
  // role.
  auto holderMessage = holderTab.Next(24);
  ASSERT_TRUE(holderMessage);
  EXPECT_EQ(*holderMessage, json({{"Changes", changes}, {"AvailableCategories", nullptr}}));

  EXPECT_TRUE(profile.Quiet(20));
  EXPECT_TRUE(holderTab.Quiet(20));
  // The sender's user does not hold this role, so the message for holders must not reach it.
  EXPECT_TRUE(sender.Quiet(24));

  auto after = Store().First<store::Role>("id = ?", {roleId});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->DisplayName, "Before");
  EXPECT_EQ(after->Description, "night shift");
  EXPECT_GT(after->UpdatedAt, before->UpdatedAt);
  auto granted = PermissionsOf(roleId);
  // The permission was listed twice in one command, and each entry made a row.
  EXPECT_EQ(std::count(granted.begin(), granted.end(), "scanner.use_scanners"), 2);
  EXPECT_TRUE(WaitForAudit("has updated the role " + roleId + " with the following changes: "));

  // A 2-byte name is ignored without answer; one removal deletes both duplicate rows; an empty
  // description leaves the stored one.
  sender.Send(8, {{"RoleId", roleId},
                  {"Changes", {{"DisplayName", "ab"}, {"Description", ""}, {"RemovedPermissions", {"scanner.use_scanners"}}}}});
  own = sender.Next(20);
  ASSERT_TRUE(own);
  // Nothing is reported for the short name: Result is an empty object, and the name is missing
  // from Changes too.
  EXPECT_EQ((*own)["Result"], json::object());
  // The empty description is still passed on in Changes, although the stored text stays as it was.
  EXPECT_EQ((*own)["Changes"], json({{"Description", ""}, {"RemovedPermissions", {"scanner.use_scanners"}}}));
  EXPECT_EQ(PermissionsOf(roleId), std::vector<std::string>{"any.name"});
  after = Store().First<store::Role>("id = ?", {roleId});
  EXPECT_EQ(after->DisplayName, "Before");
  EXPECT_EQ(after->Description, "night shift");

  // A 30-byte free name is taken.
  std::string thirty(30, 'n');
  sender.Send(8, {{"RoleId", roleId}, {"Changes", {{"DisplayName", thirty}}}});
  ASSERT_TRUE(sender.Next(20));
  EXPECT_EQ(Store().First<store::Role>("id = ?", {roleId})->DisplayName, thirty);
}

// The first two bodies pair a wrong value with a valid description. The description must stay
// empty, so one bad field drops the whole command and not just that field.
TEST_F(AccountsRoles, UpdateWithWrongTypesOrNothingToDoChangesAndSendsNothing) {
  std::string roleId = MakeRole({"keep.me"}, "Untouched");
  Tab sender = OpenAdmin("sender", "/admin-area/roles");
  Settle({&sender});

  const json cases[] = {
      {{"RoleId", roleId}, {"Changes", {{"AddedPermissions", {"ok", 1}}, {"Description", "x"}}}},
      {{"RoleId", roleId}, {"Changes", {{"DisplayName", 42}, {"Description", "x"}}}},
      {{"RoleId", roleId}, {"Changes", "not an object"}},
      {{"RoleId", 7}, {"Changes", {{"Description", "x"}}}},
      {{"RoleId", roleId}, {"Changes", {{"Unknown", "x"}}}},
      {{"Changes", {{"Description", "x"}}}},
  };
  for (const auto& body : cases) sender.Send(8, body);
  // One wait after all six commands is enough, as none of them may produce a 20.
  EXPECT_TRUE(sender.Quiet(20, 800ms));
  auto role = Store().First<store::Role>("id = ?", {roleId});
  ASSERT_TRUE(role);
  EXPECT_EQ(role->Description, "");
  EXPECT_EQ(PermissionsOf(roleId), std::vector<std::string>{"keep.me"});
  // The body without a role id is sent last. Once its log line is there, the line for the earlier
  // body with only an unknown field must be there too, so the next check need not poll.
  EXPECT_TRUE(PollFor([] { return Stderr().find("No role id specified in update role map[Changes:") != std::string::npos; }));
  EXPECT_NE(Stderr().find("User has not specified anything to update the role map["), std::string::npos);
}

// Moves the last role up and down again, so the order at the end must equal the one at the start.
// Senders on /users and /admin-area/roles both hear of a move; the profile page does not.
TEST_F(AccountsRoles, MoveSwapsNeighboursAndOnlyTheRoleTopicsHearOfIt) {
  MakeRole({});
  MakeRole({});
  std::vector<std::string> places = RolesByPlace();
  // Two roles are added here, and with at least three the swap of the last two can be told apart
  // from a change to the first.
  ASSERT_GE(places.size(), 3u);
  const std::string last = places.back();
  const std::size_t n = places.size();

  Tab sender = OpenAdmin("sender", "/users");
  Tab roles = OpenAdmin("roles page", "/admin-area/roles");
  Tab profile = OpenAdmin("profile page", "/user-profile");
  Settle({&sender, &roles, &profile});

  // The last role cannot go further down, the first not further up.
  sender.Send(9, {{"RoleId", last}, {"Direction", 1}});
  sender.Send(9, {{"RoleId", places.front()}, {"Direction", -1}});
  EXPECT_TRUE(roles.Quiet(21));
  EXPECT_EQ(RolesByPlace(), places);

  // Up: any direction but 1, fractions dropped (0.5 is 0).
  json body = {{"RoleId", last}, {"Direction", 0.5}};
  sender.Send(9, body);
  auto heard = roles.Next(21);
  ASSERT_TRUE(heard);
  // The message repeats the direction as sent, 0.5, and not the whole number it was cut to.
  EXPECT_EQ(*heard, body);
  ASSERT_TRUE(sender.Next(21));
  EXPECT_TRUE(profile.Quiet(21));
  std::vector<std::string> expected = places;
  // With n = 4 the last role goes from place 3 to 2 and its neighbour from 2 to 3; the audit line
  // names the new place, n - 2.
  std::swap(expected[n - 1], expected[n - 2]);
  EXPECT_EQ(RolesByPlace(), expected);
  EXPECT_TRUE(WaitForAudit("has changed the sorting order of role " + last + " to " + std::to_string(n - 2)));

  // Down again with 1.9 (truncated to 1), spelled as the client likes: 21 carries the received
  // Body text byte for byte, not a re-encoding of it.
  const std::string spelled = R"({ "RoleId" : ")" + last + R"(", "Direction" : 1.90e0 })";
  // Written straight to the socket, because building the body as a json value would lose the
  // spaces and the 1.90e0.
  ASSERT_TRUE(sender.ws->SendText(R"({"Cmd":9,"Body":)" + spelled + "}"));
  std::optional<std::string> frame;
  // Reads raw frames for the same reason, skipping other messages, in steps of half a second for
  // about five seconds at most.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !frame && std::chrono::steady_clock::now() < deadline;) {
    auto got = roles.ws->Receive(std::chrono::milliseconds(500));
    if (got && got->payload.find(R"("Cmd":21)") != std::string::npos) frame = got->payload;
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"Cmd":21,"Body":)" + spelled + "}");
  // Moving down undoes the move up. Had 1.9 not been cut to 1, it would have counted as up.
  EXPECT_EQ(RolesByPlace(), places);

  // Wrong types and unknown roles change nothing.
  sender.Send(9, {{"RoleId", last}, {"Direction", "1"}});
  // Sent after the body with a text direction, which must not be read as the number 1.
  sender.Send(9, {{"RoleId", "no-such-role"}, {"Direction", 1}});
  EXPECT_TRUE(roles.Quiet(21));
  EXPECT_EQ(RolesByPlace(), places);
  EXPECT_NE(Stderr().find("Failed to get role record not found"), std::string::npos);
}

// With four roles or more, deleting place 1 leaves at least two behind it to move up: places 2 and
// 3 become 1 and 2.
TEST_F(AccountsRoles, DeleteClosesTheGapRemovesPermissionsAndTellsOnlyTheRolesTopic) {
  while (RolesByPlace().size() < 4) MakeRole({});
  std::vector<std::string> places = RolesByPlace();
  const std::string victim = places[1];
  // Gives the role a permission row, so that the empty list after the deletion means something.
  ASSERT_TRUE(Store().Insert(store::RolePermission{victim, "scanner.use_scanners"}));

  Tab sender = OpenAdmin("sender", "/admin-area/roles");
  Tab users = OpenAdmin("users page", "/users");
  Settle({&sender, &users});

  json body = {{"RoleId", victim}};
  sender.Send(10, body);
  auto heard = sender.Next(22);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, body);
  // The users page hears of moves but not of deletions.
  EXPECT_TRUE(users.Quiet(22));

  places.erase(places.begin() + 1);
  // RolesByPlace itself checks that the orders run from 0 without gaps, so this covers the
  // renumbering as well as the remaining ids.
  EXPECT_EQ(RolesByPlace(), places);
  EXPECT_TRUE(PermissionsOf(victim).empty());
  EXPECT_TRUE(WaitForAudit("has deleted the role " + victim));

  // Unknown role: nothing changes, nothing is sent.
  sender.Send(10, {{"RoleId", victim}});
  EXPECT_TRUE(sender.Quiet(22));
  EXPECT_EQ(RolesByPlace(), places);
}

// GetRoles in-process: the handler sees only the request and the database.
class AccountsRolesList : public testing::Test {
 protected:
  // Runs before each test, so each gets its own database. GTEST_SKIP returns at once, which keeps
  // db_ from being used when it is null, and the test body does not run.
  void SetUp() override {
    db_ = test_support::TestDatabase::Create();
    if (!db_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    auto st = store::InitDatabase(db_->Settings(), false);
    ASSERT_TRUE(st) << st.error().message;
  }

  // The place is stored as given, so a test can insert roles out of order and see whether the
  // handler sorts them.
  static std::string AddRole(const std::string& name, std::int64_t place, const std::vector<std::string>& perms) {
    store::Role role{util::NewUuidV4(), false, name, "", place, {}, {}};
    EXPECT_TRUE(store::DB().Insert(role));
    for (const auto& p : perms) EXPECT_TRUE(store::DB().Insert(store::RolePermission{role.Id, p}));
    return role.Id;
  }
  // Email takes the whole id, so that no two users share one. The password is no real hash; its
  // $2b$ start is what the list test searches the answer for.
  static std::string AddUser(const std::string& roleId) {
    store::User u;
    u.Id = util::NewUuidV4();
    u.RoleId = roleId;
    u.Username = "n" + u.Id.substr(0, 6);
    u.Email = u.Id;
    u.Password = "$2b$10$notused";
    EXPECT_TRUE(store::DB().Insert(u));
    return u.Id;
  }

  // Held by the fixture so that the database lasts as long as the test that uses it.
  std::unique_ptr<test_support::TestDatabase> db_;
};

// The roles are inserted as places 1, 0, 2, so insertion order and sorting order differ. Only the
// mover holds a permission that opens the list; consoles.view, which the mover and the plain role
// both have, does not.
TEST_F(AccountsRolesList, AnyOfTheFourRolePermissionsOpensTheListInSortingOrder) {
  std::string mover = AddRole("Mover", 1, {"admin_area.roles.move_role_up_down", "consoles.view"});
  std::string empty = AddRole("Empty", 0, {});
  std::string plain = AddRole("Plain", 2, {"consoles.view"});
  std::string moverUser = AddUser(mover);
  std::string plainUser = AddUser(plain);

  http::Request request;
  // The handler takes the caller from this entry, so setting it replaces signing in.
  request.locals["userId"] = plainUser;
  EXPECT_EQ(accounts::GetRoles(request).status, 401);
  request.locals["userId"] = "no-such-user";
  // An unknown user gets the same 401 as a known one without the permission.
  EXPECT_EQ(accounts::GetRoles(request).status, 401);

  request.locals["userId"] = moverUser;
  http::Response answer = accounts::GetRoles(request);
  ASSERT_EQ(answer.status, 200);
  // ordered_json keeps the keys as the body has them. The default json type sorts them, and as
  // these three names are already in alphabetical order, the check below would then pass for any
  // order.
  auto j = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Roles", "RolesPermissions", "Users"}));
  ASSERT_EQ(j["Roles"].size(), 3u);
  EXPECT_EQ(j["Roles"][0]["Id"], empty);
  EXPECT_EQ(j["Roles"][1]["Id"], mover);
  EXPECT_EQ(j["Roles"][2]["Id"], plain);
  // A role without permissions has null here, not an empty array.
  EXPECT_EQ(j["RolesPermissions"][0], nlohmann::ordered_json({{"RoleId", empty}, {"Permissions", nullptr}}));
  EXPECT_EQ(j["RolesPermissions"][1]["Permissions"],
            nlohmann::ordered_json({"admin_area.roles.move_role_up_down", "consoles.view"}));
  ASSERT_EQ(j["Users"].size(), 2u);
  // The order of users is left open. Two fields per user, one of them Id, is all the list may give
  // away.
  for (const auto& u : j["Users"]) {
    EXPECT_EQ(u.size(), 2u);
    EXPECT_TRUE(u["Id"] == moverUser || u["Id"] == plainUser);
  }
  // Searches the whole body, so a password hash would be found under any field name.
  EXPECT_EQ(answer.body.find("$2b$"), std::string::npos);
}

// Shows that access depends on the permission rows for the user's role id alone; no role row is
// needed.
TEST_F(AccountsRolesList, WithoutRoleRowsTheListsAreEmptyArrays) {
  // The caller's role has a permission row but no role row of its own.
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"ghost-role", "admin_area.roles.update_role"}));
  http::Request request;
  request.locals["userId"] = AddUser("ghost-role");
  http::Response answer = accounts::GetRoles(request);
  ASSERT_EQ(answer.status, 200);
  auto j = nlohmann::json::parse(answer.body);
  // With no roles at all both lists are [] and not null, unlike the Permissions of a single role
  // without any.
  EXPECT_EQ(j["Roles"], nlohmann::json::array());
  EXPECT_EQ(j["RolesPermissions"], nlohmann::json::array());
  // The caller is still listed, although the role it names has no row.
  EXPECT_EQ(j["Users"].size(), 1u);
}

}  // namespace
}  // namespace accounts_test
