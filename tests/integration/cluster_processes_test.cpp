// Two (or three) server processes on one database and one Redis, with tabs on each: what happens
// through either process reaches the other's tabs, as far as their users may see it; presence
// counts every process's tabs and stops counting a killed one; a Redis that goes away leaves
// each process serving its own tabs, and cross-process delivery is back when Redis is.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "permissions/catalogue.hpp"
#include "security_fixture.hpp"
#include "support/redis_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace security_test;
using nlohmann::json;
using test_support::BarrierTab;
using test_support::GroupTaskIdOf;

constexpr const char* kCategory = "runner";  // of the fixture group f_inputs
constexpr const char* kGroup = "f_inputs";
const std::string kTopic = std::string("/group-tasks/") + kCategory;

std::string View() { return permissions::ConvertXYPermission("group_tasks.overview.XY.view", kCategory); }

void WriteGroups(const test_support::ServerProcess& server) {
  fs::path groups = server.Path("groupTasks/groups");
  fs::create_directories(groups);
  for (const char* group : {kGroup, "g_slow"}) {
    fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "runner" / group, groups / group, fs::copy_options::recursive);
  }
}

// The close code of the connection's close frame; 0 when none came in time.
int CloseCodeOf(test_support::WsClient& ws, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = ws.Receive(1s);
    if (frame && frame->IsClose()) return frame->CloseCode();
  }
  return 0;
}

class ClusterProcesses : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    redis_ = test_support::RedisProcess::Create("cluster-secret-1").release();
    if (redis_ == nullptr) return;
    StartServer({{"REDIS_URL", redis_->Url()}}, {}, WriteGroups);
    if (db_ == nullptr || !started_) return;
    second_ = new test_support::ServerProcess();
    secondPort_ = StartAnother(*second_);
  }
  static void TearDownTestSuite() {
    delete second_;
    second_ = nullptr;
    ServerSuite::TearDownTestSuite();
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    if (redis_ == nullptr) GTEST_SKIP() << "redis-server is not installed";
    ServerSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_GT(secondPort_, 0) << second_->Stderr();
    // Both share before anything is tried.
    ASSERT_TRUE(Server().WaitForStderr("Connected to Redis", 10s)) << Stderr();
    ASSERT_TRUE(second_->WaitForStderr("Connected to Redis", 10s)) << second_->Stderr();
  }

  // Another process on the same database and Redis, with its own working folder; its port, 0
  // when it did not start.
  static int StartAnother(test_support::ServerProcess& server) {
    WriteGroups(server);
    for (int attempt = 0; attempt < 3; ++attempt) {
      int port = test_support::FreePort();
      auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database, port);
      env["LOG_MANAGER_SERVER_URL"] = logManager_->Url();
      env["REDIS_URL"] = redis_->Url();
      server.WriteEnvFile(env);
      if (server.StartAndWaitForPort(port)) return port;
    }
    return 0;
  }

  struct Signed {
    store::User user;
    std::string token;
  };
  static Signed Master() {
    auto role = Store().First<store::Role>("master = ?", {true}, {"id"});
    EXPECT_TRUE(role);
    store::User user = test_support::MakeUser(Store(), role ? role->Id : "", {});
    return {user, MakeSession(user.Id)};
  }
  static Signed WithPermissions(const std::vector<std::string>& permissions) {
    store::User user = MakeUser(permissions);
    return {user, MakeSession(user.Id)};
  }

  static std::uint16_t A() { return Port(); }
  static std::uint16_t B() { return static_cast<std::uint16_t>(secondPort_); }

  // A tab on the process at `port`, subscribed to `topic` when given; `before` gets what it was
  // sent until the subscription was taken.
  static std::unique_ptr<BarrierTab> Open(std::uint16_t port, const std::string& token, const std::string& topic,
                                          std::vector<BarrierTab::json>* before = nullptr) {
    auto ws = test_support::ConnectTab(port, token);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) return nullptr;
    auto tab = std::make_unique<BarrierTab>(std::move(*ws));
    if (!topic.empty()) {
      tab->Command(23, {{"topic", topic}});
      auto drained = tab->Drain();
      if (before != nullptr) *before = std::move(drained);
    }
    return tab;
  }
  // The body of the last message `cmd` among `messages`.
  static std::optional<BarrierTab::json> Last(const std::vector<BarrierTab::json>& messages, int cmd) {
    std::optional<BarrierTab::json> found;
    for (const auto& m : messages) {
      EXPECT_TRUE(m.is_object()) << m.dump();
      if (m.is_object() && m["Cmd"] == cmd) found = m["Body"];
    }
    return found;
  }

  // The next message `cmd` whose body `match` accepts; others are skipped.
  template <class Match>
  static std::optional<BarrierTab::json> WaitFor(BarrierTab& tab, int cmd, Match match,
                                                 std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto m = tab.WaitFor(cmd, std::max(left, 1ms));
      if (!m) return std::nullopt;
      if (match((*m)["Body"])) return m;
    }
    return std::nullopt;
  }
  // True when command 2 with `count` arrives (earlier counts are skipped).
  static bool SeesCount(BarrierTab& tab, std::int64_t count, std::chrono::milliseconds timeout = 10s) {
    return WaitFor(tab, 2, [&](const BarrierTab::json& b) { return b == count; }, timeout).has_value();
  }
  // Messages about `groupTaskId` that arrive within `window`.
  static std::vector<BarrierTab::json> AboutWithin(BarrierTab& tab, const std::string& groupTaskId,
                                                   std::chrono::milliseconds window) {
    std::this_thread::sleep_for(window);
    std::vector<BarrierTab::json> out;
    for (auto& m : tab.Drain()) {
      if (GroupTaskIdOf(m) == groupTaskId) out.push_back(m);
    }
    return out;
  }

  static json Steps(std::uint16_t port, const std::string& token, const std::string& groupTaskId) {
    auto answer = test_support::Fetch(port, "GET", std::string("/v1/grouptasks/") + kCategory + "/steps/" + groupTaskId,
                                      {{"X-Authorization", token}});
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  static json Typing(const std::string& userId, const std::string& groupTaskId, const std::string& value) {
    return {{"lockedByUserId", userId}, {"groupTaskId", groupTaskId}, {"step", 1}, {"rememberId", "r-" + value},
            {"category", kCategory},    {"parameterName", "name"},     {"value", value}};
  }

  static inline test_support::RedisProcess* redis_ = nullptr;
  static inline test_support::ServerProcess* second_ = nullptr;
  static inline int secondPort_ = 0;
};

