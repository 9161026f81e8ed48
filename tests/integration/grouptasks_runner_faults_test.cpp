// The step runner under real faults, in process with real python3 scripts
// (tests/support/fixtures/runner_faults): links and pipes among a step's files, a full
// running-tasks or public file system (a tmpfs of the test's own), a database that goes away while
// a step runs and comes back, a thread that cannot be created, a descendant that escapes with
// the step's output, and the sweep of old working folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/group_tasks.hpp"
#include "grouptasks/recovery.hpp"
#include "grouptasks/runner.hpp"
#include "http/validation.hpp"
#include "log/log.hpp"
#include "realtime/registry.hpp"
#include "realtime/socket_client.hpp"
#include "store/database.hpp"
#include "support/faults.hpp"
#include "support/private_mariadb.hpp"
#include "support/poll.hpp"
#include "support/recording_connection.hpp"
#include "support/test_database.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PollFor;

constexpr const char* kCategory = "faults";
constexpr const char* kUser = "faults-test-user";
// Written to the .env file of the test's folder. A step leaves a link to such a file among its
// output, and this text must not reach the public folder.
constexpr const char* kSecret = "DB_PASSWORD=secret-in-env-file";

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists everything except folders, so links and pipes count as well. A missing folder gives an
// empty list, and an error on the way ends the walk with what was found so far.
std::vector<fs::path> FilesBelow(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory()) out.push_back(it->path());
  }
  return out;
}

// Folders of one test, the catalogue of the fixture groups and a tab on the category's topic.
class RunnerFaults : public testing::Test {
 protected:
  // Sets up everything on the database the fixture opened.
  void Prepare() {
    // A fresh UUID in the name keeps tests that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("gt-faults-" + util::NewUuidV4());
    fs::create_directories(root_ / "running");
    fs::create_directories(root_ / "public");
    std::ofstream(root_ / ".env") << kSecret << "\n";
    cfg_.FolderPaths.GroupTasksGroups = std::string(DASHBOARD_FIXTURES_DIR) + "/runner_faults/";
    cfg_.FolderPaths.GroupTasksRunningTasks = (root_ / "running").string() + "/";
    cfg_.FolderPaths.PublicStatic = (root_ / "public").string() + "/";
    // The settings are shared by the whole process, so they are stored before the catalogue is
    // loaded and the first group task starts.
    config::SetCfg(cfg_);
    ASSERT_TRUE(grouptasks::InitLoadCategoryGroups(cfg_.FolderPaths.GroupTasksGroups));
    http::ValidatorInit();
    // The listening user may view the category, as category messages need.
    store::User viewer;
    viewer.Id = kUser;
    viewer.RoleId = "faults-test-viewer";
    viewer.Username = kUser;
    ASSERT_TRUE(store::DB().Insert(viewer));
    ASSERT_TRUE(store::DB().Insert(store::RolePermission{viewer.RoleId, std::string("group_tasks.overview.") + kCategory + ".view"}));
    conn_ = std::make_shared<test_support::RecordingConnection>();
    session_ = "faults-session-" + util::NewUuidV4();
    // The client writes into a recording connection instead of a socket. Once it is registered and
    // subscribed to the category's topic, conn_ holds each frame a browser tab would have
    // received.
    auto client = std::make_shared<realtime::SocketClient>(conn_, realtime::Locals{{"sessionId", session_}, {"userId", kUser}});
    client->SessionId = session_;
    client->UserId = kUser;
    realtime::AddSocketClient(client->SessionId, client);
    realtime::SubscribeClient(*client, std::string("/group-tasks/") + kCategory);
  }

