// Running steps through the real binary with real python3 scripts (tests/support/fixtures/control):
// time limits that end the whole process group, cancel over /ws and HTTP, live output (command 47)
// and its catch-up (command 30), and a server that is stopped or killed during a step.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grouptasks/process.hpp"
#include "support/suite_server.hpp"
#include "support/ws_client.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::PollFor;

constexpr const char* kCategory = "control";
constexpr const char* kTopic = "/group-tasks/control";
constexpr std::size_t kMessageCap = 256 * 1024;

std::string Perm(const char* what) { return fmt::format("group_tasks.overview.{}.{}", kCategory, what); }

// A live process: /proc knows it and it is no zombie.
bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The pid a script printed as "<who> <pid>"; 0 when it is not in `text`.
int PidAfter(const std::string& text, const std::string& who) {
  auto at = text.find(who + " ");
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + who.size() + 1);
}

std::string LastLine(const std::string& log) {
  auto nl = log.rfind('\n');
  return nl == std::string::npos ? log : log.substr(nl + 1);
}

// What d_print/print.py prints.
std::string ExpectedPrintOutput() {
  std::string out;
  for (int i = 0; out.size() < 1024 * 1024; ++i) {
    out += fmt::format("{:05d} \u00e4\u20ac\U0001d11e ", i) + std::string(static_cast<std::size_t>(i % 50), 'x') + "\n";
  }
  return out;
}

// One tab; every message it gets is kept in arrival order.
class Tab {
 public:
  static std::unique_ptr<Tab> Open(std::uint16_t port, const std::string& token, const std::string& topic) {
    auto ws = test_support::WsClient::Connect("127.0.0.1", port, "/ws?auth=" + token);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) return nullptr;
    auto tab = std::unique_ptr<Tab>(new Tab(std::move(*ws)));
    tab->Command(23, {{"topic", topic}});
    EXPECT_TRUE(tab->Barrier());
    return tab;
  }

  void Command(int cmd, const json& body) { EXPECT_TRUE(ws_.SendText(json{{"Cmd", cmd}, {"Body", body}}.dump())); }

  // Command 25 with an id no notification has is answered (43) after everything sent before.
  bool Barrier() {
    std::string id = "barrier-" + util::NewUuidV4();
    Command(25, {{"notificationId", id}});
    return WaitFor([&](const json& m) { return m["Cmd"] == 43 && m["Body"] == id; }).has_value();
  }

  // The first message from position `from` on that matches; its position is stored in `at`.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 30s,
                              std::size_t from = 0, std::size_t* at = nullptr) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = from;; ++i) {
      while (i >= seen_.size()) {
        if (!readOne(until)) return std::nullopt;
      }
      if (match(seen_[i])) {
        if (at != nullptr) *at = i;
        return seen_[i];
      }
    }
  }

  // The close code of the close frame, reading on until it comes.
  int WaitForClose(std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (closeCode_ == 0 && readOne(until)) {
    }
    return closeCode_;
  }

  const std::vector<json>& Seen() const { return seen_; }

 private:
  explicit Tab(test_support::WsClient ws) : ws_(std::move(ws)) {}

  bool readOne(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until && closeCode_ == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto frame = ws_.Receive(std::max(left, 1ms));
      if (!frame) return false;
      if (frame->IsClose()) {
        closeCode_ = frame->CloseCode();
        return false;
      }
      if (frame->opcode != 1) continue;
      json m = json::parse(frame->payload, nullptr, false);
      if (m.is_object() && m.contains("Cmd")) {
        seen_.push_back(std::move(m));
        return true;
      }
    }
    return false;
  }

  test_support::WsClient ws_;
  std::vector<json> seen_;
  int closeCode_ = 0;
};

auto StepOutputOf(const std::string& id) {
  return [id](const json& m) { return m["Cmd"] == 47 && m["Body"]["GroupTasksId"] == id; };
}
auto StepEndedOf(const std::string& id) {
  return [id](const json& m) {
    return m["Cmd"] == 5 && m["Body"]["GroupTasksId"] == id && m["Body"]["Status"] != 2;
  };
}
auto GroupTaskAt(const std::string& id, int status) {
  return [id, status](const json& m) { return m["Cmd"] == 6 && m["Body"]["Id"] == id && m["Body"]["Status"] == status; };
}
// Live output that contains `text`.
auto OutputWith(const std::string& id, const std::string& text) {
  return [id, text](const json& m) {
    return StepOutputOf(id)(m) && m["Body"]["Text"].get<std::string>().find(text) != std::string::npos;
  };
}