TEST_F(ClusterProcesses, ChangesThroughEitherProcessReachTheOthersTabsAsTheirUsersMaySeeThem) {
  Signed admin = Master();
  auto onA = Open(A(), admin.token, kTopic);
  auto onB = Open(B(), admin.token, kTopic);
  // On B: a user who may view the category, and one whose role holds nothing.
  Signed viewer = WithPermissions({View()});
  Signed nobody = WithPermissions({});
  auto viewerOnB = Open(B(), viewer.token, kTopic);
  auto nobodyOnB = Open(B(), nobody.token, kTopic);
  ASSERT_TRUE(onA && onB && viewerOnB && nobodyOnB);

  // A run started on A: B's tabs see it start and its first step wait for input.
  const std::string remember = util::NewUuidV4();
  onA->Command(1, {{"category", kCategory}, {"id", kGroup}, {"globalInputs", json::array()}, {"groupName", kGroup},
                   {"description", "cluster"}, {"numberOfSteps", 2}, {"rememberId", remember}});
  auto started = WaitFor(*onB, 3, [&](const BarrierTab::json& b) { return b["GroupTask"]["RememberId"] == remember; });
  ASSERT_TRUE(started) << "the start on A did not reach B's tab";
  const std::string groupTaskId = (*started)["Body"]["GroupTask"]["Id"];
  auto waiting = WaitFor(*onB, 5, [&](const BarrierTab::json& b) {
    return b["GroupTasksId"] == groupTaskId && b["Status"] == 5;
  });
  ASSERT_TRUE(waiting) << "B's tab did not see the step wait for input";
  const std::string stepId = (*waiting)["Body"]["Id"];
  ASSERT_TRUE(WaitFor(*viewerOnB, 3, [&](const BarrierTab::json& b) { return b["GroupTask"]["Id"] == groupTaskId; }));

  // Typing on B: the lock and the input are seen on A, over the tabs and over HTTP.
  onB->Command(5, Typing(admin.user.Id, groupTaskId, "Alice"));
  auto typed = WaitFor(*onA, 16, [&](const BarrierTab::json& b) { return b["groupTaskId"] == groupTaskId; });
  ASSERT_TRUE(typed) << "typing on B did not reach A's tab";
  EXPECT_EQ((*typed)["Body"]["value"], "Alice");
  json shown = Steps(A(), admin.token, groupTaskId);
  ASSERT_EQ(shown["GroupTaskSteps"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["GroupTaskSteps"][0]["LockedByUserId"], admin.user.Id) << "the lock taken on B is not seen on A";
  EXPECT_NE(shown["GroupTaskSteps"][0]["Inputs"].get<std::string>().find("Alice"), std::string::npos) << shown.dump();

  // The lock runs out after 3 s: its release is announced once, to the tabs of both processes.
  auto released = WaitFor(*onA, 17, [&](const BarrierTab::json& b) { return b["GroupTaskId"] == groupTaskId; }, 8s);
  ASSERT_TRUE(released) << "no release of the lock";
  EXPECT_EQ((*released)["Body"]["RememberId"], "r-Alice");
  ASSERT_TRUE(WaitFor(*onB, 17, [&](const BarrierTab::json& b) { return b["GroupTaskId"] == groupTaskId; }, 3s));
  EXPECT_FALSE(WaitFor(*onA, 17, [&](const BarrierTab::json& b) { return b["GroupTaskId"] == groupTaskId; }, 2500ms))
      << "the release was announced twice";
  EXPECT_EQ(Steps(B(), admin.token, groupTaskId)["GroupTaskSteps"][0]["LockedByUserId"], "");

  // The step continued on A (which runs the chain) finishes and the task pauses: B sees both.
  onA->Command(3, {{"groupTaskId", groupTaskId}, {"category", kCategory}, {"groupId", kGroup}, {"step", 1},
                   {"taskStepId", stepId}, {"taskInputs", {{"name", "Alice"}}}});
  auto stepDone = [&](const BarrierTab::json& b) { return b["GroupTasksId"] == groupTaskId && b["Status"] == 1; };
  auto paused = [&](const BarrierTab::json& b) { return b["Id"] == groupTaskId && b["Status"] == 6; };
  auto finished = WaitFor(*onB, 5, stepDone, 30s);
  ASSERT_TRUE(finished) << "the finished step did not reach B's tab";
  EXPECT_EQ((*finished)["Body"]["Log"], "name=Alice\ndo\n");
  ASSERT_TRUE(WaitFor(*onB, 6, paused, 10s));
  ASSERT_TRUE(WaitFor(*onA, 6, paused, 5s));

  // The user without permissions on B got nothing of all that; the viewer on B did.
  EXPECT_TRUE(AboutWithin(*nobodyOnB, groupTaskId, 300ms).empty());
  ASSERT_TRUE(WaitFor(*viewerOnB, 6, paused, 5s));

  // A role created on B reaches A's role administration tab; the user without permissions sees
  // none of it on either process.
  auto rolesOnA = Open(A(), admin.token, "/admin-area/roles");
  auto rolesOnB = Open(B(), admin.token, "/admin-area/roles");
  auto nobodyRolesOnA = Open(A(), nobody.token, "/admin-area/roles");
  ASSERT_TRUE(rolesOnA && rolesOnB && nobodyRolesOnA);
  rolesOnB->Command(7);
  auto created = rolesOnA->WaitFor(19, 10s);
  ASSERT_TRUE(created) << "the role created on B did not reach A's tab";
  const std::string roleId = (*created)["Body"]["Id"];
  EXPECT_TRUE(nobodyRolesOnA->Received(19).empty());

  // A scanner taken on A is announced to everybody on B.
  const std::string scannerId = util::NewUuidV4();
  ASSERT_TRUE(Store().Insert(store::Scanner{scannerId, "s-" + scannerId, "Scanner", "", "agent", {}, {}}));
  rolesOnA->Command(15, {{"ScannerId", scannerId}});
  for (BarrierTab* tab : {onB.get(), nobodyOnB.get()}) {
    auto used = WaitFor(*tab, 13, [&](const BarrierTab::json& b) { return b["ScannerId"] == scannerId; });
    ASSERT_TRUE(used) << "the scanner taken on A did not reach a tab on B";
    EXPECT_EQ((*used)["Body"]["UsedByUserId"], admin.user.Id);
  }

  // The viewer on B gets another role through A (one without any permission): from then on B
  // delivers by that role, so the next typing on A reaches the admin on B but not the viewer.
  rolesOnA->Command(11, {{"UserId", viewer.user.Id}, {"RoleId", roleId}});
  ASSERT_TRUE(WaitFor(*viewerOnB, 23, [&](const BarrierTab::json& b) { return b["UserId"] == viewer.user.Id; }));
  std::string second = util::NewUuidV4();
  onA->Command(1, {{"category", kCategory}, {"id", kGroup}, {"globalInputs", json::array()}, {"groupName", kGroup},
                   {"description", "cluster 2"}, {"numberOfSteps", 2}, {"rememberId", second}});
  auto startedAgain = WaitFor(*onB, 3, [&](const BarrierTab::json& b) { return b["GroupTask"]["RememberId"] == second; });
  ASSERT_TRUE(startedAgain);
  const std::string secondId = (*startedAgain)["Body"]["GroupTask"]["Id"];
  EXPECT_TRUE(AboutWithin(*viewerOnB, secondId, 1s).empty()) << "B delivered by the role the viewer had before";
}

TEST_F(ClusterProcesses, PresenceCountsTheTabsOfEveryProcessAndAKilledProcessStopsCounting) {
  Signed watcher = Master();
  std::vector<BarrierTab::json> before;
  auto first = Open(A(), watcher.token, "/users", &before);
  ASSERT_TRUE(first);
  EXPECT_EQ(Last(before, 2), json(1));

  // Tabs on both processes: every tab is told the same count of open connections.
  Signed other = WithPermissions({});
  auto onB = Open(B(), other.token, "");
  ASSERT_TRUE(onB);
  EXPECT_TRUE(SeesCount(*first, 2));
  EXPECT_TRUE(SeesCount(*onB, 2));
  auto online = WaitFor(*first, 39, [&](const BarrierTab::json& b) { return b["UserId"] == other.user.Id; });
  ASSERT_TRUE(online) << "A's tab was not told that a user came online on B";
  EXPECT_EQ((*online)["Body"]["ConnectionStatus"], 1);
  auto secondOnA = Open(A(), watcher.token, "");
  ASSERT_TRUE(secondOnA);
  for (BarrierTab* tab : {first.get(), onB.get(), secondOnA.get()}) EXPECT_TRUE(SeesCount(*tab, 3));

  // The user lists of both processes show the user of B connected.
  for (std::uint16_t port : {A(), B()}) {
    auto users = test_support::Fetch(port, "GET", "/v1/users/", {{"X-Authorization", watcher.token}});
    ASSERT_TRUE(users && users->status == 200);
    bool connected = false;
    const json list = json::parse(users->body)["Users"];
    for (const auto& u : list) {
      if (u["Id"] == other.user.Id) connected = u["ConnectionStatus"] == 1;
    }
    EXPECT_TRUE(connected) << "port " << port;
  }

  // A third process with two tabs of one user, killed: within seconds it counts no more, and
  // its user is offline, on the tabs of the others.
  test_support::ServerProcess third;
  const int thirdPort = StartAnother(third);
  ASSERT_GT(thirdPort, 0) << third.Stderr();
  ASSERT_TRUE(third.WaitForStderr("Connected to Redis", 10s));
  Signed gone = WithPermissions({});
  auto g1 = Open(static_cast<std::uint16_t>(thirdPort), gone.token, "");
  auto g2 = Open(static_cast<std::uint16_t>(thirdPort), gone.token, "");
  ASSERT_TRUE(g1 && g2);
  EXPECT_TRUE(SeesCount(*first, 5));
  EXPECT_TRUE(SeesCount(*onB, 5));
  third.Kill();
  const auto killedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(SeesCount(*first, 3, 10s)) << "the killed process still counts";
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 8s);
  EXPECT_TRUE(SeesCount(*onB, 3, 5s));
  auto offline = WaitFor(
      *first, 39, [&](const BarrierTab::json& b) { return b["UserId"] == gone.user.Id && b["ConnectionStatus"] == 0; }, 5s);
  EXPECT_TRUE(offline) << "the killed process's user was not shown offline";
}

