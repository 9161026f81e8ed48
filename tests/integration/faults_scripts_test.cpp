// Scripts that go wrong under the real binary: killed by a signal, printing 10 MB, or no python3
// and pip3 on the search path at all. The rows tell what happened and the server keeps serving.
#include <cstdlib>
#include <filesystem>

#include "grouptasks/runner.hpp"
#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kRunnerGroups = fs::path(DASHBOARD_FIXTURES_DIR) / "runner";

void CopyGroups(const test_support::ServerProcess& server) {
  const fs::path groups = server.Path("groupTasks/groups");
  fs::create_directories(groups);
  for (const char* group : {"c_signal", "d_big"}) {
    fs::copy(kRunnerGroups / group, groups / group, fs::copy_options::recursive);
  }
}

class FaultsScripts : public ServerSuite {
 protected:
  // Each test starts its own server, so the shared checks run in the test body.
  void SetUp() override {}
  void TearDown() override { StopServer(); }

  // The administrator's API key: the master role holds every permission.
  static std::string AdminKey() {
    auto admin = Store().First<store::User>("username = ?", {"admin"});
    EXPECT_TRUE(admin);
    return admin ? MakeApiKey(admin->Id) : std::string();
  }

  // Starts a group task of the "runner" category over HTTP and waits until it stops running.
  static store::GroupTasks RunGroup(const std::string& key, const std::string& groupId) {
    json body = {{"Category", "runner"}, {"GroupId", groupId}, {"Description", groupId},
                 {"GlobalInputs", json::array()}};
    auto r = Call("POST", "/v1/grouptasks/start", {{"X-Api-Key", key}, {"Content-Type", "application/json"}},
                  body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    store::GroupTasks task;
    EXPECT_TRUE(PollFor(
        [&] {
          auto found = Store().First<store::GroupTasks>("group_id = ? AND description = ?", {groupId, groupId});
          if (!found || found->Status == 0 || found->Status == grouptasks::kStatusRunning) return false;
          task = *found;
          return true;
        },
        30s));
    return task;
  }

  static std::vector<store::GroupTaskSteps> Steps(const std::string& groupTaskId) {
    auto rows = Store().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {groupTaskId}});
    return rows ? *rows : std::vector<store::GroupTaskSteps>{};
  }
};

TEST_F(FaultsScripts, KilledAndFloodingScriptsAreRecordedTruthfully) {
  StartServer({}, {}, CopyGroups);
  ServerSuite::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string key = AdminKey();

  store::GroupTasks killed = RunGroup(key, "c_signal");
  EXPECT_EQ(killed.Status, grouptasks::kStatusFailed);
  auto steps = Steps(killed.Id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);
  EXPECT_EQ(steps[0].Log, "about to die\n\nExit code: -1");

  store::GroupTasks big = RunGroup(key, "d_big");
  EXPECT_EQ(big.Status, grouptasks::kStatusFinished);
  steps = Steps(big.Id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFinished);
  EXPECT_TRUE(steps[0].Log.ends_with("THE END\n"));
  EXPECT_LE(steps[0].Log.size(), 65535u);

  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", key}}).status, 200);
}

TEST_F(FaultsScripts, MissingPython3AndPip3FailTheirRunsOnly) {
  // The server's search path comes from ours: point it at a folder without python3 and pip3.
  const fs::path emptyBin = fs::temp_directory_path() / ("dashboard-nobin-" + util::NewUuidV4().substr(0, 8));
  fs::create_directories(emptyBin);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", emptyBin.c_str(), 1);
  StartServer({}, {}, CopyGroups);
  ::setenv("PATH", oldPath.c_str(), 1);
  ServerSuite::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string key = AdminKey();

  store::GroupTasks task = RunGroup(key, "c_signal");
  EXPECT_EQ(task.Status, grouptasks::kStatusFailed);
  auto steps = Steps(task.Id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, grouptasks::kStatusFailed);

  // pip3 missing: the global install is reported as failed to the holders of its permission.
  auto admin = Store().First<store::User>("username = ?", {"admin"});
  ASSERT_TRUE(admin);
  auto ws = ConnectWs(MakeSession(admin->Id));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 23}, {"Body", {{"topic", "/group-tasks/"}}}}.dump()));
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 22}, {"Body", json::object()}}.dump()));
  EXPECT_TRUE(ReceiveCmd(*ws, 37, 20s));

  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", key}}).status, 200);
  std::error_code ec;
  fs::remove_all(emptyBin, ec);
}

}  // namespace
