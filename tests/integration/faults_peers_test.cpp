// Misbehaving peers of the real binary: a log manager that refuses, hangs or answers slowly, an
// inventory service that never answers, and a WebSocket client that stops reading. No caller
// waits for them, memory stays bounded, and everyone else is served as usual.
#include <fstream>
#include <sstream>

#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Resident memory of a process in KiB, from /proc; 0 when unreadable.
long VmRssKiB(const std::string& pidDir) {
  std::ifstream in(pidDir + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The /proc folder of the server started in `workDir` (its only child listening on `port`).
std::string ProcDirOf(const std::string& workDir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == workDir) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      comm >> name;
      if (name.starts_with("dashboard")) return entry.path().string();
    }
  }
  return {};
}

class FaultsLogManager : public ServerSuite,
                         public testing::WithParamInterface<test_support::FakeLogManager::Mode> {
 protected:
  void SetUp() override {
    StartServer();
    ServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    logManager_->SetMode(GetParam());
  }
  void TearDown() override { StopServer(); }
};

TEST_P(FaultsLogManager, AuditingNeverHoldsUpRequestsAndMemoryStaysBounded) {
  store::User user = MakeUser({"user_profile.api_keys"});
  const std::string key = MakeApiKey(user.Id);
  const std::string proc = ProcDirOf(server_->WorkDir());
  ASSERT_FALSE(proc.empty());

  // Every request with a key writes an audit line.
  auto burst = [&](int count) {
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < count; ++i) {
      auto t = Clock::now();
      auto r = test_support::Fetch(Port(), "GET", "/v1/user/", {{"X-Api-Key", key}});
      slowest = std::max(slowest, Clock::now() - t);
      EXPECT_TRUE(r && r->status == 200);
    }
    return slowest;
  };
  burst(200);  // warm-up
  const long rssBefore = VmRssKiB(proc);
  const auto started = Clock::now();
  const auto slowest = burst(1000);
  const auto took = Clock::now() - started;
  const long rssAfter = VmRssKiB(proc);

  EXPECT_LT(slowest, 2s);
  EXPECT_LT(took, 40s);
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << rssBefore << " KiB -> " << rssAfter << " KiB";
  EXPECT_TRUE(server_->Running());
  // The log manager was really tried.
  EXPECT_TRUE(PollFor([] { return logManager_->Connections() > 0; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultsLogManager,
                         testing::Values(test_support::FakeLogManager::Mode::kRefuse,
                                         test_support::FakeLogManager::Mode::kHang,
                                         test_support::FakeLogManager::Mode::kSlow),
                         [](const auto& info) {
                           switch (info.param) {
                             case test_support::FakeLogManager::Mode::kRefuse: return std::string("Refuse");
                             case test_support::FakeLogManager::Mode::kHang: return std::string("Hang");
                             default: return std::string("Slow");
                           }
                         });

class FaultsPeers : public ServerSuite {
 protected:
  static void SetUpTestSuite() { StartServer({}, {{"OSTREL_API_TIMEOUT_MS", "1000"}}); }
};

TEST_F(FaultsPeers, HangingInventoryServiceEndsRequestsWithinTheLimit) {
  inventory_->HangOn("4711");
  store::User user = MakeUser({"equipment_documentation.view"});
  const Headers auth = {{"X-Authorization", MakeSession(user.Id)}};
  for (const std::string target : {"/v1/equipment/documentations/4711", "/v1/equipment/thumbnail/4711"}) {
    SCOPED_TRACE(target);
    auto t = Clock::now();
    auto r = test_support::Fetch(Port(), "GET", target, auth);
    ASSERT_TRUE(r);
    EXPECT_LT(Clock::now() - t, 5s);
    EXPECT_NE(r->status, 200);
  }
  // Others are served meanwhile and afterwards.
  EXPECT_EQ(Call("GET", "/v1/user/", auth).status, 200);
}

TEST_F(FaultsPeers, StuckWebSocketReaderIsClosedWithoutSlowingOthers) {
  const std::string category = "stuckcat";
  // Typing needs new_task for the group task's category, and its echo reaches viewers only.
  store::User user = MakeUser({"group_tasks.overview.stuckcat.new_task", "group_tasks.overview.stuckcat.view"});
  store::GroupTasks groupTask;
  groupTask.Id = util::NewUuidV4();
  groupTask.CreatorUserId = user.Id;
  groupTask.Category = category;
  groupTask.GroupId = "g";
  groupTask.Status = 5;
  groupTask.GlobalInputs = "[]";
  ASSERT_TRUE(Store().Insert(groupTask));
  const std::string topic = "/group-tasks/" + category;
  auto subscribe = [&](test_support::WsClient& ws) {
    ASSERT_TRUE(ws.SendText(json{{"Cmd", 23}, {"Body", {{"topic", topic}}}}.dump()));
  };
  test_support::WsClientOptions small;
  small.receiveBufferBytes = 4096;
  auto stuck = ConnectWs(MakeSession(user.Id), small);
  auto healthy = ConnectWs(MakeSession(user.Id));
  auto sender = ConnectWs(MakeSession(user.Id));
  ASSERT_TRUE(stuck && healthy && sender);
  subscribe(*stuck);
  subscribe(*healthy);
  // Make sure both subscriptions are in before the flood: frames of different connections may
  // reach the hub in either order, so type until each of the two has seen the latest value
  // (earlier values reach a tab before it).
  auto typing = [&](const std::string& rememberId, const std::string& value) {
    json body = {{"lockedByUserId", user.Id}, {"groupTaskId", groupTask.Id}, {"step", 1},
                 {"rememberId", rememberId}, {"category", category}, {"parameterName", "p"},
                 {"value", value}};
    return json{{"Cmd", 5}, {"Body", body}}.dump();
  };
  for (test_support::WsClient* tab : {&*stuck, &*healthy}) {
    bool seen = false;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
      const std::string value = "warm-up " + std::to_string(attempt);
      ASSERT_TRUE(sender->SendText(typing("warm-up", value)));
      const auto deadline = Clock::now() + 500ms;
      while (!seen && Clock::now() < deadline) {
        auto m = ReceiveCmd(*tab, 16, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!m) break;
        seen = (*m)["Body"]["value"] == value;
      }
    }
    ASSERT_TRUE(seen) << "a subscription did not take effect";
  }
  // The healthy tab may still get warm-up values sent while the stuck one was waited for.
  while (auto late = ReceiveCmd(*healthy, 16, 300ms)) ASSERT_TRUE((*late)["Body"]["value"].get<std::string>().starts_with("warm-up"));

  // Typing into a step echoes the Body to the topic: 400 messages of 32 KiB, far beyond any
  // socket buffer and the outbound queue of the stuck client.
  constexpr int kMessages = 400;
  const std::string value(32 * 1024, 'v');
  std::thread flood([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!sender->SendText(typing(std::to_string(i), value))) break;
    }
  });
  const auto started = Clock::now();
  int received = 0;
  while (received < kMessages && ReceiveCmd(*healthy, 16, 10s)) ++received;
  const auto took = Clock::now() - started;
  flood.join();
  EXPECT_EQ(received, kMessages);
  EXPECT_LT(took, 30s);

  // The stuck client was dropped by the server: after its buffers drain, the stream ends.
  EXPECT_TRUE(stuck->WaitForEnd(30s));
  // The hub still takes new connections and commands at once.
  auto fresh = ConnectWs(MakeSession(user.Id));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->SendText(json{{"Cmd", 23}, {"Body", {{"topic", "/user-profile"}}}}.dump()));
  ASSERT_TRUE(fresh->SendText(json{{"Cmd", 19}, {"Body", {{"Name", "after"}}}}.dump()));
  EXPECT_TRUE(ReceiveCmd(*fresh, 30, 5s));
  EXPECT_TRUE(server_->Running());
}

}  // namespace
