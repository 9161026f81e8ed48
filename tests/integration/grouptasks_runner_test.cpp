// The step runner with real python3 scripts (tests/support/fixtures/runner) and a real
// database, in process: messages are watched through a client registered on the topic, rows
// are read back. Also the three /v1/grouptasks handlers, called directly.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/grouptasks_handlers.hpp"
#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/group_tasks.hpp"
#include "grouptasks/runner.hpp"
#include "http/validation.hpp"
#include "realtime/registry.hpp"
#include "realtime/socket_client.hpp"
#include "store/database.hpp"
#include "support/test_database.hpp"
#include "support/recording_connection.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TestDatabase;

constexpr const char* kCategory = "runner";
constexpr const char* kUser = "runner-test-user";

using test_support::RecordingConnection;

// Tests the condition about every 10 ms until it holds or the timeout has passed, on the steady
// clock so that a change of system time cannot shorten or stretch the wait. The condition runs in
// the calling thread, so it may write to the caller's locals, as StartRunning does with id.
bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more test after the deadline: a condition that came true during the last sleep still
  // counts, and a timeout of zero still tests it once.
  return done();
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One database, one temporary folder and one recording client serve a whole suite. GoogleTest runs
// the suite set-up again for the derived GroupTasksHandlers, which fills the same static pointers
// afresh. Rows and frames are shared between the tests of a suite, so a test finds its own by
// group task id, by a unique description or by counting from a remembered position.
class GroupTasksRunner : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static raw pointer takes over ownership until TearDownTestSuite deletes it. Null means
    // there is no test database: the rest of the set-up is then left out and SetUp skips the
    // tests.
    db_ = TestDatabase::Create().release();
    if (db_ == nullptr) return;
    ASSERT_TRUE(store::InitDatabase(db_->Settings(), false));
    root_ = new fs::path(fs::temp_directory_path() / ("gt-runner-" + util::NewUuidV4()));
    fs::create_directories(*root_ / "running");
    fs::create_directories(*root_ / "public");
    config::Config cfg;
    cfg.FolderPaths.GroupTasksGroups = std::string(DASHBOARD_FIXTURES_DIR) + "/runner/";
    cfg.FolderPaths.GroupTasksRunningTasks = (*root_ / "running").string() + "/";
    cfg.FolderPaths.PublicStatic = (*root_ / "public").string() + "/";
    cfg.GroupTasksVenv = (*root_ / "venv").string() + "/";
    // The configuration is process-wide and names the folders the runner works in, so it has to be
    // in place before the first group task starts.
    config::SetCfg(cfg);
    ASSERT_TRUE(grouptasks::InitLoadCategoryGroups(cfg.FolderPaths.GroupTasksGroups));
    http::ValidatorInit();

    // The listening user may view the category, as category messages need.
    store::User viewer;
    viewer.Id = kUser;
    viewer.RoleId = "runner-test-viewer";
    viewer.Username = kUser;
    ASSERT_TRUE(store::DB().Insert(viewer));
    // For the category "runner" this stores the permission group_tasks.overview.runner.view. The
    // permission row carries the role id itself; no Role row is inserted for this user.
    ASSERT_TRUE(store::DB().Insert(store::RolePermission{viewer.RoleId, std::string("group_tasks.overview.") + kCategory + ".view"}));

    conn_ = new std::shared_ptr<RecordingConnection>(std::make_shared<RecordingConnection>());
    auto client = std::make_shared<realtime::SocketClient>(
        *conn_, realtime::Locals{{"sessionId", "runner-session"}, {"userId", kUser}});
    client->SessionId = "runner-session";
    client->UserId = kUser;
    realtime::AddSocketClient(client->SessionId, client);
    // StartRunning learns the id of a new group task from the frames of this topic,
    // /group-tasks/runner. Without the subscription it would wait for its whole timeout and return
    // an empty id.
    realtime::SubscribeClient(*client, std::string("/group-tasks/") + kCategory);
  }

  static void TearDownTestSuite() {
    // root_ is still null when the set-up stopped early for want of a database; the deletes below
    // do nothing on null.
    if (root_ != nullptr) fs::remove_all(*root_);
    delete root_;
    delete db_;
    // The next suite reuses these statics. If it gets no database it returns before setting root_,
    // and its own tear-down would otherwise work on the deleted path.
    root_ = nullptr;
    db_ = nullptr;
  }

  void SetUp() override {
    if (db_ == nullptr) GTEST_SKIP() << TestDatabase::kSkipReason;
  }

  // Matches the GroupTasksRunningTasks setting plus the group task id, so tests can look at, or
  // prepare, the folder a chain works in.
  static std::string WorkingFolder(const std::string& id) { return (*root_ / "running" / id).string(); }

  // Starts a group task as the hub would and waits for its chain to end; returns its id.
  static std::string Start(const std::string& groupId, const std::string& globalInputs = "",
                           const std::string& rememberId = "") {
    std::string id = StartRunning(groupId, globalInputs, rememberId);
    WaitIdle(id);
    return id;
  }

  // The same without waiting: returns the id once command 3 has announced it.
  static std::string StartRunning(const std::string& groupId, const std::string& globalInputs = "",
                                  const std::string& rememberId = "") {
    // The UUID makes the description unique, which lets the poll below tell this group task from
    // earlier ones of the same group whose frames are still recorded.
    std::string description = "run " + util::NewUuidV4();
    store::GroupTasks record;
    record.Category = kCategory;
    record.GroupId = groupId;
    record.GroupName = groupId;
    record.Description = description;
    record.NumberOfSteps = 2;
    record.GlobalInputs = globalInputs;
    record.RememberId = rememberId;
    // The call hands back no id, so the id is taken from the command 3 frame that carries the
    // description.
    grouptasks::StartGroupTask(kUser, record);
    std::string id;
    // An EXPECT and not an ASSERT, because ASSERT needs a function returning void. After a timeout
    // the test goes on with an empty id, which is why callers that depend on a running chain check
    // for it.
    EXPECT_TRUE(PollFor([&] {
      for (const auto& f : (*conn_)->Frames()) {
        if (f["Cmd"] == 3 && f["Body"]["GroupTask"]["Description"] == description) id = f["Body"]["GroupTask"]["Id"];
      }
      return !id.empty();
    }));
    return id;
  }

  static void WaitIdle(const std::string& id) {
    // The chain runs outside the calling thread, so rows and frames are complete for reading only
    // after this wait. The id is printed when a chain does not end in time.
    EXPECT_TRUE(PollFor([&] { return !grouptasks::IsGroupTaskRunning(id); })) << id;
  }

  // Messages about one group task, in the order sent.
  static std::vector<json> Messages(const std::string& id) {
    std::vector<json> out;
    for (const auto& f : (*conn_)->Frames()) {
      // Command 3 announces a new group task, 4 a new step row, 5 a changed step and 6 a changed
      // group task. The group task id sits in a different place in each body: GroupTask.Id for 3,
      // GroupTasksId for 4 and 5, Id for 6.
      int cmd = f["Cmd"];
      const json& b = f["Body"];
      // The command is compared first so that a key is looked up only in bodies that have it:
      // operator[] on a const json object with a missing key is undefined behaviour.
      if ((cmd == 3 && b["GroupTask"]["Id"] == id) || ((cmd == 4 || cmd == 5) && b["GroupTasksId"] == id) ||
          (cmd == 6 && b["Id"] == id)) {
        out.push_back(f);
      }
    }
    return out;
  }
  static std::vector<int> Cmds(const std::vector<json>& messages, std::size_t from = 0) {
    std::vector<int> out;
    // Starting at `from` leaves out messages of an earlier run of the same group task. With before
    // = 5 and nine messages, the result holds the commands at indexes 5 to 8.
    for (std::size_t i = from; i < messages.size(); ++i) out.push_back(messages[i]["Cmd"]);
    return out;
  }

  static store::GroupTasks Task(const std::string& id) {
    auto r = store::DB().First<store::GroupTasks>("id = ?", {id});
    // A missing row gives a default-constructed record, so a lookup that finds nothing fails in
    // the caller's comparison and does not dereference an empty result.
    return r ? *r : store::GroupTasks{};
  }
  static std::vector<store::GroupTaskSteps> Steps(const std::string& id) {
    store::Query q;
    q.where = "group_tasks_id = ?";
    q.args = {id};
    // Ordering by step number first makes the indexes predictable: a row for step 0 added after
    // steps 1 and 2 still comes out first. Rows of the same step follow their start time.
    q.orderBy = "step, started_at";
    auto r = store::DB().Find<store::GroupTaskSteps>(q);
    return r ? *r : std::vector<store::GroupTaskSteps>{};
  }

  static grouptasks::RunGroupTaskArgs Args(const std::string& id, const std::string& groupId, std::uint8_t type,
                                           std::uint8_t step, const std::string& stepId = "",
                                           const std::string& inputs = "") {
    // The values are positional and follow the order of the RunGroupTaskArgs fields, which differs
    // from this helper's parameters: the type comes before the id. The eighth field is left empty
    // in these tests.
    return {kUser, type, id, kCategory, groupId, step, stepId, "", inputs};
  }

  static TestDatabase* db_;
  static fs::path* root_;
  static std::shared_ptr<RecordingConnection>* conn_;
};

