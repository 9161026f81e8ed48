// Two server processes behind HAProxy, sharing one database, one Redis and one public folder
// (support/cluster.hpp): tabs through the proxy land on both, and every change, count and lock
// is the same for all of them; a process killed during a step loses its tabs to the other one,
// which repairs the step and runs it again. Run by the "cluster" stage of scripts/test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/accounts.hpp"
#include "support/cluster.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/tabs.hpp"
#include "support/ws_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test_support::Cluster;
using test_support::PollFor;

constexpr const char* kCategory = "cluster";
constexpr const char* kTopic = "/group-tasks/cluster";
// How long the lease of a chain lasts in these tests (GROUPTASKS_LEASE_SECONDS).
constexpr int kLeaseSeconds = 3;

// One browser tab: its connection, the process it landed on, and the messages read past.
class ClusterTab {
 public:
  std::string name;
  int server = -1;  // 0 app1, 1 app2

  // Opens "/ws" on `port` (the proxy or a server), learns which server took it from the
  // server's log of a subscription to a topic of its own, then subscribes to `topic`.
  static std::unique_ptr<ClusterTab> Open(Cluster& cluster, int port, const std::string& token,
                                          const std::string& topic, const std::string& name) {
    auto ws = test_support::ConnectTab(static_cast<std::uint16_t>(port), token);
    if (!ws) return nullptr;
    auto tab = std::unique_ptr<ClusterTab>(new ClusterTab(std::move(*ws)));
    tab->name = name;
    const std::string marker = "/cluster-tab/" + util::NewUuidV4();
    tab->Subscribe(marker);
    tab->server = cluster.ServerLogging("Subscribed client to topic: " + marker);
    if (tab->server < 0) return nullptr;
    tab->Subscribe(topic);
    return tab;
  }

  void Command(int cmd, const json& body) {
    auto st = ws_.SendText(json{{"Cmd", cmd}, {"Body", body}}.dump());
    EXPECT_TRUE(st) << name << ": " << (st ? "" : st.error().message);
  }

  // Subscribes and waits until the hub took it: command 25 with an id no notification has is
  // answered with 43 after everything the tab sent before.
  bool Subscribe(const std::string& topic) {
    Command(23, {{"topic", topic}});
    const std::string barrier = "barrier-" + util::NewUuidV4();
    Command(25, {{"notificationId", barrier}});
    return WaitFor([&](const json& m) { return m["Cmd"] == 43 && m["Body"] == barrier; }, 10s).has_value();
  }

  // The first message that matches, from those read past before or from the connection.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 10s) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (match(it->first)) {
        json found = std::move(it->first);
        lastArrival_ = it->second;
        pending_.erase(it);
        return found;
      }
    }
    const auto until = Clock::now() + timeout;
    while (auto m = Read(until)) {
      if (match(*m)) {
        lastArrival_ = readAt_;
        return m;
      }
      pending_.emplace_back(std::move(*m), readAt_);
    }
    return std::nullopt;
  }

  // When the message WaitFor returned last was read from the connection.
  Clock::time_point LastArrival() const { return lastArrival_; }

  // Every message read until `done` holds for one (that one included); the rest is dropped.
  std::vector<json> Until(const std::function<bool(const json&)>& done, std::chrono::milliseconds timeout) {
    std::vector<json> seen;
    for (auto& [m, at] : pending_) seen.push_back(std::move(m));
    pending_.clear();
    for (const auto& m : seen) {
      if (done(m)) return seen;
    }
    const auto until = Clock::now() + timeout;
    while (auto m = Read(until)) {
      seen.push_back(*m);
      if (done(*m)) return seen;
    }
    ADD_FAILURE() << name << ": the awaited message did not come";
    return seen;
  }

  // Reads for `window`, keeping what came for later.
  void Pump(std::chrono::milliseconds window) {
    const auto until = Clock::now() + window;
    while (auto m = Read(until)) pending_.emplace_back(std::move(*m), readAt_);
  }
  // The body of the last command 2 read (the count of open connections); -1 before one came.
  int LastCount() const { return lastCount_; }

  // True when the connection ended within `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    if (ended_) return true;
    const auto until = Clock::now() + timeout;
    while (!ended_ && Clock::now() < until) Read(until);
    return ended_;
  }
  bool Ended() const { return ended_; }

 private:
  explicit ClusterTab(test_support::WsClient ws) : ws_(std::move(ws)) {}

  std::optional<json> Read(Clock::time_point until) {
    while (!ended_ && Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto frame = ws_.Receive(std::max(left, 1ms));
      if (!frame) {
        // A time-out keeps the connection; an end of stream does not.
        if (frame.error().message.find("timed out") == std::string::npos &&
            frame.error().message.find("timeout") == std::string::npos) {
          ended_ = true;
        }
        return std::nullopt;
      }
      if (frame->IsClose()) {
        ended_ = true;
        return std::nullopt;
      }
      if (frame->opcode != 1) continue;
      json m = json::parse(frame->payload, nullptr, false);
      readAt_ = Clock::now();
      if (!m.is_object() || !m.contains("Cmd")) continue;
      if (m["Cmd"] == 2 && m["Body"].is_number_integer()) lastCount_ = m["Body"].get<int>();
      return m;
    }
    return std::nullopt;
  }

  test_support::WsClient ws_;
  std::vector<std::pair<json, Clock::time_point>> pending_;  // read past, with their arrival
  Clock::time_point readAt_{};
  Clock::time_point lastArrival_{};
  int lastCount_ = -1;
  bool ended_ = false;
};

