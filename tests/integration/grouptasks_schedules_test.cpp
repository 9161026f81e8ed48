// Schedules through the real binary: the routes and their refusals, the live updates on the
// category's topic, runs started by the scheduler thread (also by two processes on one
// database), missed due times, and a creator who lost the permission.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "permissions/catalogue.hpp"
#include "security_fixture.hpp"
#include "support/private_mariadb.hpp"

namespace {

using namespace security_test;
using nlohmann::json;
namespace fs = std::filesystem;

// The permissions, group files, request bodies and topic below are all built from this one value,
// so the rights given to a user match the groups on disk.
constexpr const char* kCategory = "schedcat";

std::string NewTask() { return permissions::ConvertXYPermission("group_tasks.overview.XY.new_task", kCategory); }
std::string View() { return permissions::ConvertXYPermission("group_tasks.overview.XY.view", kCategory); }

// "quick" prints its input and ends; "empty" has no tasks.
void WriteGroups(const test_support::ServerProcess& server) {
  // Puts both groups where the server process looks for them, below its own working folder. A
  // second process needs its own call, as SchedulesTwoProcesses makes.
  fs::create_directories(server.Path("groupTasks/groups/quick"));
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before anything can read it half written.
  std::ofstream(server.Path("groupTasks/groups/quick/index.json"))
      << R"({"category": ")" << kCategory
      << R"(", "name": "Quick", "globalInputs": [{"parameterName": "host", "type": "text", "displayName": "Host"}],)"
      << R"( "tasks": [{"name": "Only", "scriptPath": "only.py"}]})";
  std::ofstream(server.Path("groupTasks/groups/quick/only.py")) << "print('ran')\n";
  fs::create_directories(server.Path("groupTasks/groups/empty"));
  // Because the category matches, a request for this group gets past the group lookup and is
  // refused with 422 for its empty task list, not with "not found in the category".
  std::ofstream(server.Path("groupTasks/groups/empty/index.json"))
      << R"({"category": ")" << kCategory << R"(", "name": "Empty", "tasks": []})";
}

// A body the create route accepts as it stands, so a test names only what it wants different.
// Overrides replace whole top-level keys and merge nothing: {{"GlobalInputs", "h1"}} puts a string
// where the list was.
json Body(const std::string& description, const std::string& cron, json overrides = json::object()) {
  // The nested braces of GlobalInputs make a list of one object, [{"host": "h1"}]. The server
  // stores it in another form, [{"parameterName":"host","value":"h1"}], which is what the tests
  // compare with.
  json body = {{"Category", kCategory},   {"GroupId", "quick"}, {"Description", description},
               {"GlobalInputs", {{{"host", "h1"}}}}, {"Cron", cron},     {"Enabled", true},
               {"OverlapPolicy", "skip"}};
  for (auto& [k, v] : overrides.items()) body[k] = v;
  return body;
}

class Schedules : public ServerSuite {
 protected:
  // One server and one database serve all tests of the suite, so rows of earlier tests may still
  // be there. The tests therefore make their own users and mostly put a UUID in the description
  // they search by.
  static void SetUpTestSuite() { StartServer({}, {}, WriteGroups); }

  static Headers AuthOf(const std::string& userId) {
    return {{"X-Authorization", MakeSession(userId)}, {"Content-Type", "application/json"}};
  }
  // Sends one request under a new session of the user. A null body stands for no body at all, so
  // this helper cannot send the JSON value null.
  static test_support::HttpResponse Send(const std::string& userId, std::string_view method, const std::string& target,
                                         const json& body = nullptr) {
    return Call(method, target, AuthOf(userId), body.is_null() ? std::string() : body.dump());
  }
  // A started run carries the description of its schedule, which is how runs are found here. A
  // failed query gives -1, so it can never pass for the expected count of 0.
  static std::int64_t RunsOf(const std::string& description) {
    return Store().Count<store::GroupTasks>("description = ?", {description}).value_or(-1);
  }
  // Makes the schedule due now, as if its time had come (or had come `ago` before).
  static void MakeDue(const std::string& id, std::chrono::milliseconds ago = std::chrono::milliseconds{0}) {
    // Writes the due time straight to the row, past the routes; the scheduler meets it when it
    // next reads the table. With `ago` at ten minutes the row looks as if its time came ten
    // minutes back. A failed assertion leaves only this helper, and the test goes on.
    ASSERT_TRUE(Store().Update<store::GroupTaskSchedules>("id = ?", {id}, {{"next_run_at", util::Now() - ago}}));
  }
  static store::GroupTaskSchedules Row(const std::string& id) {
    // A missing row is recorded as a failure and an empty record is returned, so callers can read
    // fields without checking and the test still fails.
    auto row = Store().First<store::GroupTaskSchedules>("id = ?", {id});
    EXPECT_TRUE(row) << id;
    return row ? *row : store::GroupTaskSchedules{};
  }
};