TestDatabase* GroupTasksRunner::db_ = nullptr;
fs::path* GroupTasksRunner::root_ = nullptr;
std::shared_ptr<RecordingConnection>* GroupTasksRunner::conn_ = nullptr;

TEST_F(GroupTasksRunner, TwoStepRunSendsItsMessagesInOrderAndFinishes) {
  std::string id = Start("a_two_steps", R"([{"parameterName":"host","value":"h"}])", "remember-1");
  auto messages = Messages(id);
  // Command 3 once, then for each of the two steps the run 4, 6, 5, 6: step row made, group task
  // updated, step ended, group task updated. Index 3 is therefore the end of step one, index 4 the
  // move to step two and index 8 the end of the group task.
  EXPECT_EQ(Cmds(messages), (std::vector<int>{3, 4, 6, 5, 6, 4, 6, 5, 6}));
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_EQ(messages[0]["Body"]["GroupTask"]["RememberId"], "remember-1");
  EXPECT_GE(messages[0]["Body"]["TotalPages"].get<int>(), 1);
  EXPECT_EQ(messages[3]["Body"]["Status"], grouptasks::kStatusFinished);
  EXPECT_EQ(messages[4]["Body"]["CurrentTasksStep"], 2);
  EXPECT_EQ(messages[8]["Body"]["Status"], grouptasks::kStatusFinished);

  auto task = Task(id);
  EXPECT_EQ(task.Status, grouptasks::kStatusFinished);
  EXPECT_EQ(task.CurrentTasksStep, 2);
  EXPECT_FALSE(util::IsZero(task.EndedAt));
  EXPECT_EQ(task.CreatorUserId, kUser);
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Log, "step one\n");
  EXPECT_EQ(steps[1].Log, "step two 1\n");  // the script path is its only argument
  EXPECT_EQ(steps[1].Status, grouptasks::kStatusFinished);
  // The working folder is gone once the group task has finished.
  EXPECT_FALSE(fs::exists(WorkingFolder(id)));
}