using Tabs = std::vector<std::unique_ptr<ClusterTab>>;

// A command on HAProxy's runtime socket that must be taken (its answer is empty when it was).
void HaproxyProcessAdmin(test_support::HaproxyProcess& proxy, const std::string& command) {
  auto answer = proxy.Admin(command);
  ASSERT_TRUE(answer) << command;
  EXPECT_TRUE(answer->find_first_not_of(" \n") == std::string::npos) << command << ": " << *answer;
}

std::string Text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The group task a message is about; empty for other messages.
std::string GroupTaskIdOf(const json& m) {
  const json& b = m["Body"];
  if (!b.is_object()) return "";
  switch (m["Cmd"].get<int>()) {
    case 3: return b.contains("GroupTask") ? Text(b["GroupTask"].value("Id", json())) : "";
    case 4:
    case 5:
    case 50: return Text(b.value("GroupTasksId", json()));
    case 6: return Text(b.value("Id", json()));
    case 47: return Text(b.value("GroupTasksId", json()));
    default: return "";
  }
}

// Each tab waits on a thread of its own for the first message that matches; returns, per tab,
// the time from `act` (called once every tab waits) to that message's arrival, or nothing when it
// did not come. A message is timed when its read returns, so one slow tab does not delay the
// figures of the others; with `fromFirst` the times count from the first tab's arrival instead
// (for changes that no tab made, such as a step that finished).
std::vector<double> MeasureArrivals(Tabs& tabs, const std::function<bool(const json&)>& match,
                                    const std::function<void()>& act, std::vector<json>* received = nullptr,
                                    bool fromFirst = false) {
  std::vector<std::optional<Clock::time_point>> arrivals(tabs.size());
  std::vector<json> got(tabs.size());
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    threads.emplace_back([&, i] {
      ++waiting;
      auto m = tabs[i]->WaitFor(match, 15s);
      if (!m) return;
      got[i] = *m;
      arrivals[i] = tabs[i]->LastArrival();
    });
  }
  while (waiting.load() < static_cast<int>(tabs.size())) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // every thread is inside its read
  const auto actedAt = Clock::now();
  act();
  for (auto& t : threads) t.join();
  if (received) *received = std::move(got);
  auto origin = actedAt;
  if (fromFirst) {
    origin = Clock::time_point::max();
    for (const auto& a : arrivals) {
      if (a) origin = std::min(origin, *a);
    }
  }
  std::vector<double> ms;
  for (const auto& a : arrivals) ms.push_back(a ? std::chrono::duration<double, std::milli>(*a - origin).count() : -1.0);
  return ms;
}

std::string Figures(const std::vector<double>& ms) {
  std::string out;
  for (double v : ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.1f", out.empty() ? "" : " ", v);
    out += buf;
  }
  return out + " ms";
}