  void TearDown() override {
    // The error code keeps a failed clean-up from throwing. When SetUp was skipped before Prepare,
    // root_ is still empty and nothing is removed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Folder settings pointing elsewhere (a tmpfs); "" keeps one.
  void UseFolders(const std::string& running, const std::string& pub) {
    if (!running.empty()) cfg_.FolderPaths.GroupTasksRunningTasks = running;
    if (!pub.empty()) cfg_.FolderPaths.PublicStatic = pub;
    config::SetCfg(cfg_);
  }

  // StartGroupTask does not hand back an id, so a unique description is sent and the id taken from
  // the message 3 that repeats it. If none comes within 10 s, a failure is recorded and the result
  // is empty. With wait set to false the chain is still running on return, so the test can
  // interfere with it.
  std::string Start(const std::string& groupId, bool wait = true) {
    std::string description = "run " + util::NewUuidV4();
    store::GroupTasks record;
    record.Category = kCategory;
    record.GroupId = groupId;
    record.GroupName = groupId;
    record.Description = description;
    record.NumberOfSteps = 1;
    grouptasks::StartGroupTask(kUser, record);
    std::string id;
    EXPECT_TRUE(PollFor(
        [&] {
          for (const auto& f : conn_->Frames()) {
            if (f["Cmd"] == 3 && f["Body"]["GroupTask"]["Description"] == description) id = f["Body"]["GroupTask"]["Id"];
          }
          return !id.empty();
        },
        10s));
    if (wait) WaitIdle(id);
    return id;
  }

  // Idle means only that the chain no longer runs; whether it finished, failed or gave up has to
  // be read from the rows.
  static void WaitIdle(const std::string& id, std::chrono::seconds timeout = 30s) {
    EXPECT_TRUE(PollFor([&] { return !grouptasks::IsGroupTaskRunning(id); }, timeout)) << id;
  }

  void Retry(const std::string& id, const std::string& groupId, const std::string& stepId) {
    // A rerun names the stored step, so the step's row is used again: the tests still find one row
    // for it afterwards, holding the log of the new run.
    ASSERT_TRUE(grouptasks::StartRunGroupTask({kUser, grouptasks::kStartRerun, id, kCategory, groupId, 1, stepId, "", ""}));
    WaitIdle(id);
  }

  std::vector<json> Messages(const std::string& id) const {
    std::vector<json> out;
    for (const auto& f : conn_->Frames()) {
      int cmd = f["Cmd"];
      const json& b = f["Body"];
      // Each command keeps the group task's id in another place. The command is tested first
      // because reading a missing key of a const JSON object is not allowed.
      if ((cmd == 3 && b["GroupTask"]["Id"] == id) || ((cmd == 4 || cmd == 5) && b["GroupTasksId"] == id) ||
          (cmd == 6 && b["Id"] == id)) {
        out.push_back(f);
      }
    }
    return out;
  }

  static store::GroupTasks Task(const std::string& id) {
    // A failed query gives an empty row instead of an error, so the function can be polled while
    // the database is still coming back.
    auto r = store::DB().First<store::GroupTasks>("id = ?", {id});
    return r ? *r : store::GroupTasks{};
  }
  static std::vector<store::GroupTaskSteps> Steps(const std::string& id) {
    store::Query q;
    q.where = "group_tasks_id = ?";
    q.args = {id};
    // The order makes the first element the first step, which the tests rely on when they use an
    // index.
    q.orderBy = "step";
    auto r = store::DB().Find<store::GroupTaskSteps>(q);
    return r ? *r : std::vector<store::GroupTaskSteps>{};
  }
  static std::string LastLine(const std::string& log) {
    auto nl = log.rfind('\n');
    return nl == std::string::npos ? log : log.substr(nl + 1);
  }

  fs::path root_;
  config::Config cfg_;
  std::shared_ptr<test_support::RecordingConnection> conn_;
  std::string session_;
};

// On the shared test database.
class GroupTasksRunnerFaults : public RunnerFaults {
 protected:
  // The database has to be open before Prepare, which inserts the viewing user and the permission.
  void SetUp() override {
    db_ = test_support::TestDatabase::Create();
    if (!db_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    ASSERT_TRUE(store::InitDatabase(db_->Settings(), false));
    Prepare();
  }
  std::unique_ptr<test_support::TestDatabase> db_;
};

TEST_F(GroupTasksRunnerFaults, LinksAndPipesAmongAStepsFilesAreSkippedWithALogLine) {
  std::string id = Start("a_links");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  // The script's own output comes first, then one line for each file passed over. The last one,
  // sub/etc, shows that subfolders are searched as well.
  EXPECT_EQ(steps[0].Log,
            "made\n"
            "Skipped env: not a regular file (symbolic link)\n"
            "Skipped passwd.txt: not a regular file (symbolic link)\n"
            "Skipped pipe: not a regular file (named pipe)\n"
            "Skipped sub/etc: not a regular file (symbolic link)");
  auto files = json::parse(steps[0].Files);
  ASSERT_EQ(files.size(), 1u) << files;
  EXPECT_EQ(files[0]["OriginalFileName"], "report.txt");

  // Only the report reached the public folder; neither /etc/passwd nor the settings did.
  auto published = FilesBelow(root_ / "public");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(Read(published[0]), "the report");
  // The link's target still has its content, so it was neither moved nor emptied while the step's
  // files were collected.
  EXPECT_EQ(Read(root_ / ".env"), std::string(kSecret) + "\n");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
}

TEST_F(GroupTasksRunnerFaults, AFullRunningTasksFolderFailsTheStepAndARetryRunsOnceThereIsRoom) {
  std::string why;
  // A file system of 256 KiB can be filled quickly and without touching the machine's disks. Where
  // mounting is not possible the test is skipped with the reason.
  auto tmp = test_support::SmallFilesystem::Mount(256 * 1024, why);
  if (!tmp) GTEST_SKIP() << why;
  UseFolders(tmp->Path(), "");
  ASSERT_TRUE(tmp->Fill());

  std::string id = Start("b_output");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  // The first file copied into the working folder already fails, so the script never ran and the
  // log holds only the reason.
  EXPECT_EQ(steps[0].Log, "Failed to prepare the working folder, err: writing write.py: No space left on device");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFailed);
  auto messages = Messages(id);
  ASSERT_FALSE(messages.empty());
  // The last message is the group task's own status, so an open tab sees the failure without
  // asking again.
  EXPECT_EQ(messages.back()["Cmd"], 6);
  EXPECT_EQ(messages.back()["Body"]["Status"], grouptasks::kStatusFailed);
  // Nothing half made is left to be taken for a prepared folder.
  EXPECT_EQ(FilesBelow(tmp->Path()), (std::vector<fs::path>{fs::path(tmp->Path()) / "filler"}));
  EXPECT_TRUE(FilesBelow(root_ / "public").empty());