TEST_F(GroupTasksRunner, FailureStoresTheExitCodeAndARetryRunsTheSameRow) {
  std::string id = Start("b_fail");
  auto messages = Messages(id);
  // The sequence stops after the first step's 4, 6, 5, 6: a failed step is not followed by the
  // next one.
  EXPECT_EQ(Cmds(messages), (std::vector<int>{3, 4, 6, 5, 6}));
  EXPECT_EQ(messages.back()["Body"]["Status"], grouptasks::kStatusFailed);
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  // The output "bad things\n" is kept and "\nExit code: 3" is appended, which gives the empty line
  // between them.
  EXPECT_EQ(steps[0].Log, "bad things\n\nExit code: 3");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFailed);

  // A marker file placed in the working folder before the retry; with it there the same step
  // succeeds and logs "fixed".
  fs::create_directories(fs::path(WorkingFolder(id)) / "oldFiles");
  std::ofstream(fs::path(WorkingFolder(id)) / "oldFiles" / "fixed") << "";
  std::size_t before = Messages(id).size();
  ASSERT_TRUE(grouptasks::StartRunGroupTask(Args(id, "b_fail", grouptasks::kStartRerun, 1, steps[0].Id)));
  WaitIdle(id);
  // No command 4 here: the retry is given the id of the existing step row and updates it, first as
  // started and then as ended. The row count of one below checks the same in the database.
  EXPECT_EQ(Cmds(Messages(id), before), (std::vector<int>{5, 6, 5, 6}));
  steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  EXPECT_EQ(steps[0].Log, "fixed\n");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
}

TEST_F(GroupTasksRunner, ScriptKilledBySignalEndsWithMinusOne) {
  std::string id = Start("c_signal");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  // A process ended by a signal has no exit code of its own, so -1 is logged in its place, after
  // whatever the script had printed.
  EXPECT_EQ(steps[0].Log, "about to die\n\nExit code: -1");
}

TEST_F(GroupTasksRunner, Python3MissingFailsTheStepWithTheReasonAsItsLog) {
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // With PATH naming just this empty folder, the lookup of python3 must fail. The variable belongs
  // to the whole process; Start waits for the chain's end, so the old value comes back only after
  // the lookup has been made.
  fs::create_directories(*root_ / "empty-bin");
  ::setenv("PATH", (*root_ / "empty-bin").c_str(), 1);
  std::string id = Start("a_two_steps");
  ::setenv("PATH", oldPath.c_str(), 1);
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  // The step row exists although no process was started, and the reason takes the place of the
  // script's output, without an exit code line.
  EXPECT_EQ(steps[0].Log, "Failed to start the script, err: exec: \"python3\": executable file not found in $PATH");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFailed);
}

TEST_F(GroupTasksRunner, TenMegabytesOfOutputAreStoredCutToTheirEnd) {
  std::string id = Start("d_big");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  const std::string& log = steps[0].Log;
  EXPECT_LE(log.size(), grouptasks::kMaxTextColumnBytes);
  // The lower bound shows that the cut keeps nearly as much as fits, not just a short tail. The
  // checks below pin its shape: a "[... " notice in front, the original end kept, and no character
  // split by the cut.
  EXPECT_GT(log.size(), 60000u);
  EXPECT_TRUE(log.starts_with("[... ")) << log.substr(0, 40);
  EXPECT_TRUE(log.ends_with("THE END\n"));
  EXPECT_TRUE(util::IsValidUtf8(log));
  auto messages = Messages(id);
  ASSERT_GE(messages.size(), 4u);
  // Index 3 is the command 5 that ends the step, after 3, 4 and 6. Clients receive the same
  // shortened text that is stored.
  EXPECT_EQ(messages[3]["Body"]["Log"], log);
}

