// Two server processes on one database: the lease on a group task's row lets exactly one of them
// run a chain, a process killed during a step has the step failed by the other once its lease runs
// out, a restart of one process leaves the other's running chain alone, and a step that runs
// longer than the lease keeps it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kCategory = "cluster";
constexpr const char* kTopic = "/group-tasks/cluster";
constexpr const char* kInterrupted = "Interrupted: the server stopped while this step ran";
// Short, so that a lease runs out within a test; renewed every second.
constexpr int kLeaseSeconds = 3;

std::string Perm(const char* what) { return std::string("group_tasks.overview.") + kCategory + "." + what; }

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// flaky: fails after a moment. ask: needs an input, then prints it after a moment. pausing: a
// quick first step that pauses, then a slower second one. gate: prints its pid, then waits for a
// file "gate" in its working folder.
void WriteGroups(const test_support::ServerProcess& server) {
  const fs::path groups = server.Path("groupTasks/groups");
  auto group = [&](const std::string& id, const std::string& tasks) {
    WriteFile(groups / id / "index.json",
              R"({"category": ")" + std::string(kCategory) + R"(", "name": ")" + id + R"(", "tasks": )" + tasks + "}");
  };
  group("flaky", R"([{"name": "Fail", "scriptPath": "fail.py"}])");
  WriteFile(groups / "flaky" / "fail.py", "import time\nprint('try', flush=True)\ntime.sleep(1.5)\nraise SystemExit(1)\n");
  group("ask", R"([{"name": "Ask", "scriptPath": "ask.py", "parameters": [{"parameterName": "name", "type": "text"}]}])");
  WriteFile(groups / "ask" / "ask.py", "import sys, time\ntime.sleep(1.5)\nprint('hello', sys.argv[1])\n");
  group("pausing", R"([{"name": "First", "scriptPath": "first.py", "onFinish": "pause"},)"
                   R"( {"name": "Second", "scriptPath": "second.py"}])");
  WriteFile(groups / "pausing" / "first.py", "print('first')\n");
  WriteFile(groups / "pausing" / "second.py", "import time\ntime.sleep(1.5)\nprint('second')\n");
  group("gate", R"([{"name": "Gate", "scriptPath": "gate.py"}])");
  WriteFile(groups / "gate" / "gate.py",
            "import os, time\nprint('script', os.getpid(), flush=True)\n"
            "while not os.path.exists('gate'):\n    time.sleep(0.05)\nprint('done')\n");
}

std::string LastLine(std::string log) {
  while (!log.empty() && log.back() == '\n') log.pop_back();
  auto nl = log.rfind('\n');
  return nl == std::string::npos ? log : log.substr(nl + 1);
}

class ClusterLease : public ServerSuite {
 protected:
  static std::map<std::string, std::string> Environment() {
    return {{"GROUPTASKS_LEASE_SECONDS", std::to_string(kLeaseSeconds)}};
  }