void CopyControlGroups(test_support::ServerProcess& server) {
  fs::path groups = server.Path("groupTasks/groups");
  fs::create_directories(groups);
  fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "control", groups, fs::copy_options::recursive);
}

// Shared by both suites: users, sessions and starting a group task over /ws.
struct ControlHelpers {
  static std::string TokenWith(store::Database& store, const std::vector<std::string>& permissions,
                               store::User* user = nullptr) {
    store::User u = test_support::MakeUser(store, test_support::MakeRole(store, permissions));
    if (user != nullptr) *user = u;
    return test_support::MakeSession(store, u.Id, util::GetSessionExpiresAtTime());
  }
  static std::vector<std::string> Operator() {
    return {Perm("new_task"), Perm("view"), Perm("reload_group_config"), "user_profile.api_keys"};
  }

  // Command 1 for a one-step group; the new id from command 3.
  static std::string Start(Tab& tab, const std::string& group) {
    std::string remember = util::NewUuidV4();
    tab.Command(1, {{"category", kCategory},
                    {"id", group},
                    {"globalInputs", json::array()},
                    {"groupName", group},
                    {"description", "control"},
                    {"numberOfSteps", 1},
                    {"rememberId", remember}});
    auto started = tab.WaitFor([&](const json& m) {
      return m["Cmd"] == 3 && m["Body"]["GroupTask"]["RememberId"] == remember;
    });
    EXPECT_TRUE(started) << group;
    return started ? (*started)["Body"]["GroupTask"]["Id"].get<std::string>() : "";
  }

  // A c_long run whose script is running (its live output says so); the script's pid, which is
  // also its process group, in `script`.
  static std::string StartLongStep(Tab& tab, int& script) {
    std::string id = Start(tab, "c_long");
    auto running = tab.WaitFor(OutputWith(id, "script "));
    EXPECT_TRUE(running);
    script = running ? PidAfter((*running)["Body"]["Text"], "script") : 0;
    return id;
  }

  static std::optional<store::GroupTaskSteps> StepRow(store::Database& store, const std::string& id) {
    auto rows = store.Find<store::GroupTaskSteps>({"group_tasks_id = ?", {id}, {}, "step"});
    if (!rows || rows->size() != 1) return std::nullopt;
    return rows->front();
  }
};

class GroupTasksControl : public test_support::SuiteServer, protected ControlHelpers {
 protected:
  static void SetUpTestSuite() {
    // A server-wide default that a task's own limit beats.
    StartServer({.environment = {{"GROUPTASKS_STEP_TIMEOUT_SECONDS", "1"}}, .prepare = CopyControlGroups});
  }

  static std::unique_ptr<Tab> OperatorTab(store::User* user = nullptr) {
    return Tab::Open(Port(), TokenWith(Store(), Operator(), user), kTopic);
  }
};