TEST_F(GroupTasksRunner, CreatedFilesArePublishedAndMovedForLaterSteps) {
  std::string id = Start("e_files");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 2u);
  auto files = json::parse(steps[0].Files);
  // Three created files, listed with those of the top folder first by name and inner.txt after
  // them. The name shown to users and the name on disk are kept as separate fields.
  ASSERT_EQ(files.size(), 3u) << steps[0].Files;
  EXPECT_EQ(files[0]["OriginalFileName"], "noext");
  EXPECT_EQ(files[1]["OriginalFileName"], "out.txt");
  EXPECT_EQ(files[2]["OriginalFileName"], "inner.txt");
  fs::path pub = *root_ / "public" / "grouptasks" / id;
  std::string bare = files[0]["SystemFileName"];
  std::string txt = files[1]["SystemFileName"];
  // 36 is the length of a UUID in text form: a file without an extension is published under the
  // bare UUID, and one with an extension keeps it, as in UUID plus ".txt".
  EXPECT_EQ(bare.size(), 36u);
  EXPECT_TRUE(txt.ends_with(".txt"));
  EXPECT_EQ(Read(pub / txt), "hello out");
  EXPECT_EQ(Read(pub / bare), "no extension");
  EXPECT_EQ(Read(pub / files[2]["SystemFileName"].get<std::string>()), "inner");
  // The second step no longer finds out.txt in its current folder but can still read it from where
  // the first step's files were moved.
  EXPECT_EQ(steps[1].Log, "cwd has out.txt: False\nold: hello out\n");
  // Files left over from step one are not reported again as created by step two.
  EXPECT_EQ(steps[1].Files, "");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
}

TEST_F(GroupTasksRunner, InputsStopTheStepThenContinuePauseAndUndo) {
  std::string id = Start("f_inputs");
  // The order at the end differs from a normal ending: the group task is announced as waiting for
  // input (6) before the step is (5).
  EXPECT_EQ(Cmds(Messages(id)), (std::vector<int>{3, 4, 6, 6, 5}));
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusInputRequired);
  EXPECT_EQ(steps[0].Log, "");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusInputRequired);

  std::size_t before = Messages(id).size();
  ASSERT_TRUE(grouptasks::StartRunGroupTask(
      Args(id, "f_inputs", grouptasks::kStartRerun, 1, steps[0].Id, R"({"name":"Ann"})")));
  WaitIdle(id);
  auto messages = Messages(id);
  // The step resumes in its existing row, hence no command 4, and the chain then ends paused, with
  // the group task's update as the last message.
  EXPECT_EQ(Cmds(messages, before), (std::vector<int>{5, 6, 5, 5, 6}));
  EXPECT_EQ(messages.back()["Body"]["Status"], grouptasks::kStatusPaused);
  steps = Steps(id);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusPaused);
  // The answer given as JSON reaches the script, which prints the name and the mode it was run in;
  // the undo run below prints "undo" in the same place.
  EXPECT_EQ(steps[0].Log, "name=Ann\ndo\n");
  EXPECT_EQ(steps[0].Inputs, R"({"name":"Ann"})");

  ASSERT_TRUE(grouptasks::StartRunGroupTask(
      Args(id, "f_inputs", grouptasks::kStartUndo, 1, steps[0].Id, steps[0].Inputs)));
  WaitIdle(id);
  steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusUndoEnded);
  EXPECT_EQ(steps[0].Log, "name=Ann\nundo\n");
  // After an undo, Inputs and Files hold a single space and not an empty string, so code that
  // tests them for emptiness must allow for it.
  EXPECT_EQ(steps[0].Inputs, " ");
  EXPECT_EQ(steps[0].Files, " ");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusUndoEnded);
}

TEST_F(GroupTasksRunner, UnknownGroupOrStepFailsWithoutRunningAnything) {
  std::string id = Start("no_such_group");
  // The group is looked up after the group task and its step have been stored, so an unknown group
  // gives the same messages as a failing script.
  EXPECT_EQ(Cmds(Messages(id)), (std::vector<int>{3, 4, 6, 5, 6}));
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFailed);
  EXPECT_FALSE(fs::exists(WorkingFolder(id)));

  std::string done = Start("a_two_steps");
  // The group has steps 1 and 2, so 0 and 3 lie just outside at both ends. RunGroupTask is called
  // directly and works in this thread, so the row can be read at once without WaitIdle.
  for (std::uint8_t step : {0, 3}) {
    grouptasks::RunGroupTask(Args(done, "a_two_steps", grouptasks::kStartNewStep, step));
    EXPECT_EQ(Task(done).Status, grouptasks::kStatusFailed) << int(step);
  }
  auto doneSteps = Steps(done);
  // Two rows from the normal run and one for each refused step number. Sorted by step they are 0,
  // 1, 2, 3, which puts the refused step 0 at the front.
  ASSERT_EQ(doneSteps.size(), 4u);
  EXPECT_EQ(doneSteps[0].Step, 0);
  EXPECT_EQ(doneSteps[0].Status, grouptasks::kStatusFailed);
  EXPECT_FALSE(fs::exists(WorkingFolder(done)));  // no script ran, so nothing was copied again

  // A run of a group task that is not stored does nothing.
  std::size_t frames = (*conn_)->Frames().size();
  grouptasks::RunGroupTask(Args(util::NewUuidV4(), "a_two_steps", grouptasks::kStartNewStep, 1));
  EXPECT_EQ((*conn_)->Frames().size(), frames);
}