  static void SetUpTestSuite() {
    StartServer({}, Environment(), WriteGroups);
    if (db_ == nullptr || !started_) return;
    second_ = new test_support::ServerProcess();
    WriteGroups(*second_);
    for (int attempt = 0; attempt < 3 && !secondStarted_; ++attempt) {
      secondPort_ = test_support::FreePort();
      auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database,
                                                      secondPort_);
      env["LOG_MANAGER_SERVER_URL"] = logManager_->Url();
      second_->WriteEnvFile(env);
      secondStarted_ = second_->StartAndWaitForPort(secondPort_, Environment());
    }
  }
  static void TearDownTestSuite() {
    delete second_;
    second_ = nullptr;
    ServerSuite::TearDownTestSuite();
  }
  void SetUp() override {
    ServerSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(secondStarted_) << second_->Stderr();
    if (!second_->Running()) {
      ASSERT_TRUE(second_->StartAndWaitForPort(secondPort_, Environment())) << second_->Stderr();
    }
    user_ = MakeUser({Perm("new_task"), Perm("view"), Perm("reload_group_config")});
  }

  std::unique_ptr<test_support::BarrierTab> Open(int port) {
    auto ws = test_support::ConnectTab(static_cast<std::uint16_t>(port), MakeSession(user_.Id));
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) return nullptr;
    auto tab = std::make_unique<test_support::BarrierTab>(std::move(*ws));
    tab->Subscribe(kTopic);
    return tab;
  }

  // Command 1; the new id from command 3.
  static std::string Start(test_support::BarrierTab& tab, const std::string& group) {
    std::string remember = util::NewUuidV4();
    tab.Command(1, {{"category", kCategory},
                    {"id", group},
                    {"globalInputs", json::array()},
                    {"groupName", group},
                    {"description", "cluster"},
                    {"numberOfSteps", 1},
                    {"rememberId", remember}});
    for (int i = 0; i < 20; ++i) {
      auto m = tab.WaitFor(3, 10s);
      if (!m) break;
      if ((*m)["Body"]["GroupTask"]["RememberId"] == remember) return (*m)["Body"]["GroupTask"]["Id"];
    }
    ADD_FAILURE() << "no command 3 for " << group;
    return "";
  }

  // The next message `cmd` about group task `id` (GroupTaskId for steps, Id for group tasks) with `status`.
  static std::optional<test_support::BarrierTab::json> WaitForMessage(test_support::BarrierTab& tab, int cmd,
                                                                      const std::string& id, int status,
                                                                      std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto m = tab.WaitFor(cmd, left);
      if (!m) return std::nullopt;
      const auto& body = (*m)["Body"];
      const char* key = cmd == 6 ? "Id" : "GroupTasksId";
      if (body.contains(key) && body[key] == id && body["Status"] == status) return m;
    }
    return std::nullopt;
  }

  static bool WaitForStatus(const std::string& id, int status, std::chrono::milliseconds timeout = 30s) {
    return PollFor(
        [&] {
          auto row = Store().First<store::GroupTasks>("id = ?", {id});
          return row && row->Status == status;
        },
        timeout);
  }

  static std::vector<store::GroupTaskSteps> Steps(const std::string& id) {
    store::Query q;
    q.where = "group_tasks_id = ?";
    q.args = {id};
    q.orderBy = "step";
    return Store().Find<store::GroupTaskSteps>(q).value_or(std::vector<store::GroupTaskSteps>{});
  }

  static std::vector<store::GroupTaskStepAttempts> Attempts(const std::string& id) {
    store::Query q;
    q.where = "group_tasks_id = ?";
    q.args = {id};
    q.orderBy = "started_at, attempt";
    return Store().Find<store::GroupTaskStepAttempts>(q).value_or(std::vector<store::GroupTaskStepAttempts>{});
  }

  struct Lease {
    std::string owner;  // empty: nobody holds it
    util::Time expiresAt{};
  };
  static Lease LeaseOf(const std::string& id) {
    auto r = Store().Run("SELECT lease_owner, lease_expires_at FROM group_tasks WHERE id = ?", {id});
    Lease out;
    if (!r || r->rows.empty()) {
      ADD_FAILURE() << "no row " << id;
      return out;
    }
    if (const auto* owner = std::get_if<std::string>(&r->rows[0][0])) out.owner = *owner;
    if (const auto* at = std::get_if<util::Time>(&r->rows[0][1])) out.expiresAt = *at;
    return out;
  }

  // The pid a gate step printed, read from its attempt log in `server`'s logs folder; 0 when it
  // did not print it in time.
  static int GatePid(const test_support::ServerProcess& server, const std::string& id) {
    int pid = 0;
    PollFor(
        [&] {
          auto attempts = Attempts(id);
          if (attempts.empty()) return false;
          std::ifstream in(server.Path("groupTasks/logs/" + id + "/" + attempts.back().Id + ".log"));
          std::string text((std::istreambuf_iterator<char>(in)), {});
          auto at = text.find("script ");
          if (at == std::string::npos) return false;
          pid = std::atoi(text.c_str() + at + 7);
          return pid > 0;
        },
        20s);
    return pid;
  }

  static void OpenGate(const test_support::ServerProcess& server, const std::string& id) {
    const std::string folder = server.Path("groupTasks/runningTasks/" + id);
    ASSERT_TRUE(PollFor([&] { return fs::exists(folder + "/gate.py"); }, 20s)) << folder;
    std::ofstream(folder + "/gate") << "\n";
  }

  static std::string BothStderr() { return Server().Stderr() + second_->Stderr(); }

  store::User user_;
  static inline test_support::ServerProcess* second_ = nullptr;
  static inline int secondPort_ = 0;
  static inline bool secondStarted_ = false;
};

// The same action sent to both processes at once: one of them takes the lease and runs the chain,
// the other refuses as it refuses a second start while a chain runs.
TEST_F(ClusterLease, AnActionSentToBothProcessesAtOnceRunsOneChain) {
  struct Case {
    const char* name;
    const char* group;
    int waitsAt;  // status of the group task before the action
    int cmd;
    json extra;  // added to the body
    int endsAt;
    std::size_t steps;
    std::size_t attempts;
    std::string audit;  // written once, by the process that ran the chain
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"retry", "flaky", 4, 2, json::object(), 4, 1, 2, "has failed and was started by user", "is still running, start refused"},
      {"continue", "ask", 5, 3, {{"taskInputs", {{{"parameterName", "name"}, {"value", "x"}}}}}, 1, 1, 2,
       "was continued by user", "is still running, start refused"},
      {"resume", "pausing", 6, 18, {{"action", 0}}, 1, 2, 2, "has executed action resume on step",
       "is still running"},
  };
  auto first = Open(Port());
  auto second = Open(secondPort_);
  ASSERT_TRUE(first && second);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Start(*first, c.group);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitForStatus(id, c.waitsAt));
    // Released once the chain has stopped.
    ASSERT_TRUE(PollFor([&] { return LeaseOf(id).owner.empty(); }));
    auto steps = Steps(id);
    ASSERT_EQ(steps.size(), 1u);
    json body = {{"groupTaskId", id}, {"category", kCategory}, {"groupId", c.group}, {"step", 1},
                 {"taskStepId", steps[0].Id}};
    for (auto& [k, v] : c.extra.items()) body[k] = v;

    first->Command(c.cmd, body);
    second->Command(c.cmd, body);
    ASSERT_TRUE(PollFor([&] { return Attempts(id).size() >= c.attempts; }, 20s));
    ASSERT_TRUE(WaitForStatus(id, c.endsAt));
    // Long enough for a second chain to show: the scripts take 1.5 s.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Steps(id).size(), c.steps);
    EXPECT_EQ(Attempts(id).size(), c.attempts);
    EXPECT_EQ(Store().First<store::GroupTasks>("id = ?", {id})->Status, c.endsAt);
    EXPECT_TRUE(WaitForAudit(c.audit + " "));
    std::size_t audits = 0;
    for (const auto& a : logManager_->Bodies()) audits += a.find(c.audit) != std::string::npos && a.find(id) != std::string::npos;
    EXPECT_EQ(audits, 1u);
    // The loser was refused, not merely late.
    EXPECT_NE(BothStderr().find(id + " " + c.refusal), std::string::npos) << BothStderr();
    EXPECT_TRUE(LeaseOf(id).owner.empty());
  }
}