TEST_F(GroupTasksControl, TimeLimitEndsAHungScriptAndItsGrandchildAndARetryRuns) {
  auto tab = OperatorTab();
  ASSERT_TRUE(tab);
  std::string id = Start(*tab, "a_hang");
  ASSERT_FALSE(id.empty());

  auto ended = tab->WaitFor(StepEndedOf(id));
  ASSERT_TRUE(ended);
  const json& step = (*ended)["Body"];
  EXPECT_EQ(step["Status"], 4);
  std::string log = step["Log"];
  // The task's 2 s beat the server's 1 s.
  EXPECT_EQ(LastLine(log), "Step timed out after 2 s") << log;
  int script = PidAfter(log, "script");
  int grandchild = PidAfter(log, "grandchild");
  ASSERT_GT(script, 0) << log;
  ASSERT_GT(grandchild, 0) << log;
  // The runner has waited for the group: nothing of it is left when the step's end is announced.
  EXPECT_FALSE(Alive(script));
  EXPECT_FALSE(Alive(grandchild));
  EXPECT_FALSE(grouptasks::ProcessGroupAlive(script));
  EXPECT_TRUE(tab->WaitFor(GroupTaskAt(id, 4)));

  auto row = StepRow(Store(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 4);
  EXPECT_EQ(row->Log, log);
  EXPECT_NE(Stderr().find("Step " + row->Id + " of groupTaskId " + id + " timed out after 2 s"), std::string::npos);
  EXPECT_TRUE(WaitForAudit("Step " + row->Id + " of groupTaskId " + id + " timed out after 2 s"));

  // Command 2 runs it again; the script finds what its first run left and succeeds.
  tab->Command(2, {{"groupTaskId", id}, {"category", kCategory}, {"groupId", "a_hang"}, {"step", 1},
                   {"taskStepId", row->Id}});
  ASSERT_TRUE(tab->WaitFor(GroupTaskAt(id, 1)));
  EXPECT_EQ(StepRow(Store(), id)->Log, "second run\n");
}

TEST_F(GroupTasksControl, ServerDefaultLimitsTasksWithoutAValidLimitOfTheirOwn) {
  auto tab = OperatorTab();
  ASSERT_TRUE(tab);
  EXPECT_NE(Stderr().find("Failed to read timeoutSeconds of task bad limit"), std::string::npos);
  for (const char* group : {"b_default", "e_bad_timeout"}) {
    SCOPED_TRACE(group);
    std::string id = Start(*tab, group);
    auto ended = tab->WaitFor(StepEndedOf(id));
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["Body"]["Status"], 4);
    std::string log = (*ended)["Body"]["Log"];
    EXPECT_EQ(LastLine(log), "Step timed out after 1 s") << log;
    EXPECT_FALSE(grouptasks::ProcessGroupAlive(PidAfter(log, "script")));
  }
}

TEST_F(GroupTasksControl, CancelOverTheHubNeedsTheStepActionPermission) {
  auto tab = OperatorTab();
  ASSERT_TRUE(tab);
  int script = 0;
  std::string id = StartLongStep(*tab, script);
  ASSERT_GT(script, 0);
  const json cancel = {{"category", kCategory}, {"groupTaskId", id}};

  // Viewing the category is not enough: command 25, and the step runs on.
  store::User viewer;
  auto viewerTab = Tab::Open(Port(), TokenWith(Store(), {Perm("view")}, &viewer), kTopic);
  ASSERT_TRUE(viewerTab);
  viewerTab->Command(29, cancel);
  EXPECT_TRUE(viewerTab->WaitFor([](const json& m) { return m["Cmd"] == 25; }, 10s));
  ASSERT_TRUE(viewerTab->Barrier());
  EXPECT_TRUE(Alive(script));

  store::User canceler;
  auto cancelerTab = Tab::Open(Port(), TokenWith(Store(), {Perm("view"), Perm("reload_group_config")}, &canceler),
                               kTopic);
  ASSERT_TRUE(cancelerTab);
  cancelerTab->Command(29, cancel);
  auto ended = tab->WaitFor(StepEndedOf(id));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["Body"]["Status"], 4);
  EXPECT_EQ(LastLine((*ended)["Body"]["Log"]), "Canceled by " + canceler.Username);
  EXPECT_FALSE(grouptasks::ProcessGroupAlive(script));
  EXPECT_TRUE(tab->WaitFor(GroupTaskAt(id, 4)));
  EXPECT_TRUE(WaitForAudit("User " + canceler.Id + " has canceled step"));
  EXPECT_EQ(AuditCount("User " + viewer.Id + " has canceled step"), 0u);
}