TEST_F(GroupTasksRunner, ASecondChainOfARunningGroupTaskIsRefused) {
  std::string id = StartRunning("g_slow");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(grouptasks::IsGroupTaskRunning(id));
  // The refusal is the false return value. The slow script has to be still running at this moment;
  // the single step row below shows that the refused start left nothing behind.
  EXPECT_FALSE(grouptasks::StartRunGroupTask(Args(id, "g_slow", grouptasks::kStartNewStep, 1)));
  WaitIdle(id);
  EXPECT_EQ(Steps(id).size(), 1u);
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
}

// A tab whose connection hands each frame to `onFrame` in the sending thread, at the moment of
// the send, so a test can act exactly when a client learns something.
class HookConnection final : public realtime::Connection {
 public:
  explicit HookConnection(std::function<void(const json&)> onFrame) : onFrame_(std::move(onFrame)) {}
  util::Status QueueText(std::shared_ptr<const std::string> frame) override {
    // The callback runs inside the sender's call, so the sender cannot go on until it returns.
    // That is what lets a test hold a chain at a chosen message.
    onFrame_(json::parse(*frame));
    return {};
  }
  util::Status QueueClose(std::uint16_t) override { return {}; }

 private:
  std::function<void(const json&)> onFrame_;
};

TEST_F(GroupTasksRunner, AChainThatStopsCountsAsEndedForWhoeverReactsToItsLastAnnouncement) {
  // Each case: the group and the first message that tells clients the chain has stopped.
  struct Case {
    std::string group;
    int cmd;
    int status;
  };
  const Case cases[] = {
      {"b_fail", 5, grouptasks::kStatusFailed},
      {"no_such_group", 5, grouptasks::kStatusFailed},
      {"f_inputs", 6, grouptasks::kStatusInputRequired},
  };
  for (const auto& c : cases) {
    // Guards id, because frames arrive on other threads while the test waits in Start.
    std::mutex mu;
    std::string id;  // guarded by mu; set from the cmd 3 of this case's group task
    std::thread asker;
    std::promise<bool> answer;
    std::future<bool> answered = answer.get_future();
    auto conn = std::make_shared<HookConnection>([&](const json& f) {
      const json& b = f["Body"];
      std::lock_guard lock(mu);
      // The id is caught from command 3 inside the callback, since Start returns it only after the
      // chain has ended, too late for recognising the messages in between.
      if (f["Cmd"] == 3 && b["GroupTask"]["GroupId"] == c.group) id = b["GroupTask"]["Id"];
      std::string about = f["Cmd"] == 6 ? b.value("Id", "") : b.value("GroupTasksId", "");
      // value() with a default is used above because not every body has both keys, and Status is
      // read only after the command has matched. asker.joinable() is true once the question has
      // been asked, so a later matching message does not start a second thread over the first.
      if (id.empty() || about != id || f["Cmd"] != c.cmd || b["Status"] != c.status || asker.joinable()) return;
      // What a user's immediate retry asks; give it a moment to answer while the chain is held here.
      asker = std::thread([&answer, id = id] { answer.set_value(grouptasks::IsGroupTaskRunning(id)); });
      // A bounded wait, because IsGroupTaskRunning may itself wait for the chain's end while the
      // chain is held here; waiting without a limit would block both. If it answers "running"
      // straight away, 200 ms is enough for that answer to be recorded as true and fail the test.
      answered.wait_for(200ms);
    });
    auto client = std::make_shared<realtime::SocketClient>(
        conn, realtime::Locals{{"sessionId", "hook-session"}, {"userId", kUser}});
    client->SessionId = "hook-session";
    client->UserId = kUser;
    realtime::AddSocketClient(client->SessionId, client);
    realtime::SubscribeClient(*client, std::string("/group-tasks/") + kCategory);

    std::string taskId = Start(c.group);
    // The callback refers to locals of this loop pass, so the client is removed before they go out
    // of scope.
    realtime::DeleteClientByConn(conn.get());
    // The thread asking the question works on its own copy of the id and does not take this lock,
    // so joining it while holding the lock cannot deadlock.
    std::lock_guard lock(mu);
    ASSERT_TRUE(asker.joinable()) << c.group;
    asker.join();
    EXPECT_EQ(taskId, id);
    // Asked at the last announcement, the answer waits for the chain's end instead of "running".
    EXPECT_FALSE(answered.get()) << c.group;
  }
}

TEST_F(GroupTasksRunner, ScriptTextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  std::string id = Start("i_not_utf8");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing where the script's
  // output was not valid UTF-8. The step still ends as finished.
  EXPECT_EQ(steps[0].Log, "caf\xEF\xBF\xBD\n");
  EXPECT_FALSE(util::IsZero(steps[0].EndedAt));
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);

  // The listed name is the published one, so the file can be fetched by it.
  auto files = json::parse(steps[0].Files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["OriginalFileName"], "r\xEF\xBF\xBDsum\xEF\xBF\xBD.t\xEF\xBF\xBDxt");
  std::string published = files[0]["SystemFileName"];
  // The published extension comes from the name after replacement, so the list, the database and
  // the disk agree on it.
  EXPECT_TRUE(published.ends_with(".t\xEF\xBF\xBDxt")) << published;
  EXPECT_EQ(Read(*root_ / "public" / "grouptasks" / id / published), "resume");

  auto messages = Messages(id);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[3]["Body"]["Status"], grouptasks::kStatusFinished);
  EXPECT_EQ(messages[3]["Body"]["Log"], steps[0].Log);
  EXPECT_EQ(messages[3]["Body"]["Files"], steps[0].Files);
}