TEST_F(Schedules, RefusesBadInputWithTheFieldNamed) {
  store::User user = MakeUser({NewTask()});
  store::User viewer = MakeUser({View()});
  struct Case {
    const char* name;
    std::string userId;
    json body;
    int status;
    std::string err;  // "" for a bare status
  };
  // The bodies differ from a valid one only in what the case is about, so the error can have no
  // other cause. The empty group also drops the inputs, since it declares none. In "0 0 31 2 *"
  // each field is within its range; only together do they fail, as February has no 31st.
  const std::vector<Case> cases = {
      {"minute out of range", user.Id, Body("bad", "61 * * * *"), 400, "Cron: minute field: 61 is out of range 0-59"},
      {"day of week name", user.Id, Body("bad", "0 0 * * xyz"), 400,
       "Cron: day of week field: 'xyz' is neither a number nor a name (sun-sat)"},
      {"four fields", user.Id, Body("bad", "0 0 * *"), 400,
       "Cron: expected 5 fields (minute, hour, day of month, month, day of week), found 4"},
      {"no such date", user.Id, Body("bad", "0 0 31 2 *"), 400, "Cron: the expression matches no date"},
      {"overlap policy", user.Id, Body("bad", "* * * * *", {{"OverlapPolicy", "sometimes"}}), 400,
       "OverlapPolicy: must be \"skip\" or \"allow\""},
      {"unknown group", user.Id, Body("bad", "* * * * *", {{"GroupId", "nope"}}), 400,
       "GroupId: not found in the category"},
      {"inputs not a list", user.Id, Body("bad", "* * * * *", {{"GlobalInputs", "h1"}}), 400,
       "GlobalInputs: must be a list of objects, not string"},
      {"missing global input", user.Id, Body("bad", "* * * * *", {{"GlobalInputs", {{{"host", ""}}}}}), 422,
       "GlobalInputs: a global input has no value"},
      {"group without tasks", user.Id, Body("bad", "* * * * *", {{"GroupId", "empty"}, {"GlobalInputs", json::array()}}),
       422, "GroupId: the group has no tasks"},
      {"viewer only", viewer.Id, Body("bad", "* * * * *"), 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.userId, "POST", "/v1/schedules", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.err.empty()) EXPECT_EQ(json::parse(r.body, nullptr, false).value("err", ""), c.err) << r.body;
  }
  // All cases share the description "bad", so one count proves that no refusal left a row behind.
  EXPECT_EQ(Store().Count<store::GroupTaskSchedules>("description = ?", {"bad"}).value_or(-1), 0);

  // The preview reads the same rules.
  auto preview = Send(user.Id, "GET", "/v1/schedules/preview?cron=0%209%20*%20*%20mon-fri");
  ASSERT_EQ(preview.status, 200) << preview.body;
  json p = json::parse(preview.body);
  EXPECT_EQ(p["Description"], "At 09:00, on Monday to Friday");
  ASSERT_EQ(p["NextRuns"].size(), 5u);
  // The timestamps begin with the year and go down to the second, so comparing them as text
  // compares them in time.
  EXPECT_LT(p["NextRuns"][0].get<std::string>(), p["NextRuns"][1].get<std::string>());
  auto badPreview = Send(user.Id, "GET", "/v1/schedules/preview?cron=*%20*%20*%20*%208");
  EXPECT_EQ(badPreview.status, 400);
  EXPECT_EQ(json::parse(badPreview.body)["err"], "Cron: day of week field: 8 is out of range 0-7");
}