  tmp->Free();
  Retry(id, "b_output", steps[0].Id);
  steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  // The log of the rerun replaces the earlier failure text.
  EXPECT_EQ(steps[0].Log, "written\n");
  EXPECT_EQ(FilesBelow(root_ / "public").size(), 1u);
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
  // A finished group task leaves no working folder behind.
  EXPECT_FALSE(fs::exists(fs::path(tmp->Path()) / id));
}

TEST_F(GroupTasksRunnerFaults, AFullPublicFolderFailsTheStepKeepsItsFilesAndPublishesNothingPartial) {
  std::string why;
  auto tmp = test_support::SmallFilesystem::Mount(256 * 1024, why);
  if (!tmp) GTEST_SKIP() << why;
  UseFolders("", tmp->Path());
  ASSERT_TRUE(tmp->Fill());

  std::string id = Start("b_output");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  // The script ran to its end, so its output stays in the log and the reason for the failure is
  // added after it.
  EXPECT_EQ(steps[0].Log, "written\nFailed to publish the step's files, err: copying out.txt: No space left on device");
  // No file is recorded, since a listed file would point to something that is not in the public
  // folder.
  EXPECT_EQ(steps[0].Files, "");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFailed);
  // The script's file stays where it left it, for the retry; no copy of it anywhere.
  const fs::path work = root_ / "running" / id;
  EXPECT_EQ(fs::file_size(work / "out.txt"), 20000u);
  // Files move to oldFiles only once they are published; here the copy failed, so the output must
  // not be there.
  EXPECT_FALSE(fs::exists(work / "oldFiles" / "out.txt"));
  EXPECT_EQ(FilesBelow(tmp->Path()), (std::vector<fs::path>{fs::path(tmp->Path()) / "filler"}));