TEST_F(GroupTasksRunner, AFilesListTooLargeForItsColumnIsNotStoredButTheStepKeepsItsOutcome) {
  std::string id = Start("j_many_files");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  EXPECT_EQ(steps[0].Log, "made\n");
  EXPECT_FALSE(util::IsZero(steps[0].EndedAt));
  // A list that is too long is dropped as a whole, while a log is shortened: JSON cut in the
  // middle could no longer be parsed. Status, log and end time are written regardless.
  EXPECT_EQ(steps[0].Files, "");
  auto messages = Messages(id);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[3]["Body"]["Files"], "");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
  // The files themselves are published all the same.
  std::size_t published = 0;
  // is_regular_file() adds 1 for a file and 0 for anything else, so subfolders do not count.
  for (const auto& e : fs::directory_iterator(*root_ / "public" / "grouptasks" / id)) published += e.is_regular_file();
  EXPECT_EQ(published, 300u);
}

TEST_F(GroupTasksRunner, StepWritesKeepTheOutcomeWhateverTheirText) {
  std::string id = Start("a_two_steps");
  auto before = Steps(id);
  ASSERT_EQ(before.size(), 2u);
  // The wrapper {"k":"..."} adds 8 bytes to a string that already has the full column size, so the
  // value is valid JSON but too long by exactly 8.
  std::string bigJson = json{{"k", std::string(grouptasks::kMaxTextColumnBytes, 'x')}}.dump();

  store::GroupTaskSteps step = before[0];
  step.Status = grouptasks::kStatusFailed;
  step.Log = "caf\xE9";
  step.Inputs = bigJson;
  step.Files = bigJson;
  // One hour ahead differs from the end time already stored, so finding it in the row proves that
  // this write went through.
  step.EndedAt = util::Now() + 1h;
  grouptasks::updateGroupTaskSteps(step, kCategory);

  auto after = Steps(id)[0];
  EXPECT_EQ(after.Status, grouptasks::kStatusFailed);
  EXPECT_EQ(after.Log, "caf\xEF\xBF\xBD");
  EXPECT_EQ(after.EndedAt, step.EndedAt);
  EXPECT_EQ(after.Inputs, before[0].Inputs);  // refused, so the stored text stays as it was
  EXPECT_EQ(after.Files, before[0].Files);
  // No chain is running after Start, so the last recorded frame is the one sent by the update
  // above.
  auto sent = (*conn_)->Frames().back();
  EXPECT_EQ(sent["Cmd"], 5);
  EXPECT_EQ(sent["Body"]["Log"], after.Log);
  // The row keeps its old text, but the message carries an empty string for a refused value, so
  // the two differ here on purpose.
  EXPECT_EQ(sent["Body"]["Inputs"], "");
  EXPECT_EQ(sent["Body"]["Files"], "");
}

TEST_F(GroupTasksRunner, StartStoresOutsideTextAsUtf8) {
  // The helper StartRunning cannot be used: it searches for the description as given, while here
  // the stored one differs from it. The ASCII tag passes through unchanged and keeps the search
  // unique.
  std::string tag = util::NewUuidV4();
  store::GroupTasks record;
  record.Category = kCategory;
  record.GroupId = "h_no_tasks";
  record.GroupName = "Gruppe \xC4";
  record.Description = "caf\xE9 " + tag;
  record.GlobalInputs = "null";
  grouptasks::StartGroupTask(kUser, record);
  std::optional<store::GroupTasks> row;
  ASSERT_TRUE(PollFor([&] {
    if (auto found = store::DB().First<store::GroupTasks>("description = ?", {"caf\xEF\xBF\xBD " + tag})) row = *found;
    return row.has_value();
  }));
  // Lets the chain end before the next test starts, so it does not send frames into it.
  WaitIdle(row->Id);
  EXPECT_EQ(row->GroupName, "Gruppe \xEF\xBF\xBD");
}

TEST_F(GroupTasksRunner, AnIdInOtherLetterCaseIsTheSameChain) {
  std::string id = StartRunning("g_slow");
  ASSERT_FALSE(id.empty());
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // and dashes stay as they are, so the check below guards against an id without letters, which
  // would make the test meaningless.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, id);
  // The return value is not checked; what counts is the state afterwards: one step row, and no
  // folder or message under the upper-case spelling.
  grouptasks::StartRunGroupTask(Args(upper, "g_slow", grouptasks::kStartNewStep, 1));
  WaitIdle(id);
  WaitIdle(upper);
  EXPECT_EQ(Steps(id).size(), 1u);
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
  // Nothing was made under the other spelling.
  EXPECT_FALSE(fs::exists(WorkingFolder(upper)));
  EXPECT_FALSE(fs::exists(*root_ / "public" / "grouptasks" / upper));
  for (const auto& f : (*conn_)->Frames()) {
    if (f["Cmd"] == 4 || f["Cmd"] == 5) {
      EXPECT_NE(f["Body"]["GroupTasksId"], upper);
    }
    if (f["Cmd"] == 6) {
      EXPECT_NE(f["Body"]["Id"], upper);
    }
  }
}

