// Every run of a step kept as an attempt, through the real binary: the attempt rows and their
// command 50, the whole output of each run served from its log file (with and without the time of
// each line), the cap of a log, who may read them, and what a restart repairs and removes.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "support/faults.hpp"

namespace account_tests {
namespace {

namespace fs = std::filesystem;

// The topic and the permission spell out the category by hand, so all three have to change
// together.
constexpr const char* kCategory = "attempts";
constexpr const char* kTopic = "/group-tasks/attempts";
constexpr const char* kView = "group_tasks.overview.attempts.view";

// Rebuilds what the scripts of "big" and "huge" print, so it must match them byte for byte. A line
// has 101 bytes: "line " takes 5, the number 6, a space 1, the filler 88 and the newline 1. Only
// the first character of fill is used.
std::string Lines(const char* fill, int count) {
  std::string out;
  char line[128];
  for (int i = 0; i < count; ++i) {
    // The temporary string lives until the end of this statement, so its c_str() stays valid
    // during the call.
    std::snprintf(line, sizeof line, "line %06d %s\n", i, std::string(88, fill[0]).c_str());
    out += line;
  }
  return out;
}

// One server process serves the whole suite and keeps its data from test to test, so a test looks
// only at the ids it started itself. The work happens in that other process, so results are polled
// from its database or fetched over HTTP.
class E2eAttempts : public AccountServer {
 protected:
  static void SetUpTestSuite() {
    // This 2 becomes the limit of 2097152 bytes that the test of the cut log looks for.
    SuiteServer::StartServer({.environment = {{"GROUPTASKS_LOG_MAX_MB", "2"}},
                              .prepare = [](test_support::ServerProcess& server) {
                                fs::path groups = server.Path("groupTasks/groups");
                                fs::create_directories(groups);
                                // Copying into a folder that already exists merges the contents,
                                // so the entries of "attempts" land directly in groups and not in
                                // a folder below it.
                                fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "attempts", groups,
                                         fs::copy_options::recursive);
                                // Inputs and a pause: continue, undo, repeat and resume.
                                fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "runner" / "f_inputs", groups / "f_inputs",
                                         fs::copy_options::recursive);
                              }});
  }

  // Starts `group` with command 1 and returns the new id from command 3.
  static std::string Start(Tab& tab, const std::string& group, const std::string& category = kCategory) {
    // Unique for each start, so the answer can be told apart from command 3 messages about other
    // group tasks on the same tab.
    std::string remember = util::NewUuidV4();
    // The step count is 1 even for f_inputs, which goes on to a second step, so the count sent
    // here does not end the chain.
    tab.Command(1, {{"category", category},
                    {"id", group},
                    {"globalInputs", json::array()},
                    {"groupName", group},
                    {"description", "attempts"},
                    {"numberOfSteps", 1},
                    {"rememberId", remember}});
    // Looks through up to 20 messages of this kind and gives each 10 seconds to arrive; the first
    // timeout ends the search. A failure is recorded and an empty id returned, so callers check
    // the id before they use it.
    for (int i = 0; i < 20; ++i) {
      auto m = tab.WaitFor(3, 10s);
      if (!m) break;
      if ((*m)["Body"]["GroupTask"]["RememberId"] == remember) return (*m)["Body"]["GroupTask"]["Id"];
    }
    ADD_FAILURE() << "no command 3 for " << group;
    return "";
  }

  // Sees only the status at the moment of each poll, so it suits those a group task rests in: 1
  // finished, 4 failed, 5 input required, 6 paused, 7 undo ended. A status that passes quickly may
  // be missed.
  static bool WaitForStatus(const std::string& id, int status) {
    return PollFor([&] {
      auto row = Store().First<store::GroupTasks>("id = ?", {id});
      return row && row->Status == status;
    }, 30s);
  }

  // Sorted by step, so index 0 is the row of step 1 and index 1 that of step 2.
  static std::vector<store::GroupTaskSteps> Steps(const std::string& id) {
    auto rows = Store().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {id}, {}, "step"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::GroupTaskSteps>{};
  }

