// Log manager connections (commands 27, 28 and GET /v1/lmsc/) and the four messages that follow
// a category re-scan (command 26).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"

namespace account_tests {
namespace {

namespace fs = std::filesystem;

// Runs a server on two task groups written to disk, one in category Alpha and one in Beta, and
// checks how log manager connections and a category re-scan reach tabs on different topics.
// Connections are added with 27 and removed with 28, announced with 45 and 46, and read back over
// GET /v1/lmsc/. Command 26 re-reads the groups and sends 44 with different bodies to different
// tabs. The last test deletes the Beta folder from the suite's server, so a test placed after it
// cannot count on that category.
void WriteGroup(const test_support::ServerProcess& server, const std::string& folder, const std::string& category) {
  fs::path dir = server.Path("groupTasks/groups/" + folder);
  fs::create_directories(dir);
  std::ofstream(dir / "index.json") << json{{"category", category}, {"name", folder}, {"tasks", json::array()}}.dump();
}

class AccountsLmsc : public AccountServer {
 protected:
  static void SetUpTestSuite() {
    StartServer([](test_support::ServerProcess& server) {
      WriteGroup(server, "g_alpha", "Alpha");
      WriteGroup(server, "g_beta", "Beta");
    });
  }
};

TEST_F(AccountsLmsc, ConnectionsAreAddedAndRemovedForManageThenConsoles) {
  SignedIn admin = SignInAdmin();
  EXPECT_EQ(CallJson("GET", "/v1/lmsc/", Auth(admin.token)), json::array());

  auto manage = Open(admin.token, "/admin-area/manage");
  auto consoles = Open(admin.token, "/consoles");
  auto users = Open(admin.token, "/users");

  manage->Command(27, {{"DisplayName", "Main"}, {"Address", "http://logs.example:8080"}});
  manage->Command(27, {{"DisplayName", ""}, {"Address", "http://logs.example:8080"}});
  auto added = consoles->WaitFor(45);
  ASSERT_TRUE(added);
  const json& record = (*added)["Body"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "DisplayName", "Address", "CreatedAt"}));
  EXPECT_EQ(record["DisplayName"], "Main");
  EXPECT_EQ(record["Address"], "http://logs.example:8080");
  EXPECT_TRUE(consoles->WaitFor(45));
  // Both tabs hand out their messages in order of arrival, so the first 45 here must equal the
  // first one at the consoles tab, Id and CreatedAt included.
  EXPECT_EQ(manage->WaitFor(45), added);
  EXPECT_TRUE(manage->WaitFor(45));
  EXPECT_TRUE(users->Received(45).empty());
  const std::string id = record["Id"];
  EXPECT_TRUE(WaitForAudit("User " + admin.user.Id + " has added log manager server connection with id " + id +
                           ", display name Main and address http://logs.example:8080"));

  // Same address twice: both kept; a holder of consoles.view may list them, a user without
  // a management or consoles permission may not (the addresses can hold keys).
  SignedIn plain = SignInNewUser();
  // A signed-in user without the permission gets 401, the same status as the call with no token
  // below.
  EXPECT_EQ(Call("GET", "/v1/lmsc/", Auth(plain.token)).status, 401);
  SignedIn console = SignInNewUser({"consoles.view"});
  json listed = CallJson("GET", "/v1/lmsc/", Auth(console.token));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["Address"], listed[1]["Address"]);
  EXPECT_EQ(Call("GET", "/v1/lmsc/").status, 401);

  // An unknown id is announced too.
  manage->Command(28, {{"Id", "no-such-connection"}});
  auto unknown = consoles->WaitFor(46);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["Body"], "no-such-connection");
  manage->Command(28, {{"Id", id}});
  // This tab has not yet read its copy of the unknown id's message, so that one comes first and
  // the real id second.
  auto removed = manage->WaitFor(46);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["Body"], "no-such-connection");
  removed = manage->WaitFor(46);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["Body"], id);
  EXPECT_TRUE(consoles->WaitFor(46));
  // Of two connections one is left, so the unknown id removed nothing.
  EXPECT_EQ(CallJson("GET", "/v1/lmsc/", Auth(admin.token)).size(), 1u);
  EXPECT_TRUE(users->Received(46).empty());
  EXPECT_TRUE(WaitForAudit("User " + admin.user.Id + " has removed log manager server connection with id " + id));
}