class ClusterStage : public testing::Test {
 protected:
  // True when the cluster runs; otherwise the test was skipped (a part is not installed) or has
  // failed, and returns.
  bool StartCluster(test_support::ClusterOptions options = {}) {
    if (options.groups.empty()) options.groups = {"cluster/c_quick", "cluster/c_inputs", "cluster/c_failover"};
    std::string why;
    cluster_ = Cluster::Start(options, &why);
    if (!cluster_) {
      if (!why.empty()) {
        Skip(why);
      } else {
        ADD_FAILURE() << "the cluster did not start";
      }
      return false;
    }
    auto admin = cluster_->Store().First<store::User>("username = ?", {std::string("admin")});
    if (!admin) {
      ADD_FAILURE() << "no administrator in the cluster's database";
      return false;
    }
    adminId_ = admin->Id;
    return true;
  }

  static void Skip(const std::string& why) { GTEST_SKIP() << why; }

  // A session of its own for each tab, as separate browsers have.
  std::string AdminSession() {
    return test_support::MakeSession(cluster_->Store(), adminId_, util::Now() + std::chrono::hours(24));
  }

  // `n` tabs through HAProxy; fails unless both servers got some.
  Tabs OpenThroughProxy(int n, const std::string& topic) {
    Tabs tabs;
    int perServer[Cluster::kServers] = {0, 0};
    for (int i = 0; i < n; ++i) {
      auto tab = ClusterTab::Open(*cluster_, cluster_->ProxyPort(), AdminSession(), topic, "tab " + std::to_string(i));
      EXPECT_TRUE(tab) << "tab " << i << " did not open through the proxy";
      if (!tab) return {};
      ++perServer[tab->server];
      tabs.push_back(std::move(tab));
    }
    EXPECT_GT(perServer[0], 0) << "no tab on app1";
    EXPECT_GT(perServer[1], 0) << "no tab on app2";
    return tabs;
  }

  // A tab connected to server i itself, through which a change is made "on" that process.
  std::unique_ptr<ClusterTab> OpenOn(int i, const std::string& topic) {
    auto tab = ClusterTab::Open(*cluster_, cluster_->ServerPort(i), AdminSession(), topic, "actor on " + Cluster::ServerName(i));
    EXPECT_TRUE(tab);
    if (tab) {
      EXPECT_EQ(tab->server, i);
    }
    return tab;
  }

  json StartBody(const std::string& group, int steps, const std::string& rememberId) {
    return {{"category", kCategory}, {"id", group}, {"globalInputs", json::array()}, {"groupName", group},
            {"description", "cluster"}, {"numberOfSteps", steps}, {"rememberId", rememberId}};
  }

  std::vector<store::GroupTaskSteps> Steps(const std::string& id) {
    auto rows = cluster_->Store().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {id}, {}, "step"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::GroupTaskSteps>{};
  }
  int TaskStatus(const std::string& id) {
    auto row = cluster_->Store().First<store::GroupTasks>("id = ?", {id});
    return row ? row->Status : -1;
  }

  std::unique_ptr<Cluster> cluster_;
  std::string adminId_;
};

TEST_F(ClusterStage, TabsOnBothProcessesSeeTheSameConnectionCount) {
  if (!StartCluster()) return;
  Tabs tabs = OpenThroughProxy(6, "/cluster");
  ASSERT_EQ(tabs.size(), 6u);

  // Every registration anywhere sends the count of all connections to every tab.
  auto countIs = [](int n) { return [n](const json& m) { return m["Cmd"] == 2 && m["Body"] == n; }; };
  for (auto& tab : tabs) EXPECT_TRUE(tab->WaitFor(countIs(6))) << tab->name << " on " << tab->server;

  // HAProxy's own line per tab names the process, and never the session token of "/ws?auth=".
  const std::string log = cluster_->Proxy().Log();
  EXPECT_NE(log.find("dashboard/app1"), std::string::npos) << log;
  EXPECT_NE(log.find("dashboard/app2"), std::string::npos) << log;
  EXPECT_NE(log.find("\"/ws\""), std::string::npos) << log;
  EXPECT_EQ(log.find("auth="), std::string::npos) << log;

  // A tab that leaves one process lowers the count on the tabs of both.
  auto leaving = std::find_if(tabs.begin(), tabs.end(), [](const auto& t) { return t->server == 1; });
  ASSERT_NE(leaving, tabs.end());
  leaving->reset();
  tabs.erase(leaving);
  for (auto& tab : tabs) EXPECT_TRUE(tab->WaitFor(countIs(5))) << tab->name << " on " << tab->server;
}