// Uses two live connections on the same topic: one of a permitted user, who must receive each
// change, and one of a viewer, who must receive none. The steps follow one schedule from creation
// to deletion, and each builds on the row the step before left.
TEST_F(Schedules, ChangesAreAnnouncedAndOnlyPermittedUsersSeeOrTouchThem) {
  store::User owner = MakeUser({NewTask(), View()});
  store::User other = MakeUser({NewTask(), View()});
  store::User viewer = MakeUser({View()});
  auto tab = ConnectWs(MakeSession(other.Id));
  ASSERT_TRUE(tab) << tab.error().message;
  // Command 23 subscribes the connection to a topic. The viewer sends the same command below, so
  // what keeps the messages from them later is their missing permission and not a missing request.
  ASSERT_TRUE(tab->SendText(json{{"Cmd", 23}, {"Body", {{"topic", std::string("/group-tasks/") + kCategory}}}}.dump()));
  auto viewerTab = ConnectWs(MakeSession(viewer.Id));
  ASSERT_TRUE(viewerTab);
  ASSERT_TRUE(viewerTab->SendText(json{{"Cmd", 23}, {"Body", {{"topic", std::string("/group-tasks/") + kCategory}}}}.dump()));
  // The hub takes a connection's commands in order: the answer to a later one means it subscribed.
  for (auto* ws : {&*tab, &*viewerTab}) {
    // Without this wait the schedule could be created before the hub had handled the subscription,
    // and its announcement would be lost.
    ASSERT_TRUE(ws->SendText(json{{"Cmd", 25}, {"Body", {{"notificationId", "subscribed"}}}}.dump()));
    ASSERT_TRUE(ReceiveCmd(*ws, 43, 5s));
  }

  const std::string description = "crud " + util::NewUuidV4();
  auto created = Send(owner.Id, "POST", "/v1/schedules", Body(description, "0 6 * * *"));
  ASSERT_EQ(created.status, 200) << created.body;
  json record = json::parse(created.body);
  const std::string id = record["Id"];
  EXPECT_EQ(record["CreatorUserId"], owner.Id);
  // GlobalInputs comes back as a string that holds JSON, not as a list, so it is compared as text.
  EXPECT_EQ(record["GlobalInputs"], R"([{"parameterName":"host","value":"h1"}])");
  EXPECT_EQ(record["OverlapPolicy"], "skip");
  // The zero time means "no due time"; an enabled schedule must have a real one as soon as it is
  // created.
  EXPECT_NE(record["NextRunAt"], "0001-01-01T00:00:00Z");
  // Command 51 carries the whole record after a creation or a change, 52 only the id and category
  // after a deletion.
  auto announced = ReceiveCmd(*tab, 51, 5s);
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["Body"]["Id"], id);

  // Listing: the category's schedules for those who may use them; nothing for a viewer.
  auto listed = Send(owner.Id, "GET", std::string("/v1/schedules?category=") + kCategory);
  ASSERT_EQ(listed.status, 200);
  // Looks for the id instead of comparing the whole list, because other tests put schedules in the
  // same category.
  bool found = false;
  for (const auto& s : json::parse(listed.body)) found = found || s["Id"] == id;
  EXPECT_TRUE(found);
  EXPECT_EQ(Send(viewer.Id, "GET", std::string("/v1/schedules?category=") + kCategory).status, 401);
  // Without a category the route leaves out what the user may not use, so a viewer gets an empty
  // list with 200, where naming the category gave 401.
  auto all = Send(viewer.Id, "GET", "/v1/schedules");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(json::parse(all.body), json::array());

  // A viewer can neither change nor delete it; the row stays as it was.
  EXPECT_EQ(Send(viewer.Id, "PUT", "/v1/schedules/" + id, Body(description, "* * * * *")).status, 401);
  EXPECT_EQ(Send(viewer.Id, "DELETE", "/v1/schedules/" + id).status, 401);
  EXPECT_EQ(Row(id).Cron, "0 6 * * *");

  // Another permitted user changes it and from then on it runs on their behalf; disabled, it has no due time.
  auto changed = Send(other.Id, "PUT", "/v1/schedules/" + id, Body(description, "30 7 * * 1", {{"Enabled", false}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Row(id).Cron, "30 7 * * 1");
  EXPECT_EQ(Row(id).CreatorUserId, other.Id);
  EXPECT_FALSE(Row(id).Enabled);
  EXPECT_TRUE(util::IsZero(Row(id).NextRunAt));
  // The announcement of the creation was already taken from this connection above, so the next 51
  // belongs to the change.
  auto change = ReceiveCmd(*tab, 51, 5s);
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)["Body"]["Cron"], "30 7 * * 1");
  // Minute 70 is out of range. The refused change must leave the stored expression alone, as the
  // next line checks.
  EXPECT_EQ(Send(other.Id, "PUT", "/v1/schedules/" + id, Body(description, "70 * * * *")).status, 400);
  EXPECT_EQ(Row(id).Cron, "30 7 * * 1");

  auto deleted = Send(other.Id, "DELETE", "/v1/schedules/" + id);
  EXPECT_EQ(deleted.status, 200);
  auto gone = ReceiveCmd(*tab, 52, 5s);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["Body"], (json{{"Id", id}, {"Category", kCategory}}));
  EXPECT_EQ(Store().Count<store::GroupTaskSchedules>("id = ?", {id}).value_or(-1), 0);
  EXPECT_EQ(Send(other.Id, "DELETE", "/v1/schedules/" + id).status, 404);

  // The viewer's tab got none of it (the answer to its own command comes after all of it).
  ASSERT_TRUE(viewerTab->SendText(json{{"Cmd", 25}, {"Body", {{"notificationId", "barrier"}}}}.dump()));
  bool leaked = false;
  // The callback sees the commands that arrive while the answer is awaited, so a 51 or 52 queued
  // before it sets the flag.
  EXPECT_TRUE(ReceiveCmd(*viewerTab, 43, 5s, [&](int cmd) { leaked = leaked || cmd == 51 || cmd == 52; }));
  EXPECT_FALSE(leaked);
}