  tmp->Free();
  Retry(id, "b_output", steps[0].Id);
  steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  EXPECT_EQ(steps[0].Log, "written\n");
  auto files = json::parse(steps[0].Files);
  ASSERT_EQ(files.size(), 1u);
  // Published files lie under grouptasks, then the group task's id, with the stored system name
  // instead of the original one. The full 20000 bytes show that the copy is complete.
  EXPECT_EQ(fs::file_size(fs::path(tmp->Path()) / "grouptasks" / id / files[0]["SystemFileName"].get<std::string>()),
            20000u);
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(GroupTasksRunnerFaults, ADescendantThatKeepsTheOutputOpenDoesNotHoldTheStep) {
  auto started = std::chrono::steady_clock::now();
  // Start returns only when the chain is idle, so the time measured covers the whole run of the
  // step.
  std::string id = Start("d_escape");
  auto took = std::chrono::steady_clock::now() - started;
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  const std::string log = steps[0].Log;
  ASSERT_TRUE(log.starts_with("escaped ")) << log;
  // "escaped " has 8 characters, so the process id begins at position 8; stoi stops at the first
  // character that is not a digit.
  pid_t pid = std::stoi(log.substr(8));
  // Signal 0 sends nothing and only asks whether the process exists. It must still be alive here,
  // otherwise the step might have ended simply because the output was closed.
  EXPECT_EQ(::kill(pid, 0), 0) << "the descendant should still run";
  ::kill(pid, SIGKILL);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
}

// The current cgroup (v1 pids hierarchy) of this process, e.g. "/" or "/docker/abc".
std::string PidsCgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    auto a = line.find(':');
    auto b = line.find(':', a + 1);
    // A line reads number, controllers, path. In "4:pids:/docker/abc" the colons stand at 1 and 6,
    // so the four characters between them are "pids" and the rest is the path. A version 2 line
    // such as "0::/x" has no controllers and does not match, which leads to an empty result and a
    // skipped test.
    if (a != std::string::npos && b != std::string::npos && line.substr(a + 1, b - a - 1) == "pids") {
      return line.substr(b + 1);
    }
  }
  return {};
}

TEST_F(GroupTasksRunnerFaults, AChainWhoseThreadCannotBeCreatedFailsWithTheReason) {
  const fs::path pids = "/sys/fs/cgroup/pids";
  const std::string home = PidsCgroup();
  // Making a group and moving a process into it needs root, and pids.max is the means by which the
  // kernel refuses the new thread.
  if (::geteuid() != 0 || home.empty() || !fs::exists(pids / "cgroup.procs")) {
    GTEST_SKIP() << "needs root and the cgroup v1 pids controller to refuse a new thread";
  }
  // The audit forwarder runs from the server's start; here it starts with the first line.
  logging::AddGroupTasksLog("System has started {}", "the audit forwarder");
  const fs::path group = pids / ("dashboard-test-" + util::NewUuidV4().substr(0, 8));
  ASSERT_TRUE(fs::create_directory(group));
  auto write = [](const fs::path& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    out.flush();
    return out.good();
  };
  // Writing the process id to cgroup.procs moves the whole process with all its threads, so the
  // count read next covers them all.
  ASSERT_TRUE(write(group / "cgroup.procs", std::to_string(::getpid())));
  // No further task (thread or process) in this group from here on.
  ASSERT_TRUE(write(group / "pids.max", Read(group / "pids.current")));
  // Started without waiting, so that the limit is lifted again before the test checks anything
  // else.
  std::string id = Start("c_wait_two", false);
  write(group / "pids.max", "max");
  // The leading slash is taken off the path, because joining an absolute path would replace the
  // folder on the left. The process has to leave the group before the next line, since a group
  // that still holds processes cannot be removed.
  write(pids / fs::path(home).relative_path() / "cgroup.procs", std::to_string(::getpid()));
  fs::remove(group);

  WaitIdle(id);
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  // The kernel answers EAGAIN when the limit is reached, and this is its text. The step has a row
  // of its own although its thread never existed.
  EXPECT_EQ(steps[0].Log, "Failed to start the step runner, err: Resource temporarily unavailable");
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFailed);
  auto messages = Messages(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["Body"]["Status"], grouptasks::kStatusFailed);
}