  // More than one row is reported as a failure, yet the first is still returned so that the test
  // can go on.
  static store::GroupTaskSteps OnlyStep(const std::string& id) {
    auto rows = Store().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {id}});
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows && !rows->empty() ? rows->front() : store::GroupTaskSteps{};
  }

  // The category can be set apart from the group task's own, to ask for its steps under another
  // category's path.
  static std::string StepPath(const std::string& id, const std::string& stepId, const std::string& category = kCategory) {
    return "/v1/grouptasks/" + category + "/steps/" + id + "/" + stepId;
  }

  // A stamp takes 30 bytes: date 10, the T 1, time 8, milliseconds 4, offset 6 and a space 1. The
  // size checks in the tests below count on that width.
  static void ExpectStampedLines(const std::string& text) {
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    std::size_t pos = 0, lines = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      // Text without a final newline still has its last line checked: the line runs to the end and
      // the position then moves to the end as well.
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      EXPECT_TRUE(std::regex_search(line, stamped)) << line;
      ++lines;
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    // Without this, an empty text would pass, since the loop would check nothing.
    EXPECT_GT(lines, 0u);
  }
};

TEST_F(E2eAttempts, ARetriedStepKeepsBothRunsWithTheirOwnLogsAndUsers) {
  SignedIn admin = SignInAdmin();
  SignedIn viewer = SignInNewUser({kView, "group_tasks.overview.attempts.new_task"});
  auto tab = Open(admin.token, kTopic);
  ASSERT_TRUE(tab);
  std::string id = Start(*tab, "flaky");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForStatus(id, 4));
  store::GroupTaskSteps step = OnlyStep(id);

  // Another user retries the failed step.
  auto viewerTab = Open(viewer.token);
  ASSERT_TRUE(viewerTab);
  viewerTab->Command(2, {{"groupTaskId", id}, {"category", kCategory}, {"groupId", "flaky"}, {"step", 1},
                         {"taskStepId", step.Id}});
  ASSERT_TRUE(WaitForStatus(id, 1));

  json attempts = CallJson("GET", StepPath(id, step.Id) + "/attempts", Auth(viewer.token));
  ASSERT_EQ(attempts.size(), 2u) << attempts.dump();
  // The list is newest first, so index 0 is attempt 2, the retry.
  const json& second = attempts[0];
  const json& first = attempts[1];
  EXPECT_EQ(second["Attempt"], 2);
  EXPECT_EQ(second["StartType"], "retry");
  EXPECT_EQ(second["UserId"], viewer.user.Id);
  EXPECT_EQ(second["Status"], 1);
  EXPECT_EQ(second["Ending"], "finished");
  EXPECT_EQ(first["Attempt"], 1);
  EXPECT_EQ(first["StartType"], "run");
  EXPECT_EQ(first["UserId"], admin.user.Id);
  EXPECT_EQ(first["Status"], 4);
  EXPECT_EQ(first["Ending"], "failed");
  for (const json& a : attempts) {
    EXPECT_EQ(a["StepId"], step.Id);
    EXPECT_EQ(a["GroupTasksId"], id);
    // The zero time stands for an attempt that has not ended, so this shows both runs were closed,
    // the failed one included.
    EXPECT_NE(a["EndedAt"], "0001-01-01T00:00:00Z");
  }
  // Every field of the record, in its order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The list is complete and ordered, so adding, dropping or moving a field of the record fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "StepId", "GroupTasksId", "Attempt", "StartType", "UserId",
                                            "Inputs", "Status", "StartedAt", "EndedAt", "LogBytes", "Ending"}));

  // The newest run's whole output by default, an earlier one by number, each line's time on request.
  auto newest = Call("GET", StepPath(id, step.Id) + "/log", Auth(viewer.token));
  EXPECT_EQ(newest.status, 200);
  EXPECT_EQ(newest.body, "second try\ndone\n");
  EXPECT_EQ(newest.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(newest.Header("Content-Security-Policy"), "sandbox");
  auto failed = Call("GET", StepPath(id, step.Id) + "/log?attempt=1", Auth(viewer.token));
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "first try\nExit code: 3\n");
  auto stamped = Call("GET", StepPath(id, step.Id) + "/log?attempt=1&timestamps=1", Auth(viewer.token));
  EXPECT_EQ(stamped.status, 200);
  // LogBytes counts the file as stored, with the times. The plain text has 10 + 13 = 23 bytes in
  // two lines, so the stamped one has 23 + 2 * 30 = 83.
  EXPECT_EQ(stamped.body.size(), first["LogBytes"].get<std::size_t>());
  EXPECT_EQ(stamped.body.size(), failed.body.size() + 2 * 30);
  ExpectStampedLines(stamped.body);
  // The step row holds the newest run only; the first run's output is left in its attempt's log.
  EXPECT_EQ(CallJson("GET", "/v1/grouptasks/attempts/steps/" + id, Auth(viewer.token))["GroupTaskSteps"][0]["Log"],
            "second try\ndone\n");

  // Open consoles heard of each run as it started and as it ended.
  std::vector<json> announced;
  for (const json& m : tab->Drain()) {
    if (m["Cmd"] == 50 && m["Body"]["StepId"] == step.Id) announced.push_back(m["Body"]);
  }
  // Two runs with two messages each, one at the start and one at the end, in the order they
  // happened.
  ASSERT_EQ(announced.size(), 4u);
  EXPECT_EQ(announced[0]["Status"], 2);
  EXPECT_EQ(announced[0]["Attempt"], 1);
  EXPECT_EQ(announced[1]["Ending"], "failed");
  EXPECT_EQ(announced[2]["StartType"], "retry");
  // The last message carries the very record that the attempts list returns, so a console can take
  // it over without asking again.
  EXPECT_EQ(announced[3], second);

  // Not found: an attempt, a step or a group task that is not there, another category's path.
  SignedIn both = SignInNewUser({kView, "group_tasks.overview.other.view"});
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {StepPath(id, step.Id) + "/log?attempt=3", 404},
           {StepPath(id, util::NewUuidV4()) + "/log", 404},
           {StepPath(id, util::NewUuidV4()) + "/attempts", 404},
           {StepPath(util::NewUuidV4(), step.Id) + "/attempts", 404},
           {StepPath(id, step.Id, "other") + "/attempts", 404},
           {StepPath(id, step.Id, "other") + "/log", 404},
           {StepPath(id, step.Id) + "/log?attempt=x", 400},
           {StepPath(id, step.Id) + "/log?attempt=0", 400},
       }) {
    // This user may view both categories, so a 404 for the other category's path comes from the
    // mismatch and not from a lack of permission. Attempts count from 1: 3 is well formed but not
    // there, while 0 and x are bad requests.
    EXPECT_EQ(Call("GET", c.target, Auth(both.token)).status, c.status) << c.target;
  }

  // A user whose role lacks the view permission of the category is refused, by session and by key;
  // an API key of a user who holds it is let through.
  SignedIn outsider = SignInNewUser({"group_tasks.overview.other.view", "user_profile.api_keys"});
  // The outsider holds the API key permission, so what the key lacks is the view permission of
  // this category alone.
  std::string outsiderKey = test_support::MakeApiKey(Store(), outsider.user.Id).Token;
  store::User keyed = MakeUser({kView, "user_profile.api_keys"});
  std::string key = test_support::MakeApiKey(Store(), keyed.Id).Token;
  for (const char* route : {"/attempts", "/log"}) {
    EXPECT_EQ(Call("GET", StepPath(id, step.Id) + route, Auth(outsider.token)).status, 401) << route;
    EXPECT_EQ(Call("GET", StepPath(id, step.Id) + route, {{"X-Api-Key", outsiderKey}}).status, 401) << route;
    // No session and no key at all gets the same answer as a user without the permission.
    EXPECT_EQ(Call("GET", StepPath(id, step.Id) + route).status, 401) << route;
    EXPECT_EQ(Call("GET", StepPath(id, step.Id) + route, {{"X-Api-Key", key}}).status, 200) << route;
  }
}