TEST_F(GroupTasksControl, CancelOverHttpByApiKey) {
  auto tab = OperatorTab();
  ASSERT_TRUE(tab);
  int script = 0;
  std::string id = StartLongStep(*tab, script);
  ASSERT_GT(script, 0);
  const std::string body = json{{"category", kCategory}, {"groupTaskId", id}}.dump();
  auto keyOf = [&](const std::vector<std::string>& permissions) {
    store::User u = test_support::MakeUser(Store(), test_support::MakeRole(Store(), permissions));
    return test_support::Headers{{"X-Api-Key", test_support::MakeApiKey(Store(), u.Id).Token},
                                 {"Content-Type", "application/json"}};
  };

  // Each of the two permissions alone is refused, and the step runs on.
  for (const auto& permissions : {std::vector<std::string>{"user_profile.api_keys", Perm("view")},
                                  std::vector<std::string>{Perm("reload_group_config")}}) {
    EXPECT_EQ(Call("POST", "/v1/grouptasks/cancel", keyOf(permissions), body).status, 401);
  }
  EXPECT_EQ(Call("POST", "/v1/grouptasks/cancel", {{"Content-Type", "application/json"}}, body).status, 401);
  EXPECT_TRUE(Alive(script));

  auto key = keyOf({"user_profile.api_keys", Perm("reload_group_config")});
  EXPECT_EQ(Call("POST", "/v1/grouptasks/cancel", key, R"({"category":)").status, 400);
  // Another category's permission does not reach this group task, and an unknown id runs nothing.
  EXPECT_EQ(Call("POST", "/v1/grouptasks/cancel", key,
                 json{{"category", "other"}, {"groupTaskId", id}}.dump()).status, 401);
  EXPECT_EQ(Call("POST", "/v1/grouptasks/cancel", key,
                 json{{"category", kCategory}, {"groupTaskId", util::NewUuidV4()}}.dump()).status, 404);

  auto answer = Call("POST", "/v1/grouptasks/cancel", key, body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body, nullptr, false), json({{"message", "ok"}}));
  auto ended = tab->WaitFor(StepEndedOf(id));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["Body"]["Status"], 4);
  EXPECT_TRUE(LastLine((*ended)["Body"]["Log"]).starts_with("Canceled by u")) << (*ended)["Body"]["Log"];
  EXPECT_FALSE(Alive(script));
  // A failed group task runs nothing.
  ASSERT_TRUE(tab->WaitFor(GroupTaskAt(id, 4)));
  EXPECT_EQ(Call("POST", "/v1/grouptasks/cancel", key, body).status, 404);
}

TEST_F(GroupTasksControl, LiveOutputJoinedByOffsetIsTheWholeOutput) {
  auto tab = OperatorTab();
  ASSERT_TRUE(tab);
  std::string id = Start(*tab, "d_print");
  std::size_t endAt = 0;
  auto ended = tab->WaitFor(StepEndedOf(id), 60s, 0, &endAt);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["Body"]["Status"], 1);

  const std::string expected = ExpectedPrintOutput();
  std::string joined;
  std::size_t messages = 0;
  for (std::size_t i = 0; i < tab->Seen().size(); ++i) {
    const json& m = tab->Seen()[i];
    if (!StepOutputOf(id)(m)) continue;
    ++messages;
    EXPECT_LT(i, endAt) << "live output after the final command 5";
    EXPECT_EQ(m["Body"]["StepId"], (*ended)["Body"]["Id"]);
    EXPECT_EQ(m["Body"]["Step"], 1);
    // Slow output never comes faster than a message carries: no gaps.
    ASSERT_EQ(m["Body"]["Offset"].get<std::size_t>(), joined.size());
    joined += m["Body"]["Text"].get<std::string>();
  }
  EXPECT_EQ(joined, expected);
  auto row = StepRow(Store(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Log, grouptasks::KeepTail(expected, 65535));
  EXPECT_EQ((*ended)["Body"]["Log"], row->Log);
  // At most 4 a second: all went out between the step's start and end (the last one may follow
  // the one before at once).
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(row->EndedAt - row->StartedAt).count();
  EXPECT_LE(messages, static_cast<std::size_t>(ms / 250 + 2)) << ms << " ms";
  EXPECT_GT(messages, 1u);
}

TEST_F(GroupTasksControl, LiveOutputOfABurstCarriesTheNewestPartAndShowsTheGap) {
  auto tab = OperatorTab();
  ASSERT_TRUE(tab);
  std::string id = Start(*tab, "f_burst");
  ASSERT_TRUE(tab->WaitFor(StepEndedOf(id)));
  std::string expected;
  for (int i = 0; i < 512 * 1024; ++i) expected += "\u00e4";
  expected += "end\n";

  std::size_t end = 0;
  bool gap = false;
  for (const json& m : tab->Seen()) {
    if (!StepOutputOf(id)(m)) continue;
    auto offset = m["Body"]["Offset"].get<std::size_t>();
    std::string text = m["Body"]["Text"];
    EXPECT_LE(text.size(), kMessageCap);
    ASSERT_GE(offset, end);
    gap = gap || offset > end;
    // Cut on character boundaries: the text is exactly that part of the output.
    ASSERT_EQ(text, expected.substr(offset, text.size())) << offset;
    end = offset + text.size();
  }
  EXPECT_TRUE(gap);
  EXPECT_EQ(end, expected.size());
}