TEST_F(GroupTasksRunnerFaults, TheSweepRemovesOldFailedAndFinishedWorkingFoldersOnly) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::uint8_t status;  // 0: no stored group task
    int ageDays;
    bool removed;
  };
  // With the limit of 7 days used below, a failed or unknown folder goes at 8 days and stays at 6
  // or 1. A finished one goes at any age, here 0 days. Paused ones and those waiting for input
  // stay even at 30 days, because they can still go on.
  const std::vector<Case> cases = {
      {"failed, old", grouptasks::kStatusFailed, 8, true},
      {"failed, recent", grouptasks::kStatusFailed, 6, false},
      {"finished", grouptasks::kStatusFinished, 0, true},
      {"paused, old", grouptasks::kStatusPaused, 30, false},
      {"input required, old", grouptasks::kStatusInputRequired, 30, false},
      {"unknown, old", 0, 8, true},
      {"unknown, recent", 0, 1, false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    std::string id = util::NewUuidV4();
    ids.push_back(id);
    if (c.status != 0) {
      store::GroupTasks row;
      row.Id = id;
      row.Category = kCategory;
      row.GroupId = "b_output";
      row.Status = c.status;
      row.CurrentTasksStep = 1;
      ASSERT_TRUE(store::DB().Insert(row));
    }
    const fs::path folder = root_ / "running" / id;
    fs::create_directories(folder / "oldFiles");
    std::ofstream(folder / "oldFiles" / "out.txt") << "x";
    auto then = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24) * c.ageDays);
    struct timespec times[2] = {{then, 0}, {then, 0}};
    // The times are set after the files are written, since creating an entry would renew the
    // folder's modification time. The inner folder is dated back as well.
    for (const fs::path& p : {folder, folder / "oldFiles"}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // A plain file among the working folders must be neither removed nor counted.
  std::ofstream(root_ / "running" / "not-a-folder") << "";

  // Three folders: the old failed one, the finished one and the old unknown one.
  EXPECT_EQ(grouptasks::SweepWorkingFolders(7, now), 3u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(fs::exists(root_ / "running" / ids[i]), !cases[i].removed) << cases[i].name;
  }
  EXPECT_TRUE(fs::exists(root_ / "running" / "not-a-folder"));
}

// A MariaDB of the test's own, stopped while a step runs.
class GroupTasksRunnerDatabaseRestart : public RunnerFaults {
 protected:
  void SetUp() override {
    // The variable only tells whether database tests are wanted. The server it names is not used,
    // because this test stops its database, which would disturb the others.
    if (std::getenv("DASHBOARD_TEST_DB_HOST") == nullptr) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    mariadb_ = test_support::PrivateMariaDb::Start();
    ASSERT_TRUE(mariadb_) << "private MariaDB did not start (scripts/mariadb-local)";
    ASSERT_TRUE(store::InitDatabase(mariadb_->Settings(), false));
    Prepare();
  }
  void TearDown() override {
    mariadb_.reset();
    // The override hides the base version, so it is called here to remove the test's folders.
    RunnerFaults::TearDown();
  }
  std::unique_ptr<test_support::PrivateMariaDb> mariadb_;
};

