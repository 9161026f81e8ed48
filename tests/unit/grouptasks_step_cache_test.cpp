/*
 * Checks the process-wide lists of step inputs and step locks, and the release of locks that have
 * grown too old. The tests add entries through the cache functions, read the lists back and pick
 * out their own entries by a group task id that differs on each call. For releases, a recording
 * client subscribed to a category's topic shows what was sent, so the locks that are left can be
 * compared with the messages that went out. The release runs once directly, with a time chosen by
 * the test, and once through the real ticker thread.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grouptasks/step_actions.hpp"
#include "grouptasks/step_cache.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/role_cache.hpp"
#include "realtime/registry.hpp"
#include "realtime/socket_client.hpp"
#include "util/time.hpp"
#include "support/recording_connection.hpp"

namespace grouptasks {
namespace {

using namespace std::chrono_literals;
using cache::GroupTaskStepsInput;
using cache::LockedGroupTaskSteps;
using nlohmann::json;

using test_support::RecordingConnection;

// A registered client on `topic` that records what it is sent; unregistered at the end.
struct Listener {
  // The role comes first, because registering the client needs the number it yields, and the
  // subscription comes last, on a client already registered. The category is whatever follows the
  // prefix, so "/group-tasks/TickCat" gives "TickCat"; the topic must start with that prefix, and
  // one shorter than it makes substr throw. The session id contains the topic, which keeps
  // listeners on different topics apart.
  explicit Listener(const std::string& topic) {
    conn = std::make_shared<RecordingConnection>();
    client = std::make_shared<realtime::SocketClient>(conn, realtime::Locals{{"sessionId", "s"}, {"userId", "u"}});
    client->SessionId = "s-" + topic;
    client->UserId = "u";
    // A user who may view the listener's category, as topic messages need.
    const std::string category = topic.substr(std::string_view("/group-tasks/").size());
    const int viewer = permissions::SetCachedRolePermissions(
        "viewer-of-" + category, {permissions::ConvertXYPermission("group_tasks.overview.XY.view", category)});
    realtime::AddSocketClient(client->SessionId, client, viewer);
    realtime::SubscribeClient(*client, topic);
  }
  // The members are destroyed only after this body, so the connection is still alive while its
  // address is used to find the client.
  ~Listener() { realtime::DeleteClientByConn(conn.get()); }
  std::shared_ptr<RecordingConnection> conn;
  std::shared_ptr<realtime::SocketClient> client;
};

// The lists are process-wide and never cleared, so every test works on its own ids.
std::string Unique(const std::string& base) {
  // The counter separates calls within one test and the test name separates tests. It must be
  // called from a running test, because current_test_info() is null outside one.
  static int n = 0;
  return base + "-" + std::to_string(++n) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::vector<LockedGroupTaskSteps> LocksOf(const std::string& groupTaskId) {
  std::vector<LockedGroupTaskSteps> out;
  for (auto& l : cache::GetLockedGroupTaskSteps()) {
    if (l.GroupTaskId == groupTaskId) out.push_back(l);
  }
  return out;
}

void DropLocksOf(const std::string& groupTaskId) {
  auto locks = cache::GetLockedGroupTaskSteps();
  // Goes from the last position down: removing one entry shifts only those behind it, so the
  // positions still to visit stay right. They come from a snapshot and hold only while nothing
  // else changes the list.
  for (std::size_t i = locks.size(); i-- > 0;) {
    if (locks[i].GroupTaskId == groupTaskId) cache::RemoveLockedGroupTaskStep(i);
  }
}

TEST(StepInputs, RetypedValueReplacesInPlaceAndKeepsJsonTypes) {
  std::string gt = Unique("gt");
  cache::AddGroupTaskStepsInput({gt, 2, "count", 1});
  cache::AddGroupTaskStepsInput({gt, 2, "name", "first"});
  cache::AddGroupTaskStepsInput({gt, 3, "count", 9});        // other step
  cache::AddGroupTaskStepsInput({Unique("gt"), 2, "count", 7});  // other group task
  // The value changes from a number to an object, yet keeps the first place in the output. The
  // object's keys are written in sorted order, so "list" comes before "n" in the expected text.
  cache::AddGroupTaskStepsInput({gt, 2, "count", json{{"n", 5}, {"list", {true, nullptr}}}});
  cache::AddGroupTaskStepsInput({gt, 2, "empty", json()});

  auto inputs = cache::GetGroupTaskStepsInputs();
  EXPECT_EQ(cache::GetGroupTaskStepsInputsValue(inputs, gt, 2),
            R"([{"parameterName":"count","value":{"list":[true,null],"n":5}},)"
            R"({"parameterName":"name","value":"first"},{"parameterName":"empty","value":null}])");
  EXPECT_EQ(cache::GetGroupTaskStepsInputsValue(inputs, gt, 3), R"([{"parameterName":"count","value":9}])");
  // A step without inputs gives an empty string, not an empty JSON array.
  EXPECT_EQ(cache::GetGroupTaskStepsInputsValue(inputs, gt, 4), "");
  EXPECT_EQ(cache::GetGroupTaskStepsInputsValue({}, gt, 2), "");

  int entries = 0;
  // Adds 1 for each matching entry; a result of 2 would mean that the second "count" was appended
  // instead of replacing the first.
  for (const auto& i : inputs) entries += i.GroupTaskId == gt && i.Step == 2 && i.ParameterName == "count";
  EXPECT_EQ(entries, 1);
}

TEST(StepLocks, KeyIsGroupTaskAndUserNotStep) {
  std::string gt = Unique("gt");
  // Ten seconds back, so that the old and the new lock time surely differ and the refresh can be
  // seen.
  util::Time t0 = util::Now() - 10s;
  cache::AddLockedGroupTaskStep({"a", gt, 2, t0, "r1", "Cat"});
  cache::AddLockedGroupTaskStep({"b", gt, 2, t0, "rb", "Cat"});
  util::Time t1 = util::Now();
  cache::AddLockedGroupTaskStep({"a", gt, 3, t1, "r2", "Other"});

  auto locks = LocksOf(gt);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0].LockedByUserId, "a");
  EXPECT_EQ(locks[0].Step, 2);             // stays
  EXPECT_EQ(locks[0].Category, "Cat");     // stays
  EXPECT_EQ(locks[0].RememberId, "r2");    // refreshed
  EXPECT_EQ(locks[0].LockedAt, t1);        // refreshed
  EXPECT_EQ(locks[1].LockedByUserId, "b");
  EXPECT_EQ(locks[1].RememberId, "rb");

  // Removal by position keeps the order of the others; a position past the end is ignored.
  auto all = cache::GetLockedGroupTaskSteps();
  // Going forwards is enough here, since only one lock matches and no position is used after its
  // removal.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].GroupTaskId == gt && all[i].LockedByUserId == "a") cache::RemoveLockedGroupTaskStep(i);
  }
  cache::RemoveLockedGroupTaskStep(1'000'000);
  locks = LocksOf(gt);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].LockedByUserId, "b");
  DropLocksOf(gt);
}

TEST(StepLockTicker, ReleasesOnlyLocksStrictlyOlderThanThreeSecondsEachWithItsOwnMessage) {
  std::string gt = Unique("gt");
  std::string other = Unique("gt");
  Listener cat("/group-tasks/TickCat");
  Listener otherCat("/group-tasks/TickOther");
  // One fixed time serves both for the lock times and for the tick, so the ages are exact however
  // slowly the test runs: 3000 ms stays on the kept side and 3001 ms is released.
  util::Time now = util::Now();
  cache::AddLockedGroupTaskStep({"a", gt, 1, now - 3100ms, "ra", "TickCat"});
  cache::AddLockedGroupTaskStep({"b", gt, 1, now - 2900ms, "rb", "TickCat"});
  cache::AddLockedGroupTaskStep({"c", gt, 4, now - 3000ms, "rc", "TickCat"});  // exactly 3.0 s: kept
  cache::AddLockedGroupTaskStep({"d", other, 2, now - 60s, "rd", "TickOther"});
  cache::AddLockedGroupTaskStep({"e", gt, 5, now - 3001ms, "re", "TickCat"});

  UnlockExpiredLockedGroupTaskSteps(now);

  std::vector<std::string> left;
  for (auto& l : LocksOf(gt)) left.push_back(l.LockedByUserId);
  EXPECT_EQ(left, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(LocksOf(other).empty());
  EXPECT_EQ(cat.conn->Frames(),
            (std::vector<json>{{{"Cmd", 17}, {"Body", {{"GroupTaskId", gt}, {"Step", 1}, {"RememberId", "ra"}}}},
                               {{"Cmd", 17}, {"Body", {{"GroupTaskId", gt}, {"Step", 5}, {"RememberId", "re"}}}}}));
  EXPECT_EQ(otherCat.conn->Frames(),
            (std::vector<json>{{{"Cmd", 17}, {"Body", {{"GroupTaskId", other}, {"Step", 2}, {"RememberId", "rd"}}}}}));

  // Announced once: the next tick finds nothing more to release.
  UnlockExpiredLockedGroupTaskSteps(now);
  EXPECT_EQ(cat.conn->Frames().size(), 2u);
  DropLocksOf(gt);
}

TEST(StepLockTicker, ThreadReleasesALockBetweenThreeAndFourSecondsAfterItsLastRefresh) {
  std::string gt = Unique("gt");
  Listener cat("/group-tasks/TickerThread");
  StartUnlockLockedGroupTaskStepsTicker();
  StartUnlockLockedGroupTaskStepsTicker();  // a second start adds no second ticker

  // Taken before the lock is added, so the measured time cannot come out shorter than the lock's
  // age at its release.
  auto start = std::chrono::steady_clock::now();
  cache::AddLockedGroupTaskStep({"a", gt, 1, util::Now(), "r", "TickerThread"});
  // The 8 s bound turns a ticker that never releases into a failed assertion instead of a hang.
  while (cat.conn->Frames().empty() && std::chrono::steady_clock::now() - start < 8s) {
    std::this_thread::sleep_for(20ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(cat.conn->Frames().size(), 1u);
  EXPECT_GT(took, 3s);
  EXPECT_LT(took, 4500ms);  // 4 s plus scheduling slack
  EXPECT_TRUE(LocksOf(gt).empty());
  // Leaves time for a further tick, which must not announce the same lock again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(cat.conn->Frames().size(), 1u);
}

}  // namespace
}  // namespace grouptasks