TEST_F(GroupTasksControl, TabThatOpensDuringARunCatchesUpWithCommand30) {
  auto tab = OperatorTab();
  ASSERT_TRUE(tab);
  std::string id = Start(*tab, "d_print");
  ASSERT_TRUE(tab->WaitFor(StepOutputOf(id)));
  const json ask = {{"category", kCategory}, {"groupTaskId", id}};

  // Without the view permission: command 25.
  auto stranger = Tab::Open(Port(), TokenWith(Store(), {}), "/users");
  ASSERT_TRUE(stranger);
  stranger->Command(30, ask);
  EXPECT_TRUE(stranger->WaitFor([](const json& m) { return m["Cmd"] == 25; }, 10s));

  // A tab on another topic gets the output so far, and only it.
  auto late = Tab::Open(Port(), TokenWith(Store(), {Perm("view")}), "/users");
  ASSERT_TRUE(late);
  late->Command(30, ask);
  auto caughtUp = late->WaitFor(StepOutputOf(id), 10s);
  ASSERT_TRUE(caughtUp);
  EXPECT_EQ((*caughtUp)["Body"]["Offset"], 0);
  std::string text = (*caughtUp)["Body"]["Text"];
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text, ExpectedPrintOutput().substr(0, text.size()));

  ASSERT_TRUE(tab->WaitFor(StepEndedOf(id), 60s));
  ASSERT_TRUE(late->Barrier());
  std::size_t toLate = 0, fromStartToTab = 0;
  for (const json& m : late->Seen()) toLate += StepOutputOf(id)(m) ? 1 : 0;
  for (const json& m : tab->Seen()) fromStartToTab += StepOutputOf(id)(m) && m["Body"]["Offset"] == 0 ? 1 : 0;
  EXPECT_EQ(toLate, 1u);
  EXPECT_EQ(fromStartToTab, 1u);

  // After the run there is nothing to catch up with.
  late->Command(30, ask);
  ASSERT_TRUE(late->Barrier());
  toLate = 0;
  for (const json& m : late->Seen()) toLate += StepOutputOf(id)(m) ? 1 : 0;
  EXPECT_EQ(toLate, 1u);
}

// A server of its own per test: the tests stop it.
class GroupTasksStop : public test_support::SuiteServer, protected ControlHelpers {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    StartServer({.environment = {{"CONTROL_HOLD", "gate"}}, .prepare = CopyControlGroups});
    SuiteServer::SetUp();
  }
  void TearDown() override { StopServer(); }

};