TEST_F(E2eAttempts, ContinueUndoRepeatAndResumeAreAttemptsOfTheirOwn) {
  SignedIn admin = SignInAdmin();
  SignedIn other = SignInNewUser({"group_tasks.overview.runner.view", "group_tasks.overview.runner.reload_group_config"});
  auto tab = Open(admin.token, "/group-tasks/runner");
  auto otherTab = Open(other.token);
  ASSERT_TRUE(tab && otherTab);
  std::string id = Start(*tab, "f_inputs", "runner");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForStatus(id, 5));
  // This row id stays the same through the first five runs; only the resume at the end adds
  // another row.
  const std::string stepId = Steps(id).at(0).Id;
  json target = {{"groupTaskId", id}, {"category", "runner"}, {"groupId", "f_inputs"}, {"step", 1}, {"taskStepId", stepId}};
  json cont = target;
  cont["taskInputs"] = {{"name", "Alice"}};
  // A copy without inputs, whose "action" is overwritten before each use.
  json action = target;

  // Each command waits for its resting status before the next is sent, as a step can be acted on
  // only when its chain has stopped. Consecutive statuses differ (5, 6, 7, 5, 6, 1), so no wait
  // can be met by the state left over from the run before.
  tab->Command(3, cont);  // continue: paused
  ASSERT_TRUE(WaitForStatus(id, 6));
  action["action"] = 1;  // undo, by another user
  otherTab->Command(18, action);
  ASSERT_TRUE(WaitForStatus(id, 7));
  action["action"] = 2;  // repeat: waits for inputs again
  tab->Command(18, action);
  ASSERT_TRUE(WaitForStatus(id, 5));
  cont["taskInputs"] = {{"name", "Bob"}};
  tab->Command(3, cont);
  ASSERT_TRUE(WaitForStatus(id, 6));
  action["action"] = 0;  // resume: step 2 runs as a new row
  otherTab->Command(18, action);
  ASSERT_TRUE(WaitForStatus(id, 1));

  const std::string path = "/v1/grouptasks/runner/steps/" + id + "/";
  json runs = CallJson("GET", path + stepId + "/attempts", Auth(admin.token));
  struct Expected {
    const char* startType;
    std::string user;
    int status;
    const char* ending;
    const char* inputs;
    const char* log;
  };
  // Oldest first. The undo still carries Alice's inputs, since it runs with what the step has
  // stored. The repeat clears them, so it stops for inputs again with an empty log, and the next
  // continue brings Bob's.
  const std::vector<Expected> expected = {
      {"run", admin.user.Id, 5, "input required", "", ""},
      {"continue", admin.user.Id, 6, "finished", R"({"name":"Alice"})", "name=Alice\ndo\n"},
      {"undo", other.user.Id, 7, "finished", R"({"name":"Alice"})", "name=Alice\nundo\n"},
      {"repeat", admin.user.Id, 5, "input required", "", ""},
      {"continue", admin.user.Id, 6, "finished", R"({"name":"Bob"})", "name=Bob\ndo\n"},
  };
  ASSERT_EQ(runs.size(), expected.size()) << runs.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The two lists run in opposite directions: with five runs, i = 0 reads runs[4], which is
    // attempt 1.
    const json& run = runs[expected.size() - 1 - i];  // newest first
    const Expected& e = expected[i];
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(run["Attempt"], i + 1);
    EXPECT_EQ(run["StartType"], e.startType);
    EXPECT_EQ(run["UserId"], e.user);
    EXPECT_EQ(run["Status"], e.status);
    EXPECT_EQ(run["Ending"], e.ending);
    EXPECT_EQ(run["Inputs"], e.inputs);
    auto log = Call("GET", path + stepId + "/log?attempt=" + std::to_string(i + 1), Auth(admin.token));
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.body, e.log);
  }
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 2u);
  // Attempts are counted per step row, so the second step begins its own list. Its first attempt
  // is a "resume" and belongs to the user who resumed, not to the one who started the group task.
  json next = CallJson("GET", path + steps[1].Id + "/attempts", Auth(admin.token));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["StartType"], "resume");
  EXPECT_EQ(next[0]["UserId"], other.user.Id);
  EXPECT_EQ(next[0]["Ending"], "finished");
  EXPECT_EQ(Call("GET", path + steps[1].Id + "/log", Auth(admin.token)).body, "after\n");
}