// Once upgraded, a tab is a tunnel that the proxy's idle time-outs of requests do not end.
TEST_F(ClusterStage, QuietTabsOutliveTheProxysIdleTimeout) {
  if (!StartCluster()) return;
  Tabs tabs = OpenThroughProxy(2, "/cluster");
  ASSERT_EQ(tabs.size(), 2u);
  std::this_thread::sleep_for(5s);  // 2.5 times the tests' idle time-out, without a frame
  const std::string scanner = "scanner-" + util::NewUuidV4();
  tabs[0]->Command(15, {{"ScannerId", scanner}});
  for (auto& tab : tabs) {
    EXPECT_TRUE(tab->WaitFor([&](const json& m) { return m["Cmd"] == 13 && m["Body"]["ScannerId"] == scanner; }, 5s))
        << tab->name << " on " << Cluster::ServerName(tab->server) << (tab->Ended() ? " was closed" : "");
  }
}

TEST_F(ClusterStage, ChangesThroughEitherProcessReachEveryTab) {
  if (!StartCluster()) return;
  std::string roleId = test_support::MakeRole(cluster_->Store(), {});
  Tabs tabs = OpenThroughProxy(6, kTopic);
  ASSERT_EQ(tabs.size(), 6u);
  std::unique_ptr<ClusterTab> actors[Cluster::kServers] = {OpenOn(0, "/cluster"), OpenOn(1, "/cluster")};
  ASSERT_TRUE(actors[0] && actors[1]);

  double worst = 0;
  auto expectEveryTab = [&](const std::string& what, int via, const std::vector<double>& ms) {
    for (std::size_t i = 0; i < ms.size(); ++i) {
      EXPECT_GE(ms[i], 0) << what << " made on " << Cluster::ServerName(via) << " did not reach " << tabs[i]->name
                          << " on " << Cluster::ServerName(tabs[i]->server);
      worst = std::max(worst, ms[i]);
    }
    std::printf("cluster: %-34s via %s: %s\n", what.c_str(), Cluster::ServerName(via).c_str(), Figures(ms).c_str());
    // The goal is 100 ms (a few ms here); the bound leaves room for a machine busy with builds.
    for (double v : ms) EXPECT_LT(v, 500) << what << " via " << Cluster::ServerName(via) << ": " << Figures(ms);
  };

  for (int via = 0; via < Cluster::kServers; ++via) {
    ClusterTab& actor = *actors[via];
    const std::string scanner = "scanner-" + util::NewUuidV4();
    expectEveryTab("scanner taken (13)", via,
                   MeasureArrivals(
                       tabs, [&](const json& m) { return m["Cmd"] == 13 && m["Body"]["ScannerId"] == scanner; },
                       [&] { actor.Command(15, {{"ScannerId", scanner}}); }));

    const std::string remember = util::NewUuidV4();
    std::vector<json> started;
    expectEveryTab("run started (3)", via,
                   MeasureArrivals(
                       tabs,
                       [&](const json& m) { return m["Cmd"] == 3 && m["Body"]["GroupTask"]["RememberId"] == remember; },
                       [&] { actor.Command(1, StartBody("c_quick", 2, remember)); }, &started));
    ASSERT_TRUE(started[0].is_object());
    const std::string id = started[0]["Body"]["GroupTask"]["Id"];

    // A finished step starts on the process that runs the chain: the figures are from the first
    // tab that had it (a tab of that process) to each of the others.
    std::vector<json> finished;
    auto stepDone = MeasureArrivals(
        tabs,
        [&](const json& m) {
          return m["Cmd"] == 5 && m["Body"]["GroupTasksId"] == id && m["Body"]["Step"] == 1 && m["Body"]["Status"] == 1;
        },
        [] {}, &finished, true);
    expectEveryTab("step finished (5), after the first", via, stepDone);

    // Its published file is served by both processes from the shared public folder.
    ASSERT_TRUE(finished[0].is_object());
    json files = json::parse(Text(finished[0]["Body"]["Files"]), nullptr, false);
    ASSERT_TRUE(files.is_array() && files.size() == 1) << finished[0].dump();
    const std::string path = "/grouptasks/" + id + "/" + Text(files[0]["SystemFileName"]);
    for (int i = 0; i < Cluster::kServers; ++i) {
      auto served = test_support::Fetch(static_cast<std::uint16_t>(cluster_->ServerPort(i)), "GET", path);
      ASSERT_TRUE(served);
      EXPECT_EQ(served->status, 200) << Cluster::ServerName(i) << " " << path;
      EXPECT_EQ(served->body, "published by a step");
    }

    const std::string typingId = util::NewUuidV4();
    expectEveryTab("typing in a step form (16)", via,
                   MeasureArrivals(
                       tabs, [&](const json& m) { return m["Cmd"] == 16 && m["Body"]["rememberId"] == typingId; },
                       [&] {
                         actor.Command(5, {{"lockedByUserId", adminId_}, {"groupTaskId", id}, {"step", 1},
                                           {"rememberId", typingId}, {"category", kCategory},
                                           {"parameterName", "name"}, {"value", "typed on " + Cluster::ServerName(via)}});
                       }));
  }

  for (auto& tab : tabs) ASSERT_TRUE(tab->Subscribe("/admin-area/roles"));
  for (int via = 0; via < Cluster::kServers; ++via) {
    const std::string description = "edited on " + Cluster::ServerName(via) + " " + util::NewUuidV4().substr(0, 8);
    expectEveryTab("role edited (20)", via,
                   MeasureArrivals(
                       tabs,
                       [&](const json& m) {
                         return m["Cmd"] == 20 && m["Body"]["RoleId"] == roleId &&
                                m["Body"]["Changes"]["Description"] == description;
                       },
                       [&] { actors[via]->Command(8, {{"RoleId", roleId}, {"Changes", {{"Description", description}}}}); }));
  }
  std::printf("cluster: slowest tab of all changes: %.1f ms\n", worst);
  RecordProperty("slowest_tab_ms", std::to_string(worst));
}