TEST_F(Schedules, MissedDueTimesRunOnceWithinTheGraceAndNeverAsABacklog) {
  store::User owner = MakeUser({NewTask(), View()});
  // `overdue` is how far in the past the due time is put while the server is away, `runs` how many
  // runs may follow the restart.
  struct Case {
    const char* name;
    std::chrono::minutes overdue;
    int runs;
  };
  // For a schedule of every minute, ten minutes late means about ten missed due times, of which
  // one run is made; 180 minutes late gives none. The limit of the grace lies between the two, and
  // the test does not pin it closer.
  const Case cases[] = {{"ten minutes late", std::chrono::minutes{10}, 1}, {"three hours late", std::chrono::minutes{180}, 0}};
  // Kept in the order of `cases`: made[i] belongs to cases[i] in both loops below.
  std::vector<std::pair<std::string, std::string>> made;  // description, id
  for (const auto& c : cases) {
    std::string description = std::string(c.name) + " " + util::NewUuidV4();
    // Every minute: a backlog would be many runs. Made disabled so that no minute passes while
    // the first server still runs it; it is enabled while the server is away.
    auto r = Send(owner.Id, "POST", "/v1/schedules", Body(description, "* * * * *", {{"Enabled", false}}));
    ASSERT_EQ(r.status, 200) << r.body;
    made.emplace_back(description, json::parse(r.body)["Id"]);
  }
  // The server is away while the due times pass, and starts again.
  Server().Kill();
  for (std::size_t i = 0; i < made.size(); ++i) {
    // With no server to ask, the row is changed in the database. Nothing can start a run between
    // this update and the next.
    ASSERT_TRUE(Store().Update<store::GroupTaskSchedules>("id = ?", {made[i].second}, {{"enabled", true}}));
    MakeDue(made[i].second, cases[i].overdue);
  }
  ASSERT_TRUE(Server().StartAndWaitForPort(Port())) << Server().Stderr();
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& [description, id] = made[i];
    // A due time in the future shows that the scheduler has dealt with the row, whether it ran or
    // skipped it. The case with no runs has no run to wait for, so its count would mean nothing
    // before this.
    EXPECT_TRUE(PollFor([&] { return Row(id).NextRunAt > util::Now(); }, 10s));
    // Leaves time for a second, unwanted run to appear before they are counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(RunsOf(description), cases[i].runs);
    // The next full minute is at most 60 s away, with one second to spare. This shows that the
    // next due time is reckoned from now and not from the missed one.
    EXPECT_LE(Row(id).NextRunAt, util::Now() + std::chrono::seconds(61));
    if (cases[i].runs == 1) {
      auto run = Store().First<store::GroupTasks>("description = ?", {description});
      ASSERT_TRUE(run);
      EXPECT_EQ(Row(id).LastGroupTaskId, run->Id);
      EXPECT_EQ(run->CreatorUserId, owner.Id);
      EXPECT_EQ(run->GlobalInputs, R"([{"parameterName":"host","value":"h1"}])");
    } else {
      // A skipped due time must leave a trace: the audit line is the only sign that a run was left
      // out.
      EXPECT_TRUE(WaitForAudit("Schedule " + id + " of category " + kCategory + " missed its run due at"));
    }
  }
}