TEST_F(E2eAttempts, AWholeMegabyteIsServedAndALogPastItsCapSaysWhereItWasCut) {
  SignedIn admin = SignInAdmin();
  auto tab = Open(admin.token, kTopic);
  ASSERT_TRUE(tab);

  std::string big = Start(*tab, "big");
  ASSERT_FALSE(big.empty());
  ASSERT_TRUE(WaitForStatus(big, 1));
  store::GroupTaskSteps step = OnlyStep(big);
  const std::string expected = Lines("x", 10486);
  // 10486 lines of 101 bytes make 1059086 bytes, just past 1048576, so a reply limited to one
  // megabyte would come back short.
  ASSERT_GT(expected.size(), 1024u * 1024u);
  auto whole = Call("GET", StepPath(big, step.Id) + "/log", Auth(admin.token));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of a megabyte each.
  EXPECT_TRUE(whole.body == expected);
  // The step row keeps the end of the output, as it always did.
  EXPECT_LE(step.Log.size(), 65535u);
  // The part kept in the row may begin in the middle of a line, so everything up to the first
  // newline is dropped before the rest is compared with the end of the output.
  EXPECT_TRUE(expected.ends_with(step.Log.substr(step.Log.find('\n') + 1)));
  json attempts = CallJson("GET", StepPath(big, step.Id) + "/attempts", Auth(admin.token));
  ASSERT_EQ(attempts.size(), 1u);
  // 1059086 bytes of text and 314580 of times make 1373666, still below the cap of 2097152, so
  // this log is whole.
  EXPECT_EQ(attempts[0]["LogBytes"], expected.size() + 10486 * 30);
  auto stamped = Call("GET", StepPath(big, step.Id) + "/log?timestamps=1", Auth(admin.token));
  EXPECT_EQ(stamped.body.size(), expected.size() + 10486 * 30);
  // Skips the first stamp of 30 bytes and compares the 101 bytes of the first line behind it.
  EXPECT_EQ(stamped.body.substr(30, 101), expected.substr(0, 101));

  // About 3 MB against a cap of 2 MiB: cut with a line saying so, then what was not kept.
  std::string huge = Start(*tab, "huge");
  ASSERT_FALSE(huge.empty());
  ASSERT_TRUE(WaitForStatus(huge, 1));
  store::GroupTaskSteps hugeStep = OnlyStep(huge);
  auto cut = Call("GET", StepPath(huge, hugeStep.Id) + "/log", Auth(admin.token));
  EXPECT_EQ(cut.status, 200);
  // 30000 lines make 3030000 bytes before the times are added. The cap applies to the stored size
  // with the times, 131 bytes a line, so roughly the first 16000 lines are kept.
  const std::string full = Lines("y", 30000);
  std::size_t at = cut.body.find("[log cut here: it reached the limit of 2097152 bytes; later output is not kept]\n");
  ASSERT_NE(at, std::string::npos) << cut.body.substr(cut.body.size() - 300);
  // Leaves out the byte before the notice: the newline there may only close a line that was cut in
  // the middle, and then is not part of the output.
  EXPECT_TRUE(full.starts_with(cut.body.substr(0, at - 1)));
  EXPECT_TRUE(cut.body.ends_with(" bytes of output were not kept]\n")) << cut.body.substr(cut.body.size() - 300);
  json hugeAttempts = CallJson("GET", StepPath(huge, hugeStep.Id) + "/attempts", Auth(admin.token));
  ASSERT_EQ(hugeAttempts.size(), 1u);
  // The closing notices are written after the limit is reached, so the stored size may pass it a
  // little; 300 bytes leave room for them.
  EXPECT_LE(hugeAttempts[0]["LogBytes"].get<std::uint64_t>(), 2097152u + 300u);
  EXPECT_GE(hugeAttempts[0]["LogBytes"].get<std::uint64_t>(), 2097152u);
}