TEST_F(ClusterProcesses, WithoutRedisEachProcessServesItsOwnTabsAndSharesAgainWhenItIsBack) {
  Signed admin = Master();
  std::vector<BarrierTab::json> beforeA;
  std::vector<BarrierTab::json> beforeB;
  auto onA = Open(A(), admin.token, "/admin-area/roles", &beforeA);
  auto onB = Open(B(), admin.token, "/admin-area/roles", &beforeB);
  ASSERT_TRUE(onA && onB);
  for (const auto* before : {&beforeA, &beforeB}) {
    auto state = Last(*before, 53);
    ASSERT_TRUE(state) << "a tab was not told the cluster state";
    EXPECT_EQ((*state)["Shared"], true);
  }

  ASSERT_TRUE(redis_->Stop());
  for (BarrierTab* tab : {onA.get(), onB.get()}) {
    auto state = WaitFor(*tab, 53, [](const BarrierTab::json& b) { return b["Shared"] == false; }, 10s);
    EXPECT_TRUE(state) << "a tab was not told that Redis is unavailable";
  }
  EXPECT_TRUE(Server().WaitForStderr("serving this process's tabs only", 5s)) << Stderr();
  EXPECT_TRUE(second_->WaitForStderr("serving this process's tabs only", 5s));
  // The password of REDIS_URL is in no log line.
  EXPECT_EQ(Stderr().find("cluster-secret-1"), std::string::npos);

  // A role created on A meanwhile: stored, and shown on A's tab only.
  onA->Command(7);
  auto created = onA->WaitFor(19, 5s);
  ASSERT_TRUE(created) << "A's own tab did not get its process's message";
  EXPECT_TRUE(Store().First<store::Role>("id = ?", {(*created)["Body"]["Id"].get<std::string>()}));
  EXPECT_FALSE(onB->WaitFor(19, 1s));
  // A tab opening now on B is told the state, and the count is B's own.
  auto late = Open(B(), admin.token, "");
  ASSERT_TRUE(late);
  auto lateState = late->WaitFor(53, 5s);
  ASSERT_TRUE(lateState);
  EXPECT_EQ((*lateState)["Body"]["Shared"], false);
  EXPECT_TRUE(SeesCount(*late, 2));

  // Redis is back: both reconnect by themselves, say so, and deliver across processes again.
  ASSERT_TRUE(redis_->Start());
  for (BarrierTab* tab : {onA.get(), onB.get(), late.get()}) {
    auto state = WaitFor(*tab, 53, [](const BarrierTab::json& b) { return b["Shared"] == true; }, 15s);
    EXPECT_TRUE(state) << "a tab was not told that Redis is back";
  }
  EXPECT_TRUE(Server().WaitForStderr("Redis available again", 5s)) << Stderr();
  EXPECT_TRUE(second_->WaitForStderr("Redis available again", 5s));
  // Every tab of both processes counts again.
  EXPECT_TRUE(SeesCount(*onA, 3, 10s));
  onB->Command(7);
  auto again = onA->WaitFor(19, 10s);
  EXPECT_TRUE(again) << "after Redis came back, B's message did not reach A's tab";

  // Paused (it keeps the connections and answers nothing): the same, and back on continue.
  ASSERT_TRUE(redis_->Pause());
  EXPECT_TRUE(WaitFor(*onA, 53, [](const BarrierTab::json& b) { return b["Shared"] == false; }, 10s));
  // A's hub goes on at once for its own tabs.
  onA->Command(7);
  EXPECT_TRUE(onA->WaitFor(19, 3s));
  ASSERT_TRUE(redis_->Continue());
  EXPECT_TRUE(WaitFor(*onA, 53, [](const BarrierTab::json& b) { return b["Shared"] == true; }, 15s));
  EXPECT_TRUE(WaitFor(*onB, 53, [](const BarrierTab::json& b) { return b["Shared"] == true; }, 15s));
  onA->Command(7);
  EXPECT_TRUE(onB->WaitFor(19, 10s));
}