TEST_F(Schedules, ACreatorWhoLostThePermissionDisablesTheScheduleWithANotification) {
  store::User editor = MakeUser({NewTask()});  // may edit the category's schedules: told when the creator is gone
  // `reason` is the wording expected in both the audit line and the notification title.
  // `creatorGone` decides who is told: the creator while the account can still be used, otherwise
  // the editor.
  struct Case {
    const char* name;
    const char* reason;
    bool creatorGone;
  };
  const Case cases[] = {{"permission taken away", "no longer holds", false},
                        {"deactivated", "is deactivated", true},
                        {"deleted", "was deleted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new creator for each case, because the case takes away the right or the account itself.
    store::User creator = MakeUser({NewTask()});
    std::string description = std::string(c.name) + " " + util::NewUuidV4();
    // Due only at midnight on 1 January, so in practice it is MakeDue that brings the due time.
    auto r = Send(creator.Id, "POST", "/v1/schedules", Body(description, "0 0 1 1 *"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = json::parse(r.body)["Id"];
    if (std::string(c.name) == "permission taken away") {
      // The account stays active and keeps its role; only the role loses the permission. That is
      // why this creator can still be notified.
      ASSERT_TRUE(Store().Delete<store::RolePermission>("role_id = ? AND permission_id = ?", {creator.RoleId, NewTask()}));
    } else if (std::string(c.name) == "deactivated") {
      ASSERT_TRUE(Store().Update<store::User>("id = ?", {creator.Id}, {{"deactivated", true}}));
    } else {
      ASSERT_TRUE(Store().Delete<store::User>("id = ?", {creator.Id}));
    }
    // Taken before the due time, so that the check at the end of the loop can tell whether this
    // case added a notification for the editor.
    auto editorNotices = Store().Count<store::Notification>("user_id = ?", {editor.Id}).value_or(-1);
    // Must come after the right is gone: the creator is judged when the schedule falls due, and an
    // earlier due time would start a run.
    MakeDue(id);
    EXPECT_TRUE(PollFor([&] { return !Row(id).Enabled; }, 10s));
    EXPECT_TRUE(util::IsZero(Row(id).NextRunAt));
    EXPECT_EQ(RunsOf(description), 0);
    EXPECT_TRUE(WaitForAudit("Schedule " + id + " of category " + kCategory +
                             " was disabled, because its creator " + creator.Id + " " + c.reason));
    const std::string& told = c.creatorGone ? editor.Id : creator.Id;
    // The notification follows the audit line: wait for it too.
    util::Result<store::Notification> notice = util::Fail("not looked up yet");
    EXPECT_TRUE(PollFor([&] {
      // The title holds the description with its UUID, so the editor's notifications from other
      // cases do not match.
      notice = Store().First<store::Notification>("user_id = ? AND title LIKE ?", {told, "%" + description + "%"});
      return notice.has_value();
    }, 10s));
    ASSERT_TRUE(notice) << "no notification for " << (c.creatorGone ? "the editor" : "the creator");
    EXPECT_NE(notice->Title.find("was disabled: its creator " + std::string(c.reason)), std::string::npos)
        << notice->Title;
    if (!c.creatorGone) EXPECT_EQ(Store().Count<store::Notification>("user_id = ?", {editor.Id}).value_or(-1), editorNotices);
  }
}

// Two server processes on one database, each with its own working folders.
class SchedulesTwoProcesses : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer({}, {}, WriteGroups);
    // Without a database or a first server there is nothing to share, and second_ stays null.
    if (db_ == nullptr || !started_) return;
    second_ = new test_support::ServerProcess();
    WriteGroups(*second_);
    // A port that was free when asked for can be taken before the server binds it, so each attempt
    // picks a new one and writes the environment file again.
    for (int attempt = 0; attempt < 3 && !secondStarted_; ++attempt) {
      secondPort_ = test_support::FreePort();
      auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database,
                                                      secondPort_);
      // Uses the suite's log manager, so that audit lines of the second process are found and
      // counted too.
      env["LOG_MANAGER_SERVER_URL"] = logManager_->Url();
      second_->WriteEnvFile(env);
      secondStarted_ = second_->StartAndWaitForPort(secondPort_);
    }
  }
  static void TearDownTestSuite() {
    // The second process goes first, because it still uses the database and log manager that the
    // base class holds.
    delete second_;
    second_ = nullptr;
    ServerSuite::TearDownTestSuite();
  }
  void SetUp() override {
    ServerSuite::SetUp();
    // This has to come before second_ is used, which is null when the set-up ended early.
    if (IsSkipped()) return;
    ASSERT_TRUE(secondStarted_) << second_->Stderr();
  }

  static std::int64_t RunsOfSchedule(const std::string& id) {
    return Store().Count<store::GroupTasks>("description = ?", {"race " + id}).value_or(-1);
  }

  static inline test_support::ServerProcess* second_ = nullptr;
  static inline int secondPort_ = 0;
  static inline bool secondStarted_ = false;
};