TEST_F(ClusterStage, StepLockTakenOnOneProcessIsSeenOnTheOther) {
  if (!StartCluster()) return;
  Tabs tabs = OpenThroughProxy(4, kTopic);
  ASSERT_EQ(tabs.size(), 4u);
  auto typist = OpenOn(0, kTopic);
  ASSERT_TRUE(typist);

  const std::string remember = util::NewUuidV4();
  typist->Command(1, StartBody("c_inputs", 1, remember));
  auto started = typist->WaitFor([&](const json& m) { return m["Cmd"] == 3 && m["Body"]["GroupTask"]["RememberId"] == remember; });
  ASSERT_TRUE(started);
  const std::string id = (*started)["Body"]["GroupTask"]["Id"];
  ASSERT_TRUE(typist->WaitFor([&](const json& m) { return m["Cmd"] == 6 && m["Body"]["Id"] == id && m["Body"]["Status"] == 5; }));

  // Typed on app1, shown by app2: the lock and the inputs.
  const auto typedAt = Clock::now();
  typist->Command(5, {{"lockedByUserId", adminId_}, {"groupTaskId", id}, {"step", 1}, {"rememberId", "form-1"},
                      {"category", kCategory}, {"parameterName", "name"}, {"value", "Ada"}});
  ASSERT_TRUE(typist->WaitFor([](const json& m) { return m["Cmd"] == 16 && m["Body"]["rememberId"] == "form-1"; }));
  const test_support::Headers auth = {{"X-Authorization", AdminSession()}};
  auto stepsOn = [&](int server) {
    auto r = test_support::Fetch(static_cast<std::uint16_t>(cluster_->ServerPort(server)), "GET",
                                 std::string("/v1/grouptasks/cluster/steps/") + id, auth);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    json j = r ? json::parse(r->body, nullptr, false) : json();
    return j.is_object() && j["GroupTaskSteps"].is_array() && !j["GroupTaskSteps"].empty() ? j["GroupTaskSteps"][0] : json();
  };
  json shown = stepsOn(1);
  EXPECT_EQ(shown["LockedByUserId"], adminId_) << shown.dump();
  EXPECT_EQ(json::parse(Text(shown["Inputs"]), nullptr, false), json::parse(R"([{"parameterName":"name","value":"Ada"}])"))
      << shown.dump();

  // Released once for everybody, 3 to 4 s after the last input, whichever process's ticker
  // finds it first; then neither process shows it.
  auto released = [](const json& m) { return m["Cmd"] == 17 && m["Body"]["RememberId"] == "form-1"; };
  for (auto& tab : tabs) {
    auto m = tab->WaitFor(released, 8s);
    ASSERT_TRUE(m) << tab->name << " on " << Cluster::ServerName(tab->server);
    EXPECT_EQ((*m)["Body"], json({{"GroupTaskId", id}, {"Step", 1}, {"RememberId", "form-1"}}));
  }
  const auto after = Clock::now() - typedAt;
  EXPECT_GE(after, 2900ms);
  EXPECT_LE(after, 5000ms);
  for (auto& tab : tabs) EXPECT_FALSE(tab->WaitFor(released, tab == tabs.front() ? 1500ms : 50ms)) << tab->name << ": released twice";
  for (int server = 0; server < Cluster::kServers; ++server) {
    EXPECT_EQ(stepsOn(server)["LockedByUserId"], "") << Cluster::ServerName(server);
  }
}