TEST_F(GroupTasksRunnerDatabaseRestart, TheChainWaitsForTheDatabaseAndGoesOn) {
  std::string id = Start("c_wait_two", false);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(PollFor([&] { return Messages(id).size() >= 3; }, 10s));  // 3, 4, 6: the step runs
  ASSERT_TRUE(mariadb_->Stop());
  std::ofstream(root_ / "go-on") << "";  // the step ends while the database is away
  // The step's end cannot be stored during these 3 s. The chain must keep trying and still count
  // as running.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(grouptasks::IsGroupTaskRunning(id));
  ASSERT_TRUE(mariadb_->Restart());
  // More time than usual, because the chain has to notice that the database is back and then run
  // the second step.
  WaitIdle(id, 90s);

  auto task = Task(id);
  EXPECT_EQ(task.Status, grouptasks::kStatusFinished);
  EXPECT_EQ(task.CurrentTasksStep, 2);
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  EXPECT_EQ(steps[0].Log, "waited\n");
  EXPECT_EQ(steps[1].Status, grouptasks::kStatusFinished);
  EXPECT_EQ(steps[1].Log, "two\n");
  EXPECT_FALSE(fs::exists(root_ / "running" / id));

  std::vector<int> cmds;
  for (const auto& m : Messages(id)) cmds.push_back(m["Cmd"]);
  // After the opening 3, each of the two steps gives 4, 6, 5, 6. No command appears twice,
  // although the writes at the end of the first step had to be repeated.
  EXPECT_EQ(cmds, (std::vector<int>{3, 4, 6, 5, 6, 4, 6, 5, 6}));
  // Nothing without an id went to anyone.
  for (const auto& f : conn_->Frames()) {
    int cmd = f["Cmd"];
    if (cmd >= 4 && cmd <= 6) {
      EXPECT_FALSE(f["Body"].value("Id", std::string()).empty()) << f.dump();
    }
  }
}

TEST_F(GroupTasksRunnerDatabaseRestart, PastTheBoundTheChainStopsAndLeavesRowsTheRepairMends) {
  ::setenv(config::kGroupTasksDbRetryEnv, "2", 1);
  std::string id = Start("c_wait_two", false);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(PollFor([&] { return Messages(id).size() >= 3; }, 10s));
  // The second message is command 4, which announces the step, so its Id is the step's row id that
  // the retry needs later.
  std::string stepId = Messages(id)[1]["Body"]["Id"];
  ASSERT_TRUE(mariadb_->Stop());
  // Counted before the step is allowed to end, so any announcement of that end would show as a
  // larger number.
  const std::size_t before = Messages(id).size();
  std::ofstream(root_ / "go-on") << "";
  WaitIdle(id, 30s);  // gives up after about 2 s
  ::unsetenv(config::kGroupTasksDbRetryEnv);
  EXPECT_EQ(Messages(id).size(), before) << "nothing was stored, so nothing is announced";
  ASSERT_TRUE(mariadb_->Restart());

  // Left as the database last knew them, for the start-up repair.
  ASSERT_TRUE(PollFor([&] { return Task(id).Status == grouptasks::kStatusRunning; }, 20s));
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusRunning);
  // The chain is gone but both rows still say running. The repair turns them into failed, the
  // state from which the retry below starts.
  grouptasks::RecoverInterruptedGroupTasks();
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFailed);
  EXPECT_EQ(Steps(id)[0].Status, grouptasks::kStatusFailed);

  Retry(id, "c_wait_two", stepId);
  EXPECT_EQ(Task(id).Status, grouptasks::kStatusFinished);
  steps = Steps(id);
  // The rerun used the first step's row again and then went on to the second step, which got a new
  // row.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Log, "waited\n");
  EXPECT_EQ(steps[1].Log, "two\n");
}

}  // namespace