TEST_F(ClusterLease, AStepOfAKilledProcessIsInterruptedByTheOtherAndARetryThereFinishesIt) {
  auto survivor = Open(Port());
  auto doomed = Open(secondPort_);
  ASSERT_TRUE(survivor && doomed);
  std::string id = Start(*doomed, "gate");
  ASSERT_FALSE(id.empty());
  int script = GatePid(*second_, id);
  ASSERT_GT(script, 0);
  EXPECT_FALSE(LeaseOf(id).owner.empty());

  const auto killed = std::chrono::steady_clock::now();
  second_->Kill();
  // The orphaned script would wait for its gate for ever.
  ::kill(-script, SIGKILL);
  doomed.reset();

  // The survivor finds the lease run out and tells its tabs as of a failure.
  auto step = WaitForMessage(*survivor, 5, id, 4, 20s);
  ASSERT_TRUE(step);
  const auto took = std::chrono::steady_clock::now() - killed;
  // At most a lease after the last renewal, plus one sweep period and some slack.
  EXPECT_LT(took, std::chrono::seconds(kLeaseSeconds + 4));
  EXPECT_EQ(LastLine((*step)["Body"]["Log"]), kInterrupted);
  EXPECT_TRUE(WaitForMessage(*survivor, 6, id, 4, 5s));
  auto row = Steps(id);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Status, 4);
  EXPECT_EQ(LastLine(row[0].Log), kInterrupted) << row[0].Log;
  EXPECT_EQ(Store().First<store::GroupTasks>("id = ?", {id})->Status, 4);
  auto attempts = Attempts(id);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].Status, 4);
  EXPECT_EQ(attempts[0].Ending, "interrupted");
  EXPECT_TRUE(LeaseOf(id).owner.empty());

  // A retry on the survivor runs the step in a fresh working folder of its own, to its end.
  survivor->Command(2, {{"groupTaskId", id}, {"category", kCategory}, {"groupId", "gate"}, {"step", 1},
                        {"taskStepId", row[0].Id}});
  OpenGate(Server(), id);
  ASSERT_TRUE(WaitForStatus(id, 1));
  row = Steps(id);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Status, 1);
  EXPECT_EQ(LastLine(row[0].Log), "done") << row[0].Log;
  attempts = Attempts(id);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].StartType, "retry");
  EXPECT_EQ(attempts[1].Ending, "finished");
  EXPECT_TRUE(PollFor([&] { return LeaseOf(id).owner.empty(); }));
}

// One process restarts while the other runs a step for longer than the lease: the start-up repair
// leaves that step alone, and the holder keeps renewing its lease until the step ends.
TEST_F(ClusterLease, ARestartOfOneProcessLeavesTheOthersLongStepRunning) {
  auto tab = Open(Port());
  ASSERT_TRUE(tab);
  std::string id = Start(*tab, "gate");
  ASSERT_FALSE(id.empty());
  ASSERT_GT(GatePid(Server(), id), 0);
  const Lease taken = LeaseOf(id);
  ASSERT_FALSE(taken.owner.empty());

  second_->Kill();
  ASSERT_TRUE(second_->StartAndWaitForPort(secondPort_, Environment())) << second_->Stderr();
  // Twice the lease: a lease that was not renewed would have run out and been repaired.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kLeaseSeconds + 1));
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, 2);
  EXPECT_EQ(Store().First<store::GroupTasks>("id = ?", {id})->Status, 2);
  const Lease renewed = LeaseOf(id);
  EXPECT_EQ(renewed.owner, taken.owner);
  EXPECT_GT(renewed.expiresAt, taken.expiresAt + std::chrono::seconds(kLeaseSeconds));
  EXPECT_EQ(second_->Stderr().find(id), std::string::npos) << second_->Stderr();

  OpenGate(Server(), id);
  ASSERT_TRUE(WaitForStatus(id, 1));
  steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, 1);
  EXPECT_EQ(LastLine(steps[0].Log), "done") << steps[0].Log;
  EXPECT_TRUE(PollFor([&] { return LeaseOf(id).owner.empty(); }));
}

}  // namespace