TEST_F(ClusterStage, KilledProcessLosesItsTabsToTheOtherWhichRetriesItsStepToTheEnd) {
  if (!StartCluster({.env = {{"GROUPTASKS_LEASE_SECONDS", std::to_string(kLeaseSeconds)}}})) return;
  Tabs tabs = OpenThroughProxy(6, kTopic);
  ASSERT_EQ(tabs.size(), 6u);

  // Started through the proxy; the chain runs on whichever process took the request.
  const std::string token = AdminSession();
  const std::string remember = util::NewUuidV4();
  auto startedTab = ClusterTab::Open(*cluster_, cluster_->ProxyPort(), token, kTopic, "starter");
  ASSERT_TRUE(startedTab);
  startedTab->Command(1, StartBody("c_failover", 5, remember));
  auto started = tabs[0]->WaitFor([&](const json& m) { return m["Cmd"] == 3 && m["Body"]["GroupTask"]["RememberId"] == remember; });
  ASSERT_TRUE(started);
  const std::string id = (*started)["Body"]["GroupTask"]["Id"];
  startedTab.reset();

  // Killed while the first step holds: a few of its lines are out.
  int victim = -1;
  ASSERT_TRUE(PollFor([&] { return (victim = cluster_->ServerRunning(id)) >= 0; }, 10s));
  ASSERT_TRUE(tabs[0]->WaitFor([&](const json& m) { return m["Cmd"] == 47 && GroupTaskIdOf(m) == id; }));
  const int survivor = 1 - victim;
  cluster_->Server(victim).Kill();
  const auto killedAt = Clock::now();

  // The victim's tabs lose their connection and open it again through the proxy, which now
  // sends them to the survivor.
  std::vector<double> reconnectMs;
  for (auto& tab : tabs) {
    if (tab->server != victim) continue;
    ASSERT_TRUE(tab->WaitForEnd(5s)) << tab->name << " stayed open on the killed process";
    std::unique_ptr<ClusterTab> again;
    PollFor([&] { return (again = ClusterTab::Open(*cluster_, cluster_->ProxyPort(), AdminSession(), kTopic, tab->name)) != nullptr; }, 10s);
    ASSERT_TRUE(again) << tab->name << " did not reconnect";
    EXPECT_EQ(again->server, survivor);
    reconnectMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killedAt).count());
    tab = std::move(again);
  }
  EXPECT_TRUE(cluster_->Proxy().WaitForServer(Cluster::ServerName(victim), "DOWN", 5s));
  std::printf("cluster: tabs of %s reconnected to %s after %s\n", Cluster::ServerName(victim).c_str(),
              Cluster::ServerName(survivor).c_str(), Figures(reconnectMs).c_str());

  // The survivor marks the interrupted step failed once the victim's lease ran out.
  auto stepStatus = [&] {
    auto steps = Steps(id);
    return steps.empty() ? -1 : static_cast<int>(steps[0].Status);
  };
  ASSERT_TRUE(PollFor([&] { return stepStatus() == 4 && TaskStatus(id) == 4; }, std::chrono::seconds(kLeaseSeconds + 10)))
      << "step " << stepStatus() << ", group task " << TaskStatus(id);
  const double markedMs = std::chrono::duration<double, std::milli>(Clock::now() - killedAt).count();
  std::printf("cluster: interrupted step marked %.0f ms after the kill (lease %d s)\n", markedMs, kLeaseSeconds);
  // The lease runs out at most its time after the kill (it was renewed before); the sweep that
  // finds it runs every third of it.
  EXPECT_LE(markedMs, (kLeaseSeconds * 4.0 / 3.0 + 1.0) * 1000.0);
  const store::GroupTaskSteps interrupted = Steps(id)[0];
  EXPECT_NE(interrupted.Log.find("Interrupted"), std::string::npos) << interrupted.Log;
  // The dead process stops counting once its presence in Redis expired: every tab ends with the
  // count of the tabs open now.
  const int open = static_cast<int>(tabs.size());
  EXPECT_TRUE(PollFor(
      [&] {
        bool all = true;
        for (auto& tab : tabs) {
          tab->Pump(20ms);
          all = all && tab->LastCount() == open;
        }
        return all;
      },
      10s))
      << "counts: " << [&] {
           std::string c;
           for (auto& tab : tabs) c += std::to_string(tab->LastCount()) + " ";
           return c;
         }();

  // Every tab hears of it: the moved ones reconnected long before the lease ran out.
  for (auto& tab : tabs) {
    EXPECT_TRUE(tab->WaitFor([&](const json& m) { return m["Cmd"] == 6 && m["Body"]["Id"] == id && m["Body"]["Status"] == 4; }, 2s))
        << tab->name << " on " << Cluster::ServerName(tab->server);
  }

  // Retried by a user: the survivor runs the step and the rest of the chain to the end, and every
  // tab gets every message of it, the hold step's whole output included.
  auto retryTab = OpenOn(survivor, "/cluster");
  ASSERT_TRUE(retryTab);
  retryTab->Command(2, {{"groupTaskId", id}, {"category", kCategory}, {"groupId", "c_failover"}, {"step", 1},
                        {"taskStepId", interrupted.Id}});
  EXPECT_TRUE(PollFor([&] { return cluster_->ServerRunning(id) == survivor; }, 10s));
  auto finished = [&](const json& m) { return m["Cmd"] == 6 && m["Body"]["Id"] == id && m["Body"]["Status"] == 1; };
  std::string expectedHold;
  for (int i = 0; i < 30; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "hold %02d\n", i);
    expectedHold += line;
  }
  std::vector<std::vector<std::string>> sequences;
  for (auto& tab : tabs) {
    auto seen = tab->Until(finished, 30s);
    std::vector<std::string> sequence;
    std::map<std::string, std::string> output;  // step id -> text joined by Offset
    bool retryStarted = false;
    for (const auto& m : seen) {
      if (GroupTaskIdOf(m) != id) continue;
      const int cmd = m["Cmd"];
      const json& b = m["Body"];
      // What came before the retry (the interrupted run and its repair) differs by tab.
      if (!retryStarted && !(cmd == 5 && b["Step"] == 1 && b["Status"] == 2)) continue;
      retryStarted = true;
      if (cmd == 4 || cmd == 5 || cmd == 6) {
        sequence.push_back(std::to_string(cmd) + ":" + std::to_string(b.value("Step", b.value("CurrentTasksStep", 0))) +
                           ":" + std::to_string(b.value("Status", 0)));
      }
      if (cmd == 47) {
        std::string& text = output[Text(b["StepId"])];
        const std::size_t offset = b.value("Offset", 0);
        EXPECT_EQ(offset, text.size()) << tab->name << ": a piece of the output is missing";
        text.resize(std::min(text.size(), offset));
        text += Text(b["Text"]);
      }
    }
    EXPECT_TRUE(retryStarted) << tab->name;
    EXPECT_EQ(output[interrupted.Id], expectedHold) << tab->name << " on " << Cluster::ServerName(tab->server);
    sequences.push_back(std::move(sequence));
  }
  // The same messages, in the same order, on every tab: none lost after the reconnect.
  for (std::size_t i = 1; i < sequences.size(); ++i) {
    EXPECT_EQ(sequences[i], sequences[0]) << tabs[i]->name << " on " << Cluster::ServerName(tabs[i]->server) << " vs "
                                          << tabs[0]->name << " on " << Cluster::ServerName(tabs[0]->server);
  }
  const auto created = std::count_if(sequences[0].begin(), sequences[0].end(), [](const std::string& s) { return s.rfind("4:", 0) == 0; });
  EXPECT_EQ(created, 4) << "steps 2 to 5 each announced once";

  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 5u);
  for (const auto& step : steps) EXPECT_EQ(step.Status, 1) << "step " << int(step.Step) << ": " << step.Log;
  EXPECT_EQ(TaskStatus(id), 1);
  EXPECT_NE(steps[0].Log.find("hold 29"), std::string::npos) << steps[0].Log;
  EXPECT_TRUE(PollFor([&] { return cluster_->ServerRunning(id) < 0; }));
}