TEST_F(SchedulesTwoProcesses, EachDueTimeStartsOneRun) {
  store::User owner = MakeUser({NewTask(), View()});
  const Headers auth = {{"X-Authorization", MakeSession(owner.Id)}, {"Content-Type", "application/json"}};

  // Every minute, created on the second process: the first run comes within 61 s and finishes
  // like any other group task.
  const std::string minutely = "every minute " + util::NewUuidV4();
  auto created = test_support::Fetch(static_cast<std::uint16_t>(secondPort_), "POST", "/v1/schedules", auth,
                                     Body(minutely, "* * * * *").dump());
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string minutelyId = json::parse(created->body)["Id"];

  // Meanwhile twenty schedules fall due at the same moment for both schedulers.
  std::vector<std::string> racing;
  // Three seconds leave time to insert all twenty rows before they fall due, so that both
  // schedulers meet them together.
  const util::Time due = util::Now() + std::chrono::seconds(3);
  for (int i = 0; i < 20; ++i) {
    // Inserted directly, because a create request carries no due time. The fields must therefore
    // already have their stored form, as GlobalInputs has below.
    store::GroupTaskSchedules s;
    s.Id = util::NewUuidV4();
    s.Category = kCategory;
    s.GroupId = "quick";
    s.Description = "race " + s.Id;
    s.GlobalInputs = R"([{"parameterName":"host","value":"h1"}])";
    // After the run, the next due time is the coming 1 January, so a second run within the test
    // could only come from the same due time taken twice.
    s.Cron = "0 0 1 1 *";
    s.Enabled = true;
    // With "skip", a second start could be held back because the first run is still going, which
    // would hide a due time taken twice. "allow" rules that out.
    s.OverlapPolicy = "allow";
    s.CreatorUserId = owner.Id;
    s.NextRunAt = due;
    ASSERT_TRUE(Store().Insert(s));
    racing.push_back(s.Id);
  }
  for (const auto& id : racing) {
    // Waits for at least one run, not exactly one; the exact count is checked further down, once a
    // late duplicate has had time to appear.
    EXPECT_TRUE(PollFor([&] { return RunsOfSchedule(id) >= 1; }, 20s)) << id;
  }

  std::optional<store::GroupTasks> run;
  ASSERT_TRUE(PollFor(
      [&] {
        auto row = Store().First<store::GroupTasks>("description = ?", {minutely});
        // The run is kept only once its status is 1, the value its finished step has too, so the
        // checks below do not read a run still in progress.
        if (row && row->Status == 1) run = *row;
        return run.has_value();
      },
      75s));
  // "quick" has a single task, so one step is expected, and its log holds the "ran" that only.py
  // prints.
  auto steps = Store().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {run->Id}});
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0].Status, 1);
  EXPECT_NE((*steps)[0].Log.find("ran"), std::string::npos);
  EXPECT_TRUE(WaitForAudit("has started group task groupTaskId " + run->Id));

  // A moment later still one run per due time: nobody took a due time twice.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Store().Count<store::GroupTasks>("description = ?", {minutely}).value_or(-1), 1);
  for (const auto& id : racing) {
    EXPECT_EQ(RunsOfSchedule(id), 1) << id;
    // The start is counted in the audit log as well as in the table, so both must agree on one
    // start for each schedule.
    EXPECT_EQ(AuditCount("Schedule " + id + " of category " + kCategory + " has started group task"), 1u) << id;
  }
  auto row = Store().First<store::GroupTaskSchedules>("id = ?", {minutelyId});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->LastGroupTaskId, run->Id);
}