// Last: it restarts the server.
TEST_F(E2eAttempts, ZRestartMarksTheOpenAttemptInterruptedAndRemovesOldLogs) {
  SignedIn admin = SignInAdmin();
  auto tab = Open(admin.token, kTopic);
  ASSERT_TRUE(tab);
  std::string old = Start(*tab, "big");
  ASSERT_TRUE(WaitForStatus(old, 1));
  store::GroupTaskSteps oldStep = OnlyStep(old);
  // Nothing lets this run come to its end, so its attempt is still open when the server is killed.
  std::string slow = Start(*tab, "slow");
  ASSERT_FALSE(slow.empty());
  store::GroupTaskSteps slowStep;
  // The attempt's id names the log file. Waiting until the file has content makes sure "started"
  // is on disk before the kill, as the log read after the restart has to contain it.
  ASSERT_TRUE(PollFor([&] {
    auto rows = Store().Find<store::GroupTaskStepAttempts>({"group_tasks_id = ?", {slow}});
    if (!rows || rows->empty()) return false;
    auto path = Server().Path("groupTasks/logs/" + slow + "/" + rows->front().Id + ".log");
    return fs::exists(path) && fs::file_size(path) > 0;
  }));
  slowStep = OnlyStep(slow);
  tab.reset();

  // The old run's log was last written 10 days ago; the server keeps logs for 5.
  auto oldAttempts = Store().Find<store::GroupTaskStepAttempts>({"group_tasks_id = ?", {old}});
  ASSERT_TRUE(oldAttempts && oldAttempts->size() == 1u);
  std::string oldLog = Server().Path("groupTasks/logs/" + old + "/" + oldAttempts->front().Id + ".log");
  // Killed, not stopped in an orderly way, so the process has no chance to close the open attempt;
  // the next start has to do it.
  Server().Kill();
  struct utimbuf back {};
  // Ten days are 864000 seconds, twice the retention given to the restarted server, so the age is
  // well clear of the boundary.
  back.actime = back.modtime = ::time(nullptr) - 10 * 86400;
  ASSERT_EQ(::utime(oldLog.c_str(), &back), 0);
  ASSERT_TRUE(Server().StartAndWaitForPort(port_, {{"GROUPTASKS_LOG_RETENTION_DAYS", "5"}})) << Stderr();

  admin = SignInAdmin();
  json attempts = CallJson("GET", StepPath(slow, slowStep.Id) + "/attempts", Auth(admin.token));
  ASSERT_EQ(attempts.size(), 1u);
  // Status 4 is the same as for a step that failed by itself; only the ending tells that the
  // server stopped.
  EXPECT_EQ(attempts[0]["Status"], 4);
  EXPECT_EQ(attempts[0]["Ending"], "interrupted");
  auto log = Call("GET", StepPath(slow, slowStep.Id) + "/log", Auth(admin.token));
  EXPECT_EQ(log.body, "started\nInterrupted: the server stopped while this step ran\n");

  // Polled, because an open port does not mean that the old logs have been removed already.
  EXPECT_TRUE(PollFor([&] { return !fs::exists(oldLog); }));
  EXPECT_EQ(Call("GET", StepPath(old, oldStep.Id) + "/log", Auth(admin.token)).status, 404);
  // Retention takes only the log file: the log answers 404 while the attempt's record is still
  // listed.
  EXPECT_EQ(CallJson("GET", StepPath(old, oldStep.Id) + "/attempts", Auth(admin.token)).size(), 1u);
}