// The rolling upgrade of docs/scaling.md on app1: drained in HAProxy it keeps its tabs and gets
// no new ones; stopped with SIGTERM, its running step is stored failed for a retry and its tabs
// move to app2; started again and enabled, it takes new tabs once more.
TEST_F(ClusterStage, RollingUpgradeDrainsStopsAndEnablesOneProcess) {
  if (!StartCluster()) return;
  Tabs tabs = OpenThroughProxy(4, kTopic);
  ASSERT_EQ(tabs.size(), 4u);
  HaproxyProcessAdmin(cluster_->Proxy(), "set server dashboard/app1 state drain");
  ASSERT_TRUE(cluster_->Proxy().WaitForServer("app1", "DRAIN", 5s)) << cluster_->Proxy().ServerStatus("app1");
  for (int i = 0; i < 3; ++i) {
    auto late = ClusterTab::Open(*cluster_, cluster_->ProxyPort(), AdminSession(), kTopic, "late tab " + std::to_string(i));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->server, 1) << "a drained process took a new tab";
    tabs.push_back(std::move(late));
  }

  // A tab still on app1 starts a chain there, which the stop cancels.
  auto onApp1 = std::find_if(tabs.begin(), tabs.end(), [](const auto& t) { return t->server == 0; });
  ASSERT_NE(onApp1, tabs.end());
  const std::string remember = util::NewUuidV4();
  (*onApp1)->Command(1, StartBody("c_failover", 5, remember));
  auto started = (*onApp1)->WaitFor([&](const json& m) { return m["Cmd"] == 3 && m["Body"]["GroupTask"]["RememberId"] == remember; });
  ASSERT_TRUE(started);
  const std::string id = (*started)["Body"]["GroupTask"]["Id"];
  ASSERT_TRUE((*onApp1)->WaitFor([&](const json& m) { return m["Cmd"] == 47 && GroupTaskIdOf(m) == id; }));
  EXPECT_EQ(cluster_->ServerRunning(id), 0);

  cluster_->Server(0).Signal(SIGTERM);
  for (auto& tab : tabs) {
    if (tab->server != 0) continue;
    ASSERT_TRUE(tab->WaitForEnd(20s)) << tab->name << " stayed open on the stopping process";
    std::unique_ptr<ClusterTab> again;
    PollFor([&] { return (again = ClusterTab::Open(*cluster_, cluster_->ProxyPort(), AdminSession(), kTopic, tab->name)) != nullptr; }, 10s);
    ASSERT_TRUE(again) << tab->name << " did not reconnect";
    EXPECT_EQ(again->server, 1);
    tab = std::move(again);
  }
  EXPECT_EQ(cluster_->Server(0).WaitForExit(20s), 0);
  auto steps = Steps(id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps[0].Status, 4);
  EXPECT_NE(steps[0].Log.find("Canceled by server stop"), std::string::npos) << steps[0].Log;

  // Retried on app2 while app1 is away: to the end.
  tabs.back()->Command(2, {{"groupTaskId", id}, {"category", kCategory}, {"groupId", "c_failover"}, {"step", 1},
                           {"taskStepId", steps[0].Id}});
  EXPECT_TRUE(tabs.front()->WaitFor([&](const json& m) { return m["Cmd"] == 6 && m["Body"]["Id"] == id && m["Body"]["Status"] == 1; }, 30s));
  EXPECT_EQ(TaskStatus(id), 1);

  // Upgraded (the same binary here), started and enabled: new tabs reach it again.
  ASSERT_TRUE(cluster_->Restart(0)) << cluster_->Server(0).Stderr();
  HaproxyProcessAdmin(cluster_->Proxy(), "set server dashboard/app1 state ready");
  ASSERT_TRUE(cluster_->Proxy().WaitForServer("app1", "UP", 10s)) << cluster_->Proxy().ServerStatus("app1");
  bool landed = false;
  for (int i = 0; i < 4 && !landed; ++i) {
    auto fresh = ClusterTab::Open(*cluster_, cluster_->ProxyPort(), AdminSession(), kTopic, "fresh tab");
    ASSERT_TRUE(fresh);
    landed = fresh->server == 0;
  }
  EXPECT_TRUE(landed) << "no new tab reached app1 after it was enabled";
}

}  // namespace
