// The user who started a run is notified, through the real binary with real python3 scripts
// (tests/support/fixtures/notify), when a step waits for input or a pause, when a step fails and
// when the run finishes; nobody else is, and GROUPTASKS_NOTIFY_STARTER=false stops it.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/suite_server.hpp"
#include "support/tabs.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::PollFor;

constexpr const char* kCategory = "notify";

void CopyNotifyGroups(test_support::ServerProcess& server) {
  fs::path groups = server.Path("groupTasks/groups");
  fs::create_directories(groups);
  fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / kCategory, groups, fs::copy_options::recursive);
}

struct Person {
  store::User user;
  test_support::Tab tab;
};

class NotifyHelpers : public test_support::SuiteServer {
 protected:
  // A user who may start and see the category's runs, with one tab on its topic.
  static Person Operator(const std::string& name) {
    std::vector<std::string> perms;
    for (const char* what : {"new_task", "view"}) perms.push_back(fmt::format("group_tasks.overview.{}.{}", kCategory, what));
    Person p{test_support::MakeUser(Store(), test_support::MakeRole(Store(), perms)), {}};
    std::string token = test_support::MakeSession(Store(), p.user.Id, util::GetSessionExpiresAtTime());
    auto ws = test_support::ConnectTab(Port(), token);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) return p;
    p.tab.name = name;
    p.tab.ws = std::make_unique<test_support::WsClient>(std::move(*ws));
    p.tab.Send(23, {{"topic", std::string("/group-tasks/") + kCategory}});
    return p;
  }

  // Command 1; the new run's id from command 3.
  static std::string Start(test_support::Tab& tab, const std::string& group, const std::string& name,
                           const std::string& description, int steps) {
    std::string remember = util::NewUuidV4();
    tab.Send(1, {{"category", kCategory},
                 {"id", group},
                 {"globalInputs", json::array()},
                 {"groupName", name},
                 {"description", description},
                 {"numberOfSteps", steps},
                 {"rememberId", remember}});
    for (int i = 0; i < 20; ++i) {
      auto started = tab.Next(3, 10s);
      if (!started) break;
      if ((*started)["GroupTask"]["RememberId"] == remember) return (*started)["GroupTask"]["Id"];
    }
    ADD_FAILURE() << "no command 3 for " << group;
    return "";
  }

  static std::vector<store::Notification> NotesOf(const std::string& userId) {
    auto rows = Store().Find<store::Notification>({"user_id = ?", {userId}, {}, "created_at"});
    return rows ? *rows : std::vector<store::Notification>{};
  }

  // The user's notifications whose title ends in the run's console route.
  static std::vector<store::Notification> NotesOfRun(const std::string& userId, const std::string& runId) {
    std::vector<store::Notification> out;
    for (auto& n : NotesOf(userId)) {
      if (n.Title.ends_with(" #/groups/notify/task/" + runId)) out.push_back(n);
    }
    return out;
  }

  static int StatusOf(const std::string& runId) {
    auto row = Store().First<store::GroupTasks>("id = ?", {runId}, {"id", "status"});
    return row ? row->Status : -1;
  }
};

class GroupTasksNotify : public NotifyHelpers {
 protected:
  static void SetUpTestSuite() { StartServer({.prepare = CopyNotifyGroups}); }
};

TEST_F(GroupTasksNotify, TheStarterIsToldOfEachStopOfItsRunAndNobodyElseIs) {
  Person starter = Operator("starter");
  Person other = Operator("other");
  ASSERT_TRUE(starter.tab.ws && other.tab.ws);

  struct Case {
    const char* group;
    const char* name;
    int steps;
    int status;         // the run's stored state when it stops
    const char* what;   // the end of the title before the route
  };
  const Case cases[] = {
      {"a_input", "Asks first", 1, 5, "waits for input at step 1"},
      {"b_fail", "Fails", 1, 4, "failed at step 1"},
      {"c_done", "Two steps", 2, 1, "finished"},
      {"d_pause", "Pauses", 2, 6, "is paused after step 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    std::string description = std::string("run of ") + c.group;
    std::string id = Start(starter.tab, c.group, c.name, description, c.steps);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(PollFor([&] { return !NotesOfRun(starter.user.Id, id).empty(); }, 20s))
        << "status " << StatusOf(id) << ", notifications: " << NotesOf(starter.user.Id).size() << "\n" << Stderr();
    EXPECT_EQ(StatusOf(id), c.status);

    auto notes = NotesOfRun(starter.user.Id, id);
    ASSERT_EQ(notes.size(), 1u);  // one for the stop, none for a step that went on
    std::string title = fmt::format("{}: \"{}\" {} #/groups/notify/task/{}", c.name, description, c.what, id);
    EXPECT_EQ(notes[0].Title, title);
    EXPECT_EQ(notes[0].Type, 1);

    // Announced on the starter's tab as it was stored.
    auto added = starter.tab.Next(41, 5s);
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["Notification"]["Id"], notes[0].Id);
    EXPECT_EQ((*added)["Notification"]["Title"], title);
  }
  // A second stop of the same run is told again: the input given, the step runs and finishes.
  std::string id = Start(starter.tab, "a_input", "Asks first", "given later", 1);
  ASSERT_TRUE(PollFor([&] { return NotesOfRun(starter.user.Id, id).size() == 1; }, 20s));
  auto step = Store().First<store::GroupTaskSteps>("group_tasks_id = ?", {id});
  ASSERT_TRUE(step);
  starter.tab.Send(3, {{"groupTaskId", id}, {"category", kCategory}, {"groupId", "a_input"}, {"step", 1},
                       {"taskStepId", step->Id}, {"taskInputs", {{"name", "x"}}}});
  ASSERT_TRUE(PollFor([&] { return NotesOfRun(starter.user.Id, id).size() == 2; }, 20s)) << Stderr();
  EXPECT_EQ(NotesOfRun(starter.user.Id, id)[1].Title, "Asks first: \"given later\" finished #/groups/notify/task/" + id);

  // The other user saw the same runs on the topic but got no notification.
  EXPECT_TRUE(NotesOf(other.user.Id).empty());
  EXPECT_TRUE(other.tab.Quiet(41, 300ms));
}

class GroupTasksNotifyOff : public NotifyHelpers {
 protected:
  static void SetUpTestSuite() {
    StartServer({.environment = {{"GROUPTASKS_NOTIFY_STARTER", "false"}}, .prepare = CopyNotifyGroups});
  }
};

TEST_F(GroupTasksNotifyOff, TheSettingTurnsTheNotificationsOff) {
  Person starter = Operator("starter");
  ASSERT_TRUE(starter.tab.ws);
  std::string failed = Start(starter.tab, "b_fail", "Fails", "off", 1);
  std::string done = Start(starter.tab, "c_done", "Two steps", "off", 2);
  ASSERT_TRUE(PollFor([&] { return StatusOf(failed) == 4 && StatusOf(done) == 1; }, 20s));
  // A notification would follow the stored state within milliseconds.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(NotesOf(starter.user.Id).empty());
  EXPECT_TRUE(starter.tab.Quiet(41, 300ms));
}

}  // namespace