// The logs folder on a small file system that fills up during a run.
class E2eAttemptsFullDisk : public E2eAttempts {
 protected:
  // If the small file system cannot be mounted, no server is started and the reason is kept for
  // SetUp, which then skips the tests instead of failing them.
  static void SetUpTestSuite() {
    std::string why;
    // The suite takes over the mount as a plain pointer and has to delete it itself in
    // TearDownTestSuite.
    disk_ = test_support::SmallFilesystem::Mount(256 * 1024, why).release();
    if (disk_ == nullptr) {
      why_ = why;
      return;
    }
    SuiteServer::StartServer({.environment = {{"FOLDER_GROUPTASKS_LOGS", disk_->Path()}},
                              .prepare = [](test_support::ServerProcess& server) {
                                fs::path groups = server.Path("groupTasks/groups");
                                fs::create_directories(groups);
                                fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "attempts", groups,
                                         fs::copy_options::recursive);
                              }});
  }
  static void TearDownTestSuite() {
    // The server goes first, since it may still hold log files open on the file system that is
    // removed next. After a failed mount the pointer is null and the delete does nothing.
    StopServer();
    delete disk_;
    disk_ = nullptr;
  }
  // GTEST_SKIP returns from this function, so the base set-up, which expects a running server, is
  // not reached.
  void SetUp() override {
    if (disk_ == nullptr) GTEST_SKIP() << why_;
    E2eAttempts::SetUp();
  }
  // Static because the suite functions are static and run once for all tests, before any fixture
  // object exists.
  static inline test_support::SmallFilesystem* disk_ = nullptr;
  static inline std::string why_;
};

