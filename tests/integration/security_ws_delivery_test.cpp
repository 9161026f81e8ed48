// /ws grants what HTTP grants, against the real binary: the step commands (retry, continue,
// typing) need new_task for the group task's stored category, and topic messages reach a tab
// only when its user's role allows the topic at the moment of sending, whatever it subscribed
// to; a changed role counts for the next message without reconnecting.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "permissions/catalogue.hpp"
#include "security_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace security_test;
using nlohmann::json;
using test_support::BarrierTab;
using test_support::GroupTaskIdOf;

constexpr const char* kCategory = "runner";  // of the fixture group f_inputs
constexpr const char* kGroup = "f_inputs";

std::string Perm(const char* permissionTemplate, const std::string& category) {
  return permissions::ConvertXYPermission(permissionTemplate, category);
}
std::string View(const std::string& category) { return Perm("group_tasks.overview.XY.view", category); }
std::string NewTask(const std::string& category) { return Perm("group_tasks.overview.XY.new_task", category); }

class SecurityWsDelivery : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer({}, {}, [](const test_support::ServerProcess& server) {
      fs::path groups = server.Path("groupTasks/groups");
      fs::create_directories(groups);
      fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "runner" / kGroup, groups / kGroup, fs::copy_options::recursive);
    });
  }

  struct Signed {
    store::User user;
    std::string token;
  };

  // A user of the master role, which holds every permission of the catalogue.
  static Signed Master() {
    auto role = Store().First<store::Role>("master = ?", {true}, {"id"});
    EXPECT_TRUE(role);
    store::User user = test_support::MakeUser(Store(), role ? role->Id : "", {});
    return {user, MakeSession(user.Id)};
  }
  static Signed WithRole(const std::string& roleId) {
    store::User user = test_support::MakeUser(Store(), roleId, {});
    return {user, MakeSession(user.Id)};
  }

  // A tab on its own session of `token`, subscribed to `topic` (when given).
  static std::unique_ptr<BarrierTab> Open(const std::string& token, const std::string& topic) {
    auto ws = ConnectWs(token);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) return nullptr;
    auto tab = std::make_unique<BarrierTab>(std::move(*ws));
    if (!topic.empty()) tab->Subscribe(topic);
    return tab;
  }

  struct WaitingStep {
    std::string groupTaskId;
    std::string stepId;
  };

  // Starts f_inputs from `tab` (on the category's topic) and waits until its first step asks
  // for input.
  static WaitingStep StartWaitingGroupTask(BarrierTab& tab) {
    std::string remember = util::NewUuidV4();
    tab.Command(1, {{"category", kCategory}, {"id", kGroup}, {"globalInputs", json::array()}, {"groupName", kGroup},
                    {"description", "delivery"}, {"numberOfSteps", 2}, {"rememberId", remember}});
    WaitingStep waiting;
    for (int i = 0; i < 50 && waiting.groupTaskId.empty(); ++i) {
      auto started = tab.WaitFor(3, 10s);
      if (!started) break;
      if ((*started)["Body"]["GroupTask"]["RememberId"] == remember) {
        waiting.groupTaskId = (*started)["Body"]["GroupTask"]["Id"];
      }
    }
    EXPECT_FALSE(waiting.groupTaskId.empty()) << "no command 3";
    for (int i = 0; i < 50 && waiting.stepId.empty(); ++i) {
      auto step = tab.WaitFor(5, 10s);
      if (!step) break;
      const auto& body = (*step)["Body"];
      if (body["GroupTasksId"] == waiting.groupTaskId && body["Status"] == 5) waiting.stepId = body["Id"];
    }
    EXPECT_FALSE(waiting.stepId.empty()) << "the step did not ask for input";
    (void)tab.Drain();  // the start's own messages
    return waiting;
  }

  static json Typing(const std::string& userId, const WaitingStep& at, const std::string& category,
                     const std::string& value) {
    return {{"lockedByUserId", userId}, {"groupTaskId", at.groupTaskId}, {"step", 1}, {"rememberId", "r-" + value},
            {"category", category},     {"parameterName", "name"},       {"value", value}};
  }

  // Commands 2, 3 and 5 of `user` on the waiting step, naming `category`.
  static std::vector<std::pair<int, json>> StepCommands(const store::User& user, const WaitingStep& at,
                                                        const std::string& category) {
    json target = {{"groupTaskId", at.groupTaskId}, {"category", category}, {"groupId", kGroup}, {"step", 1},
                   {"taskStepId", at.stepId}};
    json cont = target;
    cont["taskInputs"] = {{"name", "Mallory"}};
    return {{2, target}, {3, cont}, {5, Typing(user.Id, at, category, "Mallory")}};
  }

  static json Steps(const std::string& token, const std::string& groupTaskId) {
    auto answer = Call("GET", std::string("/v1/grouptasks/") + kCategory + "/steps/" + groupTaskId,
                       {{"X-Authorization", token}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
};

TEST_F(SecurityWsDelivery, StepCommandsNeedNewTaskForTheGroupTasksStoredCategory) {
  Signed admin = Master();
  auto watch = Open(admin.token, std::string("/group-tasks/") + kCategory);
  ASSERT_TRUE(watch);
  const WaitingStep waiting = StartWaitingGroupTask(*watch);
  ASSERT_FALSE(waiting.stepId.empty());

  // May look at the category, but not start in it.
  Signed viewer = WithRole(MakeRole({View(kCategory)}));
  // May start group tasks, but in another category, and names that one.
  Signed elsewhere = WithRole(MakeRole({NewTask("other"), View("other")}));
  auto viewerTab = Open(viewer.token, std::string("/group-tasks/") + kCategory);
  auto elsewhereTab = Open(elsewhere.token, "/group-tasks/other");
  ASSERT_TRUE(viewerTab && elsewhereTab);

  for (const auto& [cmd, body] : StepCommands(viewer.user, waiting, kCategory)) {
    viewerTab->Command(cmd, body);
    EXPECT_EQ(viewerTab->Received(25).size(), 1u) << "command " << cmd << " of a user without new_task";
  }
  for (const auto& [cmd, body] : StepCommands(elsewhere.user, waiting, "other")) {
    elsewhereTab->Command(cmd, body);
    EXPECT_TRUE(elsewhereTab->Received(25).empty()) << "command " << cmd;
  }

  // Nothing changed: nothing ran or was announced, the step still waits without lock or input.
  std::this_thread::sleep_for(500ms);
  for (const auto& m : watch->Drain()) {
    EXPECT_NE(GroupTaskIdOf(m), waiting.groupTaskId) << m.dump();
  }
  auto row = Store().First<store::GroupTaskSteps>("id = ?", {waiting.stepId});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 5);
  json shown = Steps(admin.token, waiting.groupTaskId);
  ASSERT_EQ(shown["GroupTaskSteps"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["GroupTask"]["Status"], 5);
  EXPECT_EQ(shown["GroupTaskSteps"][0]["LockedByUserId"], "");
  EXPECT_EQ(shown.dump().find("Mallory"), std::string::npos) << shown.dump();
  EXPECT_EQ(*Store().Count<store::GroupTaskSteps>("group_tasks_id = ?", {waiting.groupTaskId}), 1);

  // A holder of new_task for the stored category types, and everyone watching sees it.
  Signed starter = WithRole(MakeRole({NewTask(kCategory), View(kCategory)}));
  auto starterTab = Open(starter.token, "");
  ASSERT_TRUE(starterTab);
  starterTab->Command(5, Typing(starter.user.Id, waiting, kCategory, "Alice"));
  EXPECT_TRUE(starterTab->Received(25).empty());
  auto typed = watch->WaitFor(16, 5s);
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["Body"]["value"], "Alice");
  EXPECT_EQ(Steps(admin.token, waiting.groupTaskId)["GroupTaskSteps"][0]["LockedByUserId"], starter.user.Id);
}

TEST_F(SecurityWsDelivery, TopicMessagesReachOnlyWhomTheRoleAllowsWhenTheyAreSent) {
  Signed admin = Master();
  auto adminTab = Open(admin.token, std::string("/group-tasks/") + kCategory);
  ASSERT_TRUE(adminTab);
  const WaitingStep waiting = StartWaitingGroupTask(*adminTab);
  ASSERT_FALSE(waiting.stepId.empty());
  auto adminProfile = Open(admin.token, "/user-profile");
  ASSERT_TRUE(adminProfile);

  // Views only a category whose topic begins with the runner category's.
  const std::string role = MakeRole({View(std::string(kCategory) + "2")});
  Signed limited = WithRole(role);
  const std::vector<std::string> topics = {"/",
                                           "/group-tasks/",
                                           std::string("/group-tasks/") + kCategory,
                                           std::string("/group-tasks/") + kCategory + "2",
                                           "/admin-area/roles",
                                           "/admin-area/manage",
                                           "/consoles",
                                           "/user-profile",
                                           "/users"};
  std::map<std::string, std::unique_ptr<BarrierTab>> tabs;
  for (const auto& topic : topics) {
    tabs[topic] = Open(MakeSession(limited.user.Id), topic);
    ASSERT_TRUE(tabs[topic]) << topic;
  }

  // One message to each topic the server sends to, all sent by the hub before the barriers:
  // 16 to the category, 19 to roles and users, 45 to manage and consoles, 30 to the admin's own
  // profile. Returns what each of the limited user's tabs received of them.
  int round = 0;
  auto provoke = [&] {
    ++round;
    adminTab->Command(5, Typing(admin.user.Id, waiting, kCategory, "round" + std::to_string(round)));
    adminTab->Command(7, json::object());
    adminTab->Command(27, {{"DisplayName", "lm"}, {"Address", "http://lm.invalid/?key=secret"}});
    adminTab->Command(19, {{"Name", "key"}});
    adminTab->Drain();
    EXPECT_EQ(adminProfile->Received(30).size(), 1u) << "the admin's own profile message";
    std::map<std::string, std::set<int>> got;
    for (auto& [topic, tab] : tabs) {
      got[topic];
      for (const auto& m : tab->Drain()) {
        int cmd = m["Cmd"];
        if (cmd == 16 || cmd == 19 || cmd == 45 || cmd == 30) got[topic].insert(cmd);
      }
    }
    return got;
  };
  auto expected = [&](std::map<std::string, std::set<int>> extra) {
    std::map<std::string, std::set<int>> out;
    for (const auto& topic : topics) out[topic];
    out["/users"] = {19};  // as GET /v1/users/, open to every signed-in user
    for (auto& [topic, cmds] : extra) out[topic].insert(cmds.begin(), cmds.end());
    return out;
  };
  auto changeRole = [&](const json& changes) {
    adminTab->Command(8, {{"RoleId", role}, {"Changes", changes}});
    adminTab->Drain();
  };

  EXPECT_EQ(provoke(), expected({})) << "without permissions";

  // Granted to the role: the next message arrives on the same connection; revoked: it stops.
  changeRole({{"AddedPermissions", {View(kCategory)}}});
  // (The tab on the longer topic matches the runner category's topic by prefix, and now the
  // user may view that category.)
  EXPECT_EQ(provoke(), expected({{std::string("/group-tasks/") + kCategory, {16}},
                                 {std::string("/group-tasks/") + kCategory + "2", {16}}}))
      << "view granted";
  changeRole({{"RemovedPermissions", {View(kCategory)}}});
  EXPECT_EQ(provoke(), expected({})) << "view revoked";

  changeRole({{"AddedPermissions", {"admin_area.roles.update_role", "admin_area.manage.add_log_manager_server_connection"}}});
  EXPECT_EQ(provoke(), expected({{"/admin-area/roles", {19}}, {"/admin-area/manage", {45}}, {"/consoles", {45}}}))
      << "role and management permissions granted";
  changeRole({{"RemovedPermissions", {"admin_area.roles.update_role", "admin_area.manage.add_log_manager_server_connection"}}});
  EXPECT_EQ(provoke(), expected({})) << "role and management permissions revoked";

  // Another role for the user counts at once as well, and so does the deletion of that role.
  const std::string consoles = MakeRole({"consoles.view"});
  adminTab->Command(11, {{"UserId", limited.user.Id}, {"RoleId", consoles}});
  adminTab->Drain();
  EXPECT_EQ(provoke(), expected({{"/consoles", {45}}})) << "user given a role with consoles.view";
  adminTab->Command(10, {{"RoleId", consoles}});
  adminTab->Drain();
  EXPECT_EQ(provoke(), expected({})) << "that role deleted";
}

// The master role's refresh after a re-scan counts too: a tab open before the re-scan hears of
// the new category's reload.
TEST_F(SecurityWsDelivery, ARescannedMasterRoleReceivesTheNewCategoryAtOnce) {
  Signed admin = Master();
  auto tab = Open(admin.token, "/group-tasks/fresh");
  ASSERT_TRUE(tab);
  fs::path folder = Server().Path("groupTasks/groups/fresh_group");
  fs::create_directories(folder);
  std::ofstream(folder / "index.json") << R"({"category": "fresh", "name": "Fresh", "tasks": []})";

  tab->Command(26, json::object());
  tab->Command(4, {{"category", "fresh"}});
  auto reloaded = tab->WaitFor(8, 5s);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)["Body"]["Category"], "fresh");
  fs::remove_all(folder);
}

}  // namespace