// The database goes away while a schedule falls due and comes back: the scheduler says so once,
// lives on, and starts the run once the database answers again.
TEST(SchedulesDatabaseOutage, ADueTimeDuringAnOutageRunsOnceWhenTheDatabaseIsBack) {
  // Skipped under the same condition as tests on the shared database, though this one starts a
  // private server: it stops the database, which would break other tests using it.
  if (std::getenv("DASHBOARD_TEST_DB_HOST") == nullptr) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
  auto mariadb = test_support::PrivateMariaDb::Start();
  ASSERT_TRUE(mariadb) << "private MariaDB did not start (scripts/mariadb-local)";
  const store::ConnectionSettings db = mariadb->Settings();
  test_support::ServerProcess server;
  WriteGroups(server);
  const int port = test_support::FreePort();
  server.WriteEnvFile(test_support::ServerProcess::BaseEnv(db.host, db.port, db.user, db.password, db.database, port));
  ASSERT_TRUE(server.StartAndWaitForPort(port)) << server.Stderr();

  // The test's own connection, opened while the database is up. The same object is used again
  // after the restart.
  auto store = store::Database::Open(db);
  ASSERT_TRUE(store);
  store::User owner = test_support::MakeUser(**store, test_support::MakeRole(**store, {NewTask()}));
  store::GroupTaskSchedules s;
  s.Id = util::NewUuidV4();
  s.Category = kCategory;
  s.GroupId = "quick";
  s.Description = "outage " + s.Id;
  s.GlobalInputs = R"([{"parameterName":"host","value":"h1"}])";
  s.Cron = "0 0 1 1 *";
  s.Enabled = true;
  s.OverlapPolicy = "skip";
  s.CreatorUserId = owner.Id;
  // Soon enough to fall due during the outage, which the waits below make last longer than six
  // seconds.
  s.NextRunAt = util::Now() + std::chrono::seconds(2);
  ASSERT_TRUE((*store)->Insert(s));

  ASSERT_TRUE(mariadb->Stop());
  // The first failed read proves that the scheduler has noticed the outage; only then does the
  // count of messages below mean anything.
  ASSERT_TRUE(server.WaitForStderr("Failed to read due schedules", 15s)) << server.Stderr();
  std::this_thread::sleep_for(6s);  // the due time passes, the scheduler keeps looking
  ASSERT_TRUE(server.Running()) << server.Stderr();
  // Many failed reads must give one message, or a long outage would flood the log.
  EXPECT_EQ(test_support::CountOf(server.Stderr(), "Failed to read due schedules"), 1u) << server.Stderr();

  ASSERT_TRUE(mariadb->Restart());
  // A query that fails while the connection recovers counts as no runs, so the poll simply tries
  // again.
  auto runs = [&] { return (*store)->Count<store::GroupTasks>("description = ?", {s.Description}).value_or(0); };
  EXPECT_TRUE(PollFor([&] { return runs() == 1; }, 30s)) << server.Stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(runs(), 1);
  auto row = (*store)->First<store::GroupTaskSchedules>("id = ?", {s.Id});
  ASSERT_TRUE(row);
  // The due time has moved on and the schedule is still enabled: an outage delays a run but is no
  // reason to disable the schedule.
  EXPECT_GT(row->NextRunAt, util::Now());
  EXPECT_TRUE(row->Enabled);
  EXPECT_TRUE(server.WaitForStderr("Schedules are read again")) << server.Stderr();
}

}  // namespace