// ---- HTTP handlers ----

class GroupTasksHandlers : public GroupTasksRunner {
 protected:
  // Gives the user a role of its own, so permissions granted in one test do not reach users of
  // another. The names use eight UUID characters to stay distinct across the shared database.
  static std::string MakeUser(const std::vector<std::string>& permissions) {
    store::Role role;
    role.Id = util::NewUuidV4();
    role.DisplayName = "r" + role.Id.substr(0, 8);
    EXPECT_TRUE(store::DB().Insert(role));
    for (const auto& p : permissions) EXPECT_TRUE(store::DB().Insert(store::RolePermission{role.Id, p}));
    store::User user;
    user.Id = util::NewUuidV4();
    user.RoleId = role.Id;
    user.Username = "u" + user.Id.substr(0, 8);
    EXPECT_TRUE(store::DB().Insert(user));
    return user.Id;
  }

  static http::Request JsonPost(const std::string& userId, const std::string& body) {
    http::Request c;
    c.method = "POST";
    c.path = c.target = "/v1/grouptasks/start";
    c.headers = {{"Content-Type", "application/json"}};
    c.body = body;
    // The handlers are called directly, without the server in front of them, so the caller's
    // identity is set here by hand.
    c.locals["userId"] = userId;
    return c;
  }
};