TEST_F(ClusterProcesses, SignOutsCancelsAndReloadsReachTheProcessThatHoldsThem) {
  // One session with a tab on each process: signing out through A closes both.
  store::User user = MakeUser({});
  const std::string token = MakeSession(user.Id);
  auto tabOnA = test_support::ConnectTab(A(), token);
  auto tabOnB = test_support::ConnectTab(B(), token);
  ASSERT_TRUE(tabOnA && tabOnB);
  // Both registered (each is sent the count) before the session ends.
  ASSERT_TRUE(ReceiveCmd(*tabOnA, 2));
  ASSERT_TRUE(ReceiveCmd(*tabOnB, 2));
  auto out = test_support::Fetch(A(), "DELETE", "/v1/user/auth/logout", {{"X-Authorization", token}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 201) << out->body;
  EXPECT_EQ(CloseCodeOf(*tabOnA), 4002);
  EXPECT_EQ(CloseCodeOf(*tabOnB), 4002) << "the tab on B outlived its session";

  // A step running on A, canceled through B: A ends it, with the name of who canceled it.
  Signed admin = Master();
  auto onA = Open(A(), admin.token, kTopic);
  auto onB = Open(B(), admin.token, kTopic);
  ASSERT_TRUE(onA && onB);
  const std::string remember = util::NewUuidV4();
  onA->Command(1, {{"category", kCategory}, {"id", "g_slow"}, {"globalInputs", json::array()}, {"groupName", "g_slow"},
                   {"description", "cancel"}, {"numberOfSteps", 1}, {"rememberId", remember}});
  auto started = WaitFor(*onA, 3, [&](const BarrierTab::json& b) { return b["GroupTask"]["RememberId"] == remember; });
  ASSERT_TRUE(started);
  const std::string groupTaskId = (*started)["Body"]["GroupTask"]["Id"];
  // The step's row is created as running.
  ASSERT_TRUE(WaitFor(*onB, 4, [&](const BarrierTab::json& b) { return b["GroupTasksId"] == groupTaskId && b["Status"] == 2; }));
  // The row is written just before the child starts: a cancel in between finds nothing to end
  // (on one process as well), so it is sent again until the step ends.
  std::optional<BarrierTab::json> ended;
  for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
    onB->Command(29, {{"category", kCategory}, {"groupTaskId", groupTaskId}});
    ended = WaitFor(*onA, 5, [&](const BarrierTab::json& b) { return b["GroupTasksId"] == groupTaskId && b["Status"] == 4; }, 250ms);
  }
  ASSERT_TRUE(ended) << "the cancel sent to B did not end the step running on A";
  const std::string log = (*ended)["Body"]["Log"];
  EXPECT_NE(log.find("Canceled by " + admin.user.Username), std::string::npos) << log;
  EXPECT_TRUE(WaitForAudit("User " + admin.user.Id + " has canceled step"));

  // A group added to both groups folders and reloaded through A is in B's catalogue too.
  for (test_support::ServerProcess* server : {&Server(), second_}) {
    fs::create_directories(server->Path("groupTasks/groups/z_added"));
    std::ofstream(server->Path("groupTasks/groups/z_added/index.json"))
        << R"({"category": "runner", "name": "Added", "tasks": [{"name": "Only", "scriptPath": "only.py"}]})";
  }
  auto catalogueOfB = [&] {
    auto answer = test_support::Fetch(B(), "GET", std::string("/v1/grouptasks/") + kCategory, {{"X-Authorization", admin.token}});
    return answer && answer->status == 200 ? answer->body : std::string();
  };
  EXPECT_EQ(catalogueOfB().find("z_added"), std::string::npos);
  onA->Command(4, {{"category", kCategory}});
  EXPECT_TRUE(onB->WaitFor(8, 10s)) << "B's tab was not told of the reload";
  EXPECT_TRUE(PollFor([&] { return catalogueOfB().find("z_added") != std::string::npos; }, 10s))
      << "B did not read its groups folder again";
}

}  // namespace