TEST_F(AccountsLmsc, CommandsWithoutThePermissionOrWithWrongTypesChangeNothing) {
  SignedIn admin = SignInAdmin();
  SignedIn plain = SignInNewUser();
  auto watcher = Open(admin.token, "/admin-area/manage");
  auto tab = Open(plain.token, "/admin-area/manage");
  // Compared again at the end, so the test does not depend on how many connections are stored when
  // it starts.
  auto before = CallJson("GET", "/v1/lmsc/", Auth(admin.token)).size();

  tab->Command(27, {{"DisplayName", "x"}, {"Address", "y"}});
  tab->Command(28, {{"Id", "whatever"}});
  tab->Command(26);
  auto seen = tab->Drain();
  std::size_t refusals = 0;
  for (const auto& m : seen) refusals += m["Cmd"] == 25 ? 1 : 0;
  EXPECT_EQ(refusals, 3u);

  watcher->Command(27, {{"DisplayName", 1}, {"Address", "y"}});
  watcher->Command(28, {{"Id", json::array()}});
  // The watcher's tab is read here for the first time, so this covers the plain user's three
  // refused commands as well as the two malformed ones.
  for (const auto& m : watcher->Drain()) {
    EXPECT_NE(m["Cmd"], 45);
    EXPECT_NE(m["Cmd"], 46);
    EXPECT_NE(m["Cmd"], 44);
  }
  EXPECT_EQ(CallJson("GET", "/v1/lmsc/", Auth(admin.token)).size(), before);
}

TEST_F(AccountsLmsc, RescanSendsFourMessagesInOrder) {
  SignedIn admin = SignInAdmin();
  SignedIn plain = SignInNewUser();
  SignedIn manager = SignInNewUser({"admin_area.manage.add_log_manager_server_connection"});
  auto roles = Open(admin.token, "/admin-area/roles");
  auto manage = Open(admin.token, "/admin-area/manage");
  auto other = Open(manager.token, "/admin-area/manage");
  auto outsider = Open(plain.token, "/admin-area/manage");
  // Without this row beforehand, its absence at the end would prove nothing about the re-scan.
  ASSERT_TRUE(Store().First<store::RolePermission>("permission_id = ?",
                                                   {std::string("group_tasks.overview.beta.view")}));

  // The folder has to go before the command is sent, because the re-scan takes the groups as it
  // finds them on disk.
  fs::remove_all(Server().Path("groupTasks/groups/g_beta"));
  roles->Command(26);

  auto masterRoleId = Store().First<store::Role>("master = ?", {true});
  ASSERT_TRUE(masterRoleId);
  auto bodiesOf44 = [](Tab& tab) {
    std::vector<json> out;
    for (auto& m : tab.Drain()) {
      if (m["Cmd"] == 44) out.push_back(m["Body"]);
    }
    return out;
  };
  // The dots on both sides match a whole part of a name, as in group_tasks.overview.beta.view, and
  // not a longer word that contains beta.
  auto hasBeta = [](const json& names) {
    for (const auto& n : names) {
      if (n.get<std::string>().find(".beta.") != std::string::npos) return true;
    }
    return false;
  };

  // A master-role tab on the roles topic: permissions, categories, master role.
  auto onRoles = bodiesOf44(*roles);
  ASSERT_EQ(onRoles.size(), 3u);
  ASSERT_TRUE(onRoles[0].contains("UserPermissions"));
  EXPECT_FALSE(hasBeta(onRoles[0]["UserPermissions"]));
  // hasBeta is also false for an empty list, so the size check shows that permissions were really
  // sent.
  EXPECT_TRUE(onRoles[0]["UserPermissions"].size() > 21u);
  EXPECT_EQ(onRoles[1], json({{"AvailableCategories", {"Alpha"}}}));
  EXPECT_EQ(onRoles[2]["MasterRoleId"], masterRoleId->Id);
  EXPECT_EQ(onRoles[2]["MasterRolePermissions"], onRoles[0]["UserPermissions"]);

  // A master-role tab on the manage topic: permissions, the empty message, categories.
  auto onManage = bodiesOf44(*manage);
  // Put together, the two tabs give the order of all four messages: permissions, empty,
  // categories, master role. The roles tab lacks the empty one and this tab lacks the master role.
  ASSERT_EQ(onManage.size(), 3u);
  EXPECT_TRUE(onManage[0].contains("UserPermissions"));
  EXPECT_TRUE(onManage[1].is_null());
  EXPECT_TRUE(onManage[2].contains("AvailableCategories"));

  // Another holder of a management permission on the manage topic: the empty message, then
  // categories; a user without one only the categories, which go to everybody.
  auto onOther = bodiesOf44(*other);
  ASSERT_EQ(onOther.size(), 2u);
  EXPECT_TRUE(onOther[0].is_null());
  EXPECT_EQ(onOther[1], json({{"AvailableCategories", {"Alpha"}}}));
  EXPECT_EQ(bodiesOf44(*outsider), std::vector<json>({json({{"AvailableCategories", {"Alpha"}}})}));

  // The re-scan also deletes the stored permission of the vanished category, so no role keeps it.
  EXPECT_FALSE(Store().First<store::RolePermission>("permission_id = ?",
                                                    {std::string("group_tasks.overview.beta.view")}));
  EXPECT_EQ(CallJson("GET", "/v1/user/", Auth(plain.token))["AvailableCategories"], json({"Alpha"}));
}

}  // namespace
}  // namespace account_tests
