// Roles cannot be used to climb, against the real server: a deputy whose role holds every role and
// user administration permission but is not the master role is refused (command 25, an audit
// line with his id, nothing stored) whatever would give him or anyone the master role, change,
// move or delete it, change his own role's permissions, give himself another role, or grant a
// permission his role lacks; he can still make the ordinary edits, and a holder of the master
// role can do all of it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts_roles_users_fixture.hpp"
#include "store/database.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace accounts_test {
namespace {

constexpr int kNoPermissions = 25;

const std::vector<std::string> kDeputyPermissions = {
    "admin_area.roles.create_new_role",   "admin_area.roles.update_role",   "admin_area.roles.delete_role",
    "admin_area.roles.move_role_up_down", "all_users.action.change_role",   "all_users.create_new_user",
    "all_users.action.delete_user",       "all_users.action.user_deactivation", "scanner.use_scanners",
};

class AccountsRoleClimbing : public AccountsServer {
 protected:
  static const std::string& MasterRoleId() { return Admin().RoleId; }

  // Every stored row a refused command could touch, the roles' updated_at included: equal
  // before and after means nothing was written.
  static std::string StoredState() {
    std::vector<std::string> lines;
    if (auto roles = Store().Find<store::Role>({})) {
      for (const auto& r : *roles) {
        lines.push_back("role " + r.Id + " " + std::to_string(r.Master) + " " + r.DisplayName + "|" + r.Description +
                        " " + std::to_string(r.SortingOrder) + " " + util::FormatRfc3339(r.UpdatedAt));
      }
    }
    if (auto rows = Store().Find<store::RolePermission>({})) {
      for (const auto& p : *rows) lines.push_back("perm " + p.RoleId + " " + p.PermissionId);
    }
    if (auto users = Store().Find<store::User>({})) {
      for (const auto& u : *users) {
        lines.push_back("user " + u.Id + " " + u.Username + " " + u.RoleId);
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  static std::vector<std::string> PermissionsOf(const std::string& roleId) {
    std::vector<std::string> names;
    if (auto rows = Store().Find<store::RolePermission>({"role_id = ?", {roleId}})) {
      for (const auto& r : *rows) names.push_back(r.PermissionId);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string RoleIdOf(const std::string& userId) { return Store().First<store::User>("id = ?", {userId})->RoleId; }

  // Audit texts travel inside a JSON body, so quotes in them arrive escaped.
  static bool WaitForAuditText(const std::string& text) {
    std::string escaped = json(text).dump();
    return WaitForAudit(escaped.substr(1, escaped.size() - 2));
  }

  static json NewUserBody(const std::string& username, const std::string& roleId) {
    return {{"Username", username},
            {"Email", username + "@example.test"},
            {"Password", util::Base64Encode("a-secret-password")},
            {"RoleId", roleId}};
  }
};

TEST_F(AccountsRoleClimbing, DeputyIsRefusedEveryClimbAndNothingChanges) {
  const std::string deputyRole = MakeRole(kDeputyPermissions, "Deputy");
  const std::string otherRole = MakeRole({"consoles.view"}, "Other");
  store::User deputy = MakeUser("deputy-pass", deputyRole);
  store::User member = MakeUser("member-pass", otherRole);
  // The role below the master role: moving it up would move the master role down.
  auto masterRole = Store().First<store::Role>("id = ?", {MasterRoleId()});
  ASSERT_TRUE(masterRole);
  auto belowMaster = Store().First<store::Role>("sorting_order = ?", {masterRole->SortingOrder + 1});
  ASSERT_TRUE(belowMaster);

  Tab deputyTab = Open("deputy", deputy.Username, "deputy-pass", "/admin-area/roles");
  Tab watcher = OpenAdmin("admin on the roles page", "/admin-area/roles");
  Tab users = OpenAdmin("admin on the users page", "/users");
  Settle({&deputyTab, &watcher, &users});

  const std::string master = MasterRoleId();
  const std::string lacks = "his own role lacks the permissions ";
  struct Case {
    const char* name;
    int cmd;
    json body;
    std::string action;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"master role for himself", 11, {{"UserId", deputy.Id}, {"RoleId", master}},
       "assign the role " + master + " to " + deputy.Id, "only a holder of the master role gives the master role"},
      {"master role for another user", 11, {{"UserId", member.Id}, {"RoleId", master}},
       "assign the role " + master + " to " + member.Id, "only a holder of the master role gives the master role"},
      {"another role for himself", 11, {{"UserId", deputy.Id}, {"RoleId", otherRole}},
       "assign the role " + otherRole + " to " + deputy.Id,
       "only a holder of the master role gives himself another role"},
      {"new user with the master role", 12, NewUserBody("climber", master),
       "create a user with the role " + master, "only a holder of the master role gives the master role"},
      {"rename the master role", 8, {{"RoleId", master}, {"Changes", {{"DisplayName", "Taken over"}}}},
       "update the role " + master, "only a holder of the master role changes the master role"},
      {"strip the master role", 8, {{"RoleId", master}, {"Changes", {{"RemovedPermissions", {"consoles.view"}}}}},
       "update the role " + master, "only a holder of the master role changes the master role"},
      {"describe the master role", 8, {{"RoleId", master}, {"Changes", {{"Description", "ours now"}}}},
       "update the role " + master, "only a holder of the master role changes the master role"},
      {"grant his own role a permission he holds", 8,
       {{"RoleId", deputyRole}, {"Changes", {{"AddedPermissions", {"scanner.use_scanners"}}}}},
       "update the role " + deputyRole, "only a holder of the master role changes the permissions of his own role"},
      {"take a permission from his own role", 8,
       {{"RoleId", deputyRole}, {"Changes", {{"DisplayName", "Renamed deputy"}, {"RemovedPermissions", {"scanner.use_scanners"}}}}},
       "update the role " + deputyRole, "only a holder of the master role changes the permissions of his own role"},
      // Nothing of it is applied: neither the description nor the permission he holds.
      {"grant a permission he lacks", 8,
       {{"RoleId", otherRole},
        {"Changes",
         {{"Description", "half"},
          {"AddedPermissions", {"scanner.use_scanners", "admin_area.logs", "user_profile.api_keys", "admin_area.logs"}}}}},
       "update the role " + otherRole, lacks + R"(["admin_area.logs","user_profile.api_keys"])"},
      {"move the master role down", 9, {{"RoleId", master}, {"Direction", 1}},
       "move the role " + master, "only a holder of the master role moves the master role"},
      {"swap a role with the master role", 9, {{"RoleId", belowMaster->Id}, {"Direction", -1}},
       "move the role " + belowMaster->Id, "only a holder of the master role moves the master role"},
      {"delete the master role", 10, {{"RoleId", master}},
       "delete the role " + master, "only a holder of the master role deletes the master role"},
  };

  const std::string before = StoredState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string audit = "User " + deputy.Id + " was refused permission to " + c.action + ": " + c.reason;
    deputyTab.Send(c.cmd, c.body);
    EXPECT_TRUE(deputyTab.Next(kNoPermissions));
    EXPECT_TRUE(WaitForAuditText(audit)) << audit;
    EXPECT_EQ(StoredState(), before);
  }
  // Nobody heard of a change.
  for (int sent : {19, 20, 21, 22, 23, 24, 26}) {
    EXPECT_TRUE(watcher.Quiet(sent, std::chrono::milliseconds(100))) << sent;
    EXPECT_TRUE(users.Quiet(sent, std::chrono::milliseconds(100))) << sent;
  }
  EXPECT_FALSE(Store().First<store::User>("username = ?", {"climber"}));
  // The refusals do not linger: the deputy's tab still works.
  deputyTab.Send(8, {{"RoleId", otherRole}, {"Changes", {{"Description", "fine"}}}});
  EXPECT_TRUE(deputyTab.Next(20));
}

TEST_F(AccountsRoleClimbing, DeputyStillMakesTheOrdinaryEdits) {
  const std::string deputyRole = MakeRole(kDeputyPermissions, "Deputy two");
  const std::string otherRole = MakeRole({"consoles.view"}, "Other two");
  const std::string thirdRole = MakeRole({}, "Third two");
  store::User deputy = MakeUser("deputy-pass", deputyRole);
  store::User member = MakeUser("member-pass", otherRole);
  Tab deputyTab = Open("deputy", deputy.Username, "deputy-pass", "/admin-area/roles");
  Settle({&deputyTab});

  // A permission his role holds is granted; removing one he lacks himself is fine.
  deputyTab.Send(8, {{"RoleId", otherRole},
                     {"Changes", {{"AddedPermissions", {"scanner.use_scanners"}}, {"RemovedPermissions", {"consoles.view"}}}}});
  auto updated = deputyTab.Next(20);
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["Result"], json::object());
  EXPECT_EQ(PermissionsOf(otherRole), std::vector<std::string>{"scanner.use_scanners"});

  // His own role's name and description are not its permissions.
  deputyTab.Send(8, {{"RoleId", deputyRole}, {"Changes", {{"DisplayName", "Deputy renamed"}, {"Description", "d"}}}});
  ASSERT_TRUE(deputyTab.Next(20));
  EXPECT_EQ(Store().First<store::Role>("id = ?", {deputyRole})->DisplayName, "Deputy renamed");

  // Another user gets a role that is not the master role; a new user too.
  deputyTab.Send(11, {{"UserId", member.Id}, {"RoleId", thirdRole}});
  ASSERT_TRUE(deputyTab.Next(23));
  EXPECT_EQ(RoleIdOf(member.Id), thirdRole);
  deputyTab.Send(12, NewUserBody("deputymade", otherRole));
  ASSERT_TRUE(deputyTab.Next(26));
  auto made = Store().First<store::User>("username = ?", {"deputymade"});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->RoleId, otherRole);

  // Roles away from the master role move and go.
  auto third = Store().First<store::Role>("id = ?", {thirdRole});
  deputyTab.Send(9, {{"RoleId", thirdRole}, {"Direction", -1}});
  ASSERT_TRUE(deputyTab.Next(21));
  EXPECT_EQ(Store().First<store::Role>("id = ?", {thirdRole})->SortingOrder, third->SortingOrder - 1);
  deputyTab.Send(10, {{"RoleId", thirdRole}});
  ASSERT_TRUE(deputyTab.Next(22));
  EXPECT_FALSE(Store().First<store::Role>("id = ?", {thirdRole}));

  EXPECT_TRUE(deputyTab.Quiet(kNoPermissions, std::chrono::milliseconds(200)));
  EXPECT_EQ(AuditCount("User " + deputy.Id + " was refused"), 0u);
}

TEST_F(AccountsRoleClimbing, AHolderOfTheMasterRoleDoesAllOfIt) {
  const std::string otherRole = MakeRole({}, "Other three");
  store::User second = MakeUser("second-pass", MasterRoleId());
  store::User member = MakeUser("member-pass", otherRole);
  Tab admin = OpenAdmin("admin", "/admin-area/roles");
  Tab secondTab = Open("second master holder", second.Username, "second-pass", "/admin-area/roles");
  Settle({&admin, &secondTab});
  const std::string master = MasterRoleId();

  // Gives the master role to another user and to a new one.
  admin.Send(11, {{"UserId", member.Id}, {"RoleId", master}});
  ASSERT_TRUE(admin.Next(23));
  EXPECT_EQ(RoleIdOf(member.Id), master);
  admin.Send(12, NewUserBody("newmaster", master));
  ASSERT_TRUE(admin.Next(26));
  EXPECT_EQ(Store().First<store::User>("username = ?", {"newmaster"})->RoleId, master);

  // Changes his own role, which is the master role: a name, a permission no role holds, and back.
  const std::string name = Store().First<store::Role>("id = ?", {master})->DisplayName;
  admin.Send(8, {{"RoleId", master}, {"Changes", {{"DisplayName", "Board"}, {"AddedPermissions", {"extra.flag"}}}}});
  ASSERT_TRUE(admin.Next(20));
  EXPECT_EQ(Store().First<store::Role>("id = ?", {master})->DisplayName, "Board");
  auto perms = PermissionsOf(master);
  EXPECT_NE(std::find(perms.begin(), perms.end(), "extra.flag"), perms.end());
  admin.Send(8, {{"RoleId", master}, {"Changes", {{"DisplayName", name}, {"RemovedPermissions", {"extra.flag"}}}}});
  ASSERT_TRUE(admin.Next(20));
  EXPECT_EQ(Store().First<store::Role>("id = ?", {master})->DisplayName, name);

  // Moves the master role and back.
  const auto place = Store().First<store::Role>("id = ?", {master})->SortingOrder;
  admin.Send(9, {{"RoleId", master}, {"Direction", 1}});
  ASSERT_TRUE(admin.Next(21));
  EXPECT_EQ(Store().First<store::Role>("id = ?", {master})->SortingOrder, place + 1);
  admin.Send(9, {{"RoleId", master}, {"Direction", -1}});
  ASSERT_TRUE(admin.Next(21));
  EXPECT_EQ(Store().First<store::Role>("id = ?", {master})->SortingOrder, place);

  // Deletes a master role (a second one, so the suite keeps its own).
  const std::string spareMaster = MakeRole({}, "Spare master three");
  ASSERT_TRUE(Store().Update<store::Role>("id = ?", {spareMaster}, {{"master", true}}));
  admin.Send(10, {{"RoleId", spareMaster}});
  ASSERT_TRUE(admin.Next(22));
  EXPECT_FALSE(Store().First<store::Role>("id = ?", {spareMaster}));

  // A holder gives himself another role (his tab heard of the other changes on the way).
  secondTab.Drain();
  secondTab.Send(11, {{"UserId", second.Id}, {"RoleId", otherRole}});
  ASSERT_TRUE(secondTab.Next(23));
  EXPECT_EQ(RoleIdOf(second.Id), otherRole);

  EXPECT_TRUE(admin.Quiet(kNoPermissions, std::chrono::milliseconds(200)));
  EXPECT_EQ(AuditCount("User " + Admin().Id + " was refused"), 0u);
  EXPECT_EQ(AuditCount("User " + second.Id + " was refused"), 0u);
}

}  // namespace
}  // namespace accounts_test