TEST_F(GroupTasksStop, SigtermEndsTheRunningStepWritesItsStateClosesTabsAndExitsZero) {
  const std::string token = TokenWith(Store(), Operator());
  auto tab = Tab::Open(Port(), token, kTopic);
  ASSERT_TRUE(tab);
  int script = 0;
  std::string id = StartLongStep(*tab, script);
  ASSERT_GT(script, 0);
  // Opened before the stop and kept alive through it.
  auto open = test_support::HttpClient::Connect("127.0.0.1", Port(), 5s);
  ASSERT_TRUE(open) << open.error().message;
  auto before = open->Request("GET", "/v1/nothing");
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->status, 404);

  Server().Signal(SIGTERM);
  // c_long holds its end until stop_gate exists (CONTROL_HOLD=gate): the step is being ended.
  ASSERT_TRUE(Server().WaitForStderr("Stopping 1 running steps")) << Stderr();
  auto fresh = test_support::HttpClient::Connect("127.0.0.1", Port(), 5s);
  if (fresh) {
    auto answer = fresh->Request("GET", "/v1/nothing");
    EXPECT_FALSE(answer) << "a connection made during the stop was answered " << answer->status;
  }
  // The open connection is served on, but it cannot become a new tab.
  auto during = open->Request("GET", "/v1/nothing");
  ASSERT_TRUE(during) << during.error().message;
  EXPECT_EQ(during->status, 404);
  auto upgrade = open->Request("GET", "/ws?auth=" + token,
                               {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"}});
  ASSERT_TRUE(upgrade) << upgrade.error().message;
  EXPECT_EQ(upgrade->status, 503);
  EXPECT_TRUE(Alive(script));
  std::ofstream(Server().Path("groupTasks/runningTasks/" + id + "/stop_gate")).put('\n');

  auto ended = tab->WaitFor(StepEndedOf(id));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["Body"]["Status"], 4);
  EXPECT_EQ(LastLine((*ended)["Body"]["Log"]), "Canceled by server stop");
  EXPECT_TRUE(tab->WaitFor(GroupTaskAt(id, 4)));
  EXPECT_EQ(tab->WaitForClose(), 1001);
  EXPECT_EQ(Server().WaitForExit(30s), 0) << Stderr();
  EXPECT_FALSE(grouptasks::ProcessGroupAlive(script));

  auto row = StepRow(Store(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 4);
  EXPECT_EQ(LastLine(row->Log), "Canceled by server stop");
  EXPECT_EQ(Store().First<store::GroupTasks>("id = ?", {id})->Status, 4);
}

TEST_F(GroupTasksStop, RowsOfAKilledServerAreFailedAtTheNextStartAndARetryRuns) {
  auto tab = Tab::Open(Port(), TokenWith(Store(), Operator()), kTopic);
  ASSERT_TRUE(tab);
  int script = 0;
  std::string id = StartLongStep(*tab, script);
  ASSERT_GT(script, 0);
  const std::string folder = Server().Path("groupTasks/runningTasks/" + id);
  ASSERT_TRUE(fs::exists(folder));

  Server().Kill();
  // The orphan runs on; no later process can know it. End it as an operator would.
  EXPECT_TRUE(Alive(script));
  ::kill(-script, SIGKILL);
  ASSERT_TRUE(PollFor([&] { return !grouptasks::ProcessGroupAlive(script); }));
  ASSERT_EQ(StepRow(Store(), id)->Status, 2);

  ASSERT_TRUE(Server().StartAndWaitForPort(port_, {{"CONTROL_HOLD", "0"}})) << Stderr();
  auto row = StepRow(Store(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 4);
  EXPECT_EQ(LastLine(row->Log), "Interrupted: the server stopped while this step ran") << row->Log;
  EXPECT_EQ(Store().First<store::GroupTasks>("id = ?", {id})->Status, 4);
  EXPECT_FALSE(fs::exists(folder));

  auto again = Tab::Open(Port(), TokenWith(Store(), Operator()), kTopic);
  ASSERT_TRUE(again);
  again->Command(2, {{"groupTaskId", id}, {"category", kCategory}, {"groupId", "c_long"}, {"step", 1},
                     {"taskStepId", row->Id}});
  ASSERT_TRUE(again->WaitFor(GroupTaskAt(id, 1)));
  EXPECT_EQ(StepRow(Store(), id)->Log, "quick\n");
}

TEST_F(GroupTasksStop, SecondSignalEndsTheServerAtOnce) {
  auto tab = Tab::Open(Port(), TokenWith(Store(), Operator()), kTopic);
  ASSERT_TRUE(tab);
  // a_hang ignores SIGTERM, so the orderly stop would wait out the grace before SIGKILL.
  std::string id = Start(*tab, "a_hang");
  auto running = tab->WaitFor(OutputWith(id, "script "));
  ASSERT_TRUE(running);
  int script = PidAfter((*running)["Body"]["Text"], "script");
  ASSERT_GT(script, 0);

  Server().Signal(SIGTERM);
  ASSERT_TRUE(Server().WaitForStderr("server is stopping"));
  Server().Signal(SIGINT);
  EXPECT_EQ(Server().WaitForExit(3s), 128 + SIGINT);
  // It did not wait for the group; end what is left as an operator would.
  ::kill(-script, SIGKILL);
  EXPECT_TRUE(PollFor([&] { return !grouptasks::ProcessGroupAlive(script); }));
}

}  // namespace