TEST_F(GroupTasksHandlers, StartAnswers) {
  std::string starter = MakeUser({"user_profile.api_keys", "group_tasks.overview.runner.new_task"});
  std::string noKeys = MakeUser({"group_tasks.overview.runner.new_task"});
  struct Case {
    std::string user;
    std::string body;
    int status;
    std::string answer;  // empty: not compared
  };
  const std::string padded = "callback({\"err\":\"Category not found\"});";
  // The cases show which check answers first. Without the API key permission, or with a category
  // the user may not start in, the answer is 401 even though "nope" does not exist. An unknown
  // group gets 400 in callback form. A globalInputs of the wrong type, or a number as a value, is
  // 400, while a well-formed request with an empty required input, or for a group without tasks,
  // is 422.
  const std::vector<Case> cases = {
      {starter, "{not json", 400, ""},
      {starter, R"({"category":"runner","groupId":"a_two_steps","description":"d"})", 400, ""},
      {noKeys, R"({"category":"runner","groupId":"a_two_steps","description":"d","globalInputs":[{"host":"a"}]})", 401,
       "Unauthorized"},
      {starter, R"({"category":"nope","groupId":"a_two_steps","description":"d","globalInputs":[]})", 401,
       "Unauthorized"},
      {starter, R"({"category":"runner","groupId":"nope","description":"d","globalInputs":[]})", 400,
       "callback({\"err\":\"GroupId not found\"});"},
      {starter, R"({"category":"runner","groupId":"a_two_steps","description":"d","globalInputs":"x"})", 400,
       "Bad Request"},
      {starter, R"({"category":"runner","groupId":"a_two_steps","description":"d","globalInputs":[{"host":1}]})", 400,
       "Bad Request"},
      {starter, R"({"category":"runner","groupId":"a_two_steps","description":"d","globalInputs":[{"host":""}]})", 422,
       "Unprocessable Entity"},
      {starter, R"({"category":"runner","groupId":"h_no_tasks","description":"d","globalInputs":[]})", 422,
       "Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    auto req = JsonPost(c.user, c.body);
    auto r = api::StartGroupTask(req);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  {
    auto req = JsonPost(starter, "{not json");
    auto r = api::StartGroupTask(req);
    EXPECT_TRUE(json::accept(r.body)) << r.body;
    EXPECT_TRUE(std::string(r.HeaderValue("Content-Type")).starts_with("application/json"));
  }

  // A category nobody may start in is not found for someone who may start in it.
  std::string everywhere = MakeUser({"user_profile.api_keys", "group_tasks.overview.elsewhere.new_task"});
  auto req = JsonPost(everywhere, R"({"category":"elsewhere","groupId":"a","description":"d","globalInputs":[]})");
  auto r = api::StartGroupTask(req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, padded);
  // The callback text is script and not JSON, so its content type says so, and nosniff keeps
  // browsers from guessing another.
  EXPECT_EQ(r.HeaderValue("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.HeaderValue("X-Content-Type-Options"), "nosniff");

  // Two values for one input, the second empty: started, both stored in order.
  std::string description = "http " + util::NewUuidV4();
  // The keys are capitalised here and in lower case above; both are accepted. "extra" is not an
  // input of this group and is left out of the stored list. The empty second host passes because
  // the first one has a value, whereas a lone empty host is answered with 422.
  req = JsonPost(starter, R"({"Category":"runner","GroupId":"a_two_steps","Description":")" + description +
                              R"(","GlobalInputs":[{"host":"a","extra":"x"},{"host":""}]})");
  r = api::StartGroupTask(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  // Read without polling: the row is already stored when the handler answers.
  auto row = store::DB().First<store::GroupTasks>("description = ?", {description});
  ASSERT_TRUE(row);
  WaitIdle(row->Id);
  EXPECT_EQ(json::parse(row->GlobalInputs),
            json::parse(R"([{"parameterName":"host","value":"a"},{"parameterName":"host","value":""}])"));
  // The request carried neither the name nor the number of steps; both come from the catalogue
  // entry.
  EXPECT_EQ(row->GroupName, "Two steps");
  EXPECT_EQ(row->NumberOfSteps, 2);
  EXPECT_EQ(row->CreatorUserId, starter);
}

TEST_F(GroupTasksHandlers, StepsOfAnUnknownOrForeignGroupTaskAreEmpty) {
  // The viewer may see both categories, so the empty answer for "other" below comes from the group
  // task belonging to "runner" and not from a missing permission.
  std::string viewer = MakeUser({"group_tasks.overview.runner.view", "group_tasks.overview.other.view"});
  std::string id = Start("e_files");
  auto call = [&](const std::string& user, const std::string& category, const std::string& taskId) {
    http::Request c;
    c.method = "GET";
    c.params = {{"category", category}, {"groupTaskId", taskId}};
    c.locals["userId"] = user;
    return api::GetGroupTaskSteps(c);
  };
  auto unknown = call(viewer, "runner", util::NewUuidV4());
  ASSERT_EQ(unknown.status, 200);
  auto body = json::parse(unknown.body);
  // An unknown id is answered with 200 and an empty record, not with an error status; the steps
  // are an empty array and not null.
  EXPECT_EQ(body["GroupTask"]["Id"], "");
  EXPECT_EQ(body["GroupTaskSteps"], json::array());

  auto own = json::parse(call(viewer, "runner", id).body);
  EXPECT_EQ(own["GroupTask"]["Id"], id);
  EXPECT_EQ(own["GroupTaskSteps"].size(), 2u);

  auto foreign = json::parse(call(viewer, "other", id).body);
  EXPECT_EQ(foreign["GroupTask"]["Id"], "");
  EXPECT_EQ(foreign["GroupTaskSteps"], json::array());

  EXPECT_EQ(call(MakeUser({}), "runner", id).status, 401);
}

TEST_F(GroupTasksHandlers, GroupTasksArePagedByFive) {
  // A category of its own keeps the count exact, whatever group tasks other tests have stored.
  std::string category = "paged" + util::NewUuidV4().substr(0, 8);
  std::string viewer = MakeUser({"group_tasks.overview." + category + ".view"});
  for (int i = 0; i < 6; ++i) {
    store::GroupTasks t;
    t.Id = util::NewUuidV4();
    t.Category = category;
    t.Status = 1;
    t.GlobalInputs = "null";
    // Start times one millisecond or more apart give the six rows a definite order.
    t.StartedAt = util::Now() + std::chrono::milliseconds(i);
    ASSERT_TRUE(store::DB().Insert(t));
  }
  auto page = [&](const std::string& query) {
    http::Request c;
    c.method = "GET";
    c.query = query;
    c.params = {{"category", category}};
    c.locals["userId"] = viewer;
    auto r = api::GetGroupTasks(c);
    EXPECT_EQ(r.status, 200) << query;
    return json::parse(r.body);
  };
  // A missing page and page 0 are both treated as page 1. Six rows at five a page make two pages,
  // so page 2 holds the remaining one.
  for (const char* q : {"", "page=0", "page=1"}) {
    auto b = page(q);
    EXPECT_EQ(b["GroupTasks"].size(), 5u) << q;
    EXPECT_EQ(b["TotalPages"], 2) << q;
  }
  EXPECT_EQ(page("page=2")["GroupTasks"].size(), 1u);
  // A page past the end is empty but still reports the true number of pages.
  auto past = page("page=3");
  EXPECT_EQ(past["GroupTasks"], json::array());
  EXPECT_EQ(past["TotalPages"], 2);
  // This category has rows and a permission but no entry in the loaded catalogue, so its group
  // description comes back empty.
  EXPECT_EQ(past["CategoryGroup"]["category"], "");

  http::Request bad;
  bad.query = "page=abc";
  bad.params = {{"category", category}};
  bad.locals["userId"] = viewer;
  // Text that is not a number is refused, unlike 0, which is quietly taken as the first page.
  EXPECT_EQ(api::GetGroupTasks(bad).status, 400);

  auto runner = MakeUser({"group_tasks.overview.runner.view"});
  http::Request c;
  c.params = {{"category", "runner"}};
  c.locals["userId"] = runner;
  auto b = json::parse(api::GetGroupTasks(c).body);
  EXPECT_EQ(b["CategoryGroup"]["category"], "runner");
  // A lower bound, so that adding fixture groups does not break the test.
  EXPECT_GE(b["CategoryGroup"]["groups"].size(), 8u);
  // The same request with a user whose permission covers just the paged category is refused.
  c.locals["userId"] = viewer;
  EXPECT_EQ(api::GetGroupTasks(c).status, 401);
}

}  // namespace
