// Memory and process limits of steps, through the real binary with real python3 scripts
// (tests/support/fixtures/limits): the server-wide settings, a task's own keys over them, and a
// step under its limits that finishes as before. The server says at start which mechanism it
// uses (a cgroup per step where one is delegated to it, else rlimits); the process limit cannot
// bind root under rlimits, so that case is skipped there.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/suite_server.hpp"
#include "support/tabs.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kCategory = "limits";
constexpr const char* kCgroupLine = "Limited steps run in cgroups of their own";
constexpr const char* kRlimitLine = "Step limits are set as RLIMIT_AS and RLIMIT_NPROC";

std::string LastLine(const std::string& log) {
  auto nl = log.rfind('\n');
  return nl == std::string::npos ? log : log.substr(nl + 1);
}

class GroupTasksLimits : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() {
    StartServer({.environment = {{"GROUPTASKS_STEP_MEMORY_MB", "64"}, {"GROUPTASKS_STEP_MAX_PROCESSES", "8"}},
                 .prepare = [](test_support::ServerProcess& server) {
                   fs::path groups = server.Path("groupTasks/groups");
                   fs::create_directories(groups);
                   fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "limits", groups, fs::copy_options::recursive);
                 }});
  }

  void SetUp() override {
    SuiteServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store::User user = test_support::MakeUser(
        Store(), test_support::MakeRole(Store(), {fmt::format("group_tasks.overview.{}.new_task", kCategory),
                                                 fmt::format("group_tasks.overview.{}.view", kCategory)}));
    auto ws = test_support::ConnectTab(Port(), test_support::MakeSession(Store(), user.Id, util::GetSessionExpiresAtTime()));
    ASSERT_TRUE(ws) << ws.error().message;
    tab_ = std::make_unique<test_support::WsClient>(std::move(*ws));
    Send(23, {{"topic", std::string("/group-tasks/") + kCategory}});
  }

  void Send(int cmd, const json& body) { ASSERT_TRUE(tab_->SendText(json{{"Cmd", cmd}, {"Body", body}}.dump())); }

  // Starts the one-step group and returns its step as announced at its end (command 5).
  std::optional<json> RunGroup(const std::string& group) {
    std::string remember = util::NewUuidV4();
    Send(1, {{"category", kCategory}, {"id", group}, {"globalInputs", json::array()}, {"groupName", group},
             {"description", "limits"}, {"numberOfSteps", 1}, {"rememberId", remember}});
    std::string id;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = tab_->Receive(1s);
      if (!frame || frame->opcode != 1) continue;
      json m = json::parse(frame->payload, nullptr, false);
      if (!m.is_object()) continue;
      if (m["Cmd"] == 3 && m["Body"]["GroupTask"]["RememberId"] == remember) id = m["Body"]["GroupTask"]["Id"];
      if (!id.empty() && m["Cmd"] == 5 && m["Body"]["GroupTasksId"] == id && m["Body"]["Status"] != 2) {
        return m["Body"];
      }
    }
    ADD_FAILURE() << group << " did not end";
    return std::nullopt;
  }

  static bool UsesCgroups() { return Stderr().find(kCgroupLine) != std::string::npos; }

  std::unique_ptr<test_support::WsClient> tab_;
};

TEST_F(GroupTasksLimits, ServerSaysWhichMechanismItUses) {
  const bool cgroups = UsesCgroups();
  const bool rlimits = Stderr().find(kRlimitLine) != std::string::npos;
  EXPECT_NE(cgroups, rlimits) << Stderr();
  std::cout << "[ INFO     ] step limits by " << (cgroups ? "cgroup v2" : "RLIMIT_AS / RLIMIT_NPROC") << "\n";
}

// The setting's 64 MiB for a task without its own limit, the task's 32 MiB over it.
TEST_F(GroupTasksLimits, AllocationFarOverTheMemoryLimitFailsTheStepWithItsLine) {
  for (auto [group, mib] : {std::pair{"a_memory", 64}, std::pair{"b_own_memory", 32}}) {
    SCOPED_TRACE(group);
    auto step = RunGroup(group);
    ASSERT_TRUE(step);
    EXPECT_EQ((*step)["Status"], 4);
    std::string log = (*step)["Log"];
    std::string line = fmt::format("Step exceeded its memory limit of {} MiB", mib);
    EXPECT_EQ(LastLine(log), line) << log;
    EXPECT_EQ(log.find("allocated"), std::string::npos) << log;
    EXPECT_TRUE(WaitForAudit(fmt::format("Step {} of groupTaskId {} exceeded its memory limit of {} MiB",
                                         (*step)["Id"].get<std::string>(), (*step)["GroupTasksId"].get<std::string>(),
                                         mib)));
    auto row = Store().First<store::GroupTaskSteps>("id = ?", {(*step)["Id"].get<std::string>()});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, 4);
    EXPECT_EQ(row->Log, log);
  }
}

// 160 MiB and two child processes: over the setting's 64 MiB, under the task's own 400 (and its
// own 32 processes).
TEST_F(GroupTasksLimits, StepUnderItsOwnLimitsFinishesAsBefore) {
  auto step = RunGroup("c_under");
  ASSERT_TRUE(step);
  EXPECT_EQ((*step)["Status"], 1) << (*step)["Log"];
  EXPECT_EQ((*step)["Log"], "used 160 MiB\n");
  auto files = json::parse((*step)["Files"].get<std::string>());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["OriginalFileName"], "out.txt");
}

TEST_F(GroupTasksLimits, ForksOverTheProcessLimitFailTheStepWithItsLine) {
  if (!UsesCgroups() && ::geteuid() == 0) {
    GTEST_SKIP() << "no cgroup v2 is delegated to the server and RLIMIT_NPROC does not bind root: process limits are "
                    "not enforced here (the unprivileged fallback is tested in StepLimitsRun)";
  }
  // Its own 4 over the setting's 8, and the setting's 8 for a task without its own.
  for (auto [group, limit] : {std::pair{"d_forks", 4}, std::pair{"e_forks_default", 8}}) {
    SCOPED_TRACE(group);
    auto step = RunGroup(group);
    ASSERT_TRUE(step);
    EXPECT_EQ((*step)["Status"], 4);
    std::string log = (*step)["Log"];
    EXPECT_EQ(LastLine(log), fmt::format("Step exceeded its process limit of {}", limit)) << log;
    EXPECT_EQ(log.find("forked"), std::string::npos) << log;
  }
}

}  // namespace