TEST_F(E2eAttemptsFullDisk, ARunWhoseLogFillsTheDiskFinishesAndItsRecordSaysTheLogIsIncomplete) {
  SignedIn admin = SignInAdmin();
  auto tab = Open(admin.token, kTopic);
  ASSERT_TRUE(tab);
  std::string id = Start(*tab, "big");
  ASSERT_FALSE(id.empty());
  // The stored log would need 1373666 bytes, over five times the 262144 of the file system, so
  // writing fails part of the way through. The run must still end as finished: a log that cannot
  // be written does not fail the step.
  ASSERT_TRUE(WaitForStatus(id, 1));
  store::GroupTaskSteps step = OnlyStep(id);
  json attempts = CallJson("GET", StepPath(id, step.Id) + "/attempts", Auth(admin.token));
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["Status"], 1);
  // The error is added to the ending, while the status above stays that of a successful run.
  EXPECT_EQ(attempts[0]["Ending"], "finished; log incomplete: No space left on device");

  // What fitted is served, as stored and without the times (the copy then goes elsewhere).
  auto stamped = Call("GET", StepPath(id, step.Id) + "/log?timestamps=1", Auth(admin.token));
  EXPECT_EQ(stamped.status, 200);
  // The recorded size must be what really reached the disk, not what the run tried to write.
  EXPECT_EQ(stamped.body.size(), attempts[0]["LogBytes"].get<std::size_t>());
  EXPECT_GT(stamped.body.size(), 100u * 1024u);
  auto plain = Call("GET", StepPath(id, step.Id) + "/log", Auth(admin.token));
  EXPECT_EQ(plain.status, 200);
  const std::string expected = Lines("x", 10486);
  // Follows from the bound above: 101 of every 131 stored bytes are text, so 102400 stored bytes
  // hold about 78950, more than 65536.
  EXPECT_GT(plain.body.size(), 64u * 1024u);
  // A prefix is all that can be asked for, as the disk may fill up in the middle of a line. It
  // also shows that no notice is mixed into the text.
  EXPECT_TRUE(expected.starts_with(plain.body));
}

}  // namespace
}  // namespace account_tests
