// Group tasks through the real binary: the hub commands and routes as main wires them, real
// python3 children, the published files served by the static mount, and pip3 requests.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "util/token.hpp"

namespace account_tests {
namespace {

namespace fs = std::filesystem;

// The group task a message is about; empty for messages of other kinds.
std::string GroupTaskIdOf(const json& m) {
  const json& b = m["Body"];
  // A body that is no object, such as the plain string echoed by command 43, counts as no group
  // task, so the key lookups below only ever run on objects.
  if (!b.is_object()) return "";
  // Maps a missing key, which value() turns into null, and a value of another type to the empty id
  // instead of letting get throw.
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  // The id sits under a different key per command: nested in GroupTask for 3, GroupTasksId for 4
  // and 5, Id for 6, and two spellings that differ only in case for 16 and 17. Until can filter a
  // run only if a new command gets its case here.
  switch (m["Cmd"].get<int>()) {
    case 3: return b.contains("GroupTask") ? text(b["GroupTask"].value("Id", json())) : "";
    case 4:
    case 5: return text(b.value("GroupTasksId", json()));
    case 6: return text(b.value("Id", json()));
    case 16: return text(b.value("groupTaskId", json()));
    case 17: return text(b.value("GroupTaskId", json()));
    default: return "";
  }
}

// One tab on a category topic that sees every message in arrival order.
class TopicTab {
 public:
  // Connects, subscribes with command 23 and returns once the hub has answered a later command, so
  // nothing started by the caller afterwards can be missed. A failed connection gives null, which
  // is why the tests assert on the tab before using it.
  static std::unique_ptr<TopicTab> Open(int port, const std::string& token, const std::string& topic) {
    auto ws = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port), "/ws?auth=" + token);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    auto tab = std::unique_ptr<TopicTab>(new TopicTab(std::move(*ws)));
    tab->Command(23, {{"topic", topic}});
    // The hub answers this only after it took the subscription.
    std::string barrier = "barrier-" + util::NewUuidV4();
    // The fresh UUID keeps the barrier of another tab on the same topic from being taken for this
    // one.
    tab->Command(25, {{"notificationId", barrier}});
    EXPECT_TRUE(tab->WaitFor([&](const json& m) { return m["Cmd"] == 43 && m["Body"] == barrier; }));
    return tab;
  }

  // A failed send is recorded as a test failure but does not stop the test; the wait that follows
  // then runs into its timeout.
  void Command(int cmd, const json& body) {
    auto st = ws_.SendText(json{{"Cmd", cmd}, {"Body", body}}.dump());
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
  }

  // The first message matching `match`; messages passed over stay for Until.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds timeout = 10s) {
    // Messages read earlier are searched first, oldest first, because one that has already been
    // taken off the socket will not arrive again.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (match(*it)) {
        // The copy has to be made before erase, which invalidates the iterator and destroys the
        // element.
        json found = *it;
        pending_.erase(it);
        return found;
      }
    }
    // The deadline is fixed once, so a stream of unrelated messages cannot prolong the wait.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (auto m = Read(until)) {
      if (match(*m)) return m;
      // Whatever is in pending_ was read before this message, so appending keeps the list in
      // arrival order for Until.
      pending_.push_back(std::move(*m));
    }
    return std::nullopt;
  }

  // Looks only at messages already taken off the socket and passed over; it does not read new
  // ones.
  std::size_t PendingFor(const std::string& id) const {
    return static_cast<std::size_t>(
        std::count_if(pending_.begin(), pending_.end(), [&](const json& m) { return GroupTaskIdOf(m) == id; }));
  }

  // The messages about group task `id`, in order, up to and including the first for which
  // `done` holds; empty result and a test failure when it never comes.
  std::vector<json> Until(const std::string& id, const std::function<bool(const json&)>& done,
                          std::chrono::milliseconds timeout = 20s) {
    std::vector<json> seen;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::optional<json> m;
      // Stored messages are used up before the socket is read, which keeps the order of arrival.
      // The deadline bounds only the socket reads, so stored messages are still examined after it
      // has passed.
      if (!pending_.empty()) {
        m = std::move(pending_.front());
        pending_.erase(pending_.begin());
      } else {
        m = Read(until);
      }
      if (!m) break;
      // Messages about other tasks, or about none, are dropped here for good, unlike in WaitFor. A
      // test that still needs such a message must fetch it with WaitFor before calling Until.
      if (GroupTaskIdOf(*m) != id) continue;
      seen.push_back(*m);
      if (done(*m)) return seen;
    }
    ADD_FAILURE() << "run of " << id << " did not reach the expected state; seen " << json(seen).dump();
    return {};
  }

 private:
  explicit TopicTab(test_support::WsClient ws) : ws_(std::move(ws)) {}

  // Returns the next text frame that holds a JSON object with a Cmd, skipping everything else. No
  // value means that the deadline passed or that Receive gave no frame.
  std::optional<json> Read(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The cast to milliseconds truncates, so with 0.4 ms left it yields 0; the lower bound of 1
      // ms keeps the timeout positive.
      auto frame = ws_.Receive(std::max(left, 1ms));
      if (!frame) return std::nullopt;
      // Opcode 1 is a WebSocket text frame; other frames carry no hub message.
      if (frame->opcode != 1) continue;
      // With exceptions turned off a malformed payload becomes a discarded value, which fails
      // is_object and is skipped.
      json m = json::parse(frame->payload, nullptr, false);
      if (m.is_object() && m.contains("Cmd")) return m;
    }
    return std::nullopt;
  }

  test_support::WsClient ws_;
  // Messages read but not yet consumed, in arrival order. WaitFor adds to it and takes single
  // entries out, while Until empties it from the front.
  std::vector<json> pending_;
};

// Key order aside: the hub re-encodes bodies it echoes.
nlohmann::json Plain(const json& j) { return nlohmann::json::parse(j.dump()); }

// Reduces a run to its command numbers, so one comparison checks both the order and that nothing
// extra was sent.
std::vector<int> Cmds(const std::vector<json>& messages) {
  std::vector<int> out;
  for (const auto& m : messages) out.push_back(m["Cmd"].get<int>());
  return out;
}

// Builds a predicate for Until: the group task itself, not one of its steps, has reached `status`.
// The status is captured by value because the predicate outlives this call, and the Cmd test comes
// first so that Body is only indexed for command 6.
auto GroupTaskAt(int status) {
  return [status](const json& m) { return m["Cmd"] == 6 && m["Body"]["Status"] == status; };
}

// One server and one store serve all tests of the suite, so rows of earlier tests remain. The
// tests therefore find their own run by its id, remember id or description, and compute page
// counts from the store instead of assuming them.
class E2eGroupTasks : public AccountServer {
 protected:
  static constexpr const char* kTopic = "/group-tasks/runner";

  static void SetUpTestSuite() {
    StartServer([](test_support::ServerProcess& server) {
      // As some parents leave it: the server must still see its steps' exits (every run below).
      server.startWithChildSignalsIgnored = true;
      fs::path groups = server.Path("groupTasks/groups");
      fs::create_directories(groups);
      // The paging test expects exactly these four groups in the category, so a group added here
      // changes the count there.
      for (const char* group : {"a_two_steps", "e_files", "f_inputs", "h_no_tasks"}) {
        fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "runner" / group, groups / group, fs::copy_options::recursive);
      }
    });
  }

  static std::unique_ptr<TopicTab> OpenTopic(const std::string& token) { return TopicTab::Open(port_, token, kTopic); }

  // Starts `group` with command 1 and returns the new id from command 3.
  static std::string StartOverHub(TopicTab& tab, const std::string& group, int steps) {
    // The hub returns this value in command 3, which ties the answer to this very start on a topic
    // that others may use too.
    std::string remember = util::NewUuidV4();
    tab.Command(1, {{"category", "runner"},
                    {"id", group},
                    {"globalInputs", json::array()},
                    {"groupName", group},
                    {"description", "e2e"},
                    {"numberOfSteps", steps},
                    {"rememberId", remember}});
    auto started = tab.WaitFor([&](const json& m) {
      return m["Cmd"] == 3 && m["Body"]["GroupTask"]["RememberId"] == remember;
    });
    EXPECT_TRUE(started);
    if (!started) return "";
    std::string id = (*started)["Body"]["GroupTask"]["Id"];
    // Command 3 comes first, and counts the new row in its page count.
    EXPECT_EQ(tab.PendingFor(id), 0u);
    // Pages hold five rows and the count is rounded up: 5 rows give (5 + 4) / 5 = 1 page, 6 rows
    // give 2. If the count fails, -1 stands in for it and the comparison fails.
    auto count = Store().Count<store::GroupTasks>("category = ?", {std::string("runner")});
    EXPECT_EQ((*started)["Body"]["TotalPages"], count ? (*count + 4) / 5 : -1);
    return id;
  }

  // The folder goes right after the last command 6 is sent.
  static bool WorkingFolderGone(const std::string& id) {
    // Polling is needed because the tab can receive that message before the folder has been
    // deleted.
    return PollFor([&] { return !fs::exists(Server().Path("groupTasks/runningTasks/" + id)); });
  }

  // Rows come sorted by step, so index 0 is step 1. A failed query is reported and gives an empty
  // list, so callers check the size before indexing.
  static std::vector<store::GroupTaskSteps> Steps(const std::string& id) {
    auto rows = Store().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {id}, {}, "step"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::GroupTaskSteps>{};
  }
  // A missing row is reported and replaced by a default one, so the caller's later checks still
  // run without dereferencing nothing.
  static store::GroupTasks Row(const std::string& id) {
    auto row = Store().First<store::GroupTasks>("id = ?", {id});
    EXPECT_TRUE(row) << id;
    return row ? *row : store::GroupTasks{};
  }
};

TEST_F(E2eGroupTasks, TwoStepRunSendsItsMessagesInOrderPublishesAndCleansUp) {
  SignedIn admin = SignInAdmin();
  auto tab = OpenTopic(admin.token);
  ASSERT_TRUE(tab);
  std::string id = StartOverHub(*tab, "e_files", 2);
  ASSERT_FALSE(id.empty());

  auto run = tab->Until(id, GroupTaskAt(1));
  // Each step sends the same four messages: 4 for the new step, 6, 5 with the step's result, and 6
  // again. Until stops at the first command 6 with status 1, so the three earlier ones must have
  // carried another status.
  EXPECT_EQ(Cmds(run), (std::vector<int>{4, 6, 5, 6, 4, 6, 5, 6}));
  ASSERT_EQ(run.size(), 8u);
  EXPECT_EQ(run[2]["Body"]["Status"], 1);
  // After the first step the task already points to step 2, before command 4 announces that step.
  EXPECT_EQ(run[3]["Body"]["CurrentTasksStep"], 2);
  EXPECT_EQ(run[4]["Body"]["Step"], 2);
  // The zero time stands for a task that has not ended, so the last message must carry a real end
  // time.
  EXPECT_NE(run[7]["Body"]["EndedAt"], "0001-01-01T00:00:00Z");

  store::GroupTasks row = Row(id);
  EXPECT_EQ(row.Status, 1);
  EXPECT_EQ(row.CurrentTasksStep, 2);
  EXPECT_EQ(row.CreatorUserId, admin.user.Id);
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Status, 1);
  EXPECT_EQ(steps[1].Status, 1);
  // The second step does not find the first step's file in its own working directory, yet the next
  // check shows that it can read that file's content.
  EXPECT_NE(steps[1].Log.find("cwd has out.txt: False"), std::string::npos) << steps[1].Log;
  EXPECT_NE(steps[1].Log.find("old: hello out"), std::string::npos) << steps[1].Log;
  EXPECT_TRUE(WorkingFolderGone(id));

  // The step's files, as announced in command 5, are served by the public mount.
  json files = json::parse(run[2]["Body"]["Files"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(files.is_array()) << run[2]["Body"].dump();
  // The list sent to the tab and the one stored with the step must agree, since either may be used
  // to build the download links.
  EXPECT_EQ(files, json::parse(steps[0].Files));
  // Published files get new names, so the original name is mapped to the one to ask the server
  // for.
  std::map<std::string, std::string> published;
  for (const auto& f : files) published[f["OriginalFileName"]] = f["SystemFileName"];
  ASSERT_EQ(published.size(), 3u) << files.dump();
  ASSERT_TRUE(published.count("out.txt"));
  EXPECT_TRUE(published["out.txt"].ends_with(".txt"));
  // A published name keeps the extension of the original; without one only the 36 characters
  // remain, the length of a UUID in text form.
  EXPECT_EQ(published["noext"].size(), 36u);
  // No session is sent along: the path made of the task id and the published name is enough.
  auto served = Call("GET", "/grouptasks/" + id + "/" + published["out.txt"]);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "hello out");
  EXPECT_EQ(Call("GET", "/grouptasks/" + id + "/" + published["inner.txt"]).body, "inner");
}

// Leads one task through its stops: waiting for input (5), paused after the step (6), undone (7),
// waiting and paused again, and finally done (1). Each Until consumes the messages up to its
// state, so the order of these blocks matters.
TEST_F(E2eGroupTasks, InputsLocksContinueAndStepActions) {
  SignedIn admin = SignInAdmin();
  auto tab = OpenTopic(admin.token);
  ASSERT_TRUE(tab);
  std::string id = StartOverHub(*tab, "f_inputs", 2);
  ASSERT_FALSE(id.empty());

  // The first step asks for input before anything runs.
  auto stop = tab->Until(id, [](const json& m) { return m["Cmd"] == 5 && m["Body"]["Status"] == 5; });
  // The third message moves the task to status 5 and the fourth does the same for the step; no
  // result of a run appears in between.
  EXPECT_EQ(Cmds(stop), (std::vector<int>{4, 6, 6, 5}));
  ASSERT_FALSE(stop.empty());
  EXPECT_EQ(stop[2]["Body"]["Status"], 5);
  const std::string stepId = stop[0]["Body"]["Id"];

  // Typing: echoed to the topic, visible as lock and inputs, released after 3 to 4 s.
  json typing = {{"lockedByUserId", admin.user.Id}, {"groupTaskId", id}, {"step", 1}, {"rememberId", "tab-1"},
                 {"category", "runner"},           {"parameterName", "name"}, {"value", "Al"}};
  // Taken before sending, so the measured time covers the whole life of the lock. The bounds of
  // 2900 and 4500 ms below leave some room around the 3 to 4 s.
  auto typedAt = std::chrono::steady_clock::now();
  tab->Command(5, typing);
  auto echoed = tab->Until(id, [](const json& m) { return m["Cmd"] == 16; });
  // Until collects everything about the task, so a size of 1 also shows that typing triggers no
  // other message before the echo.
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(Plain(echoed[0]["Body"]), Plain(typing));
  const std::string stepsPath = "/v1/grouptasks/runner/steps/" + id;
  json shown = CallJson("GET", stepsPath, Auth(admin.token));
  ASSERT_EQ(shown["GroupTaskSteps"].size(), 1u);
  EXPECT_EQ(shown["GroupTask"]["Status"], 5);
  EXPECT_EQ(shown["GroupTaskSteps"][0]["LockedByUserId"], admin.user.Id);
  // Typed values are stored as a list of name and value pairs, whereas continuing the step
  // replaces them with one object, as checked further down.
  EXPECT_EQ(json::parse(shown["GroupTaskSteps"][0]["Inputs"].get<std::string>()),
            json::parse(R"([{"parameterName":"name","value":"Al"}])"));

  auto released = tab->Until(id, [](const json& m) { return m["Cmd"] == 17; }, 6s);
  auto after = std::chrono::steady_clock::now() - typedAt;
  ASSERT_EQ(released.size(), 1u);
  // Comparing the dumped text also fixes the order of the keys, which comparing through Plain
  // would ignore.
  EXPECT_EQ(released[0]["Body"].dump(), (json{{"GroupTaskId", id}, {"Step", 1}, {"RememberId", "tab-1"}}).dump());
  EXPECT_GE(after, 2900ms);
  EXPECT_LE(after, 4500ms);
  EXPECT_EQ(CallJson("GET", stepsPath, Auth(admin.token))["GroupTaskSteps"][0]["LockedByUserId"], "");

  // Continue and the step actions address the step with the same fields, so both requests are
  // built from copies of this object.
  json target = {{"groupTaskId", id}, {"category", "runner"}, {"groupId", "f_inputs"}, {"step", 1},
                 {"taskStepId", stepId}};
  // Gives the log of the first command 5 with `status`. The fallback text equals no expected log,
  // so a missing message fails the comparison.
  auto stepLogAt = [](const std::vector<json>& run, int status) {
    for (const auto& m : run) {
      if (m["Cmd"] == 5 && m["Body"]["Status"] == status) return m["Body"]["Log"].get<std::string>();
    }
    return std::string("<none>");
  };

  // Continue: the inputs reach the script as one JSON argument; the task pauses.
  json cont = target;
  cont["taskInputs"] = {{"name", "Alice"}};
  tab->Command(3, cont);
  auto paused = tab->Until(id, GroupTaskAt(6));
  EXPECT_EQ(Cmds(paused), (std::vector<int>{5, 6, 5, 5, 6}));
  // One of the three commands 5 must report the step with status 1 and the script's output,
  // although the task itself stops at 6.
  EXPECT_EQ(stepLogAt(paused, 1), "name=Alice\ndo\n");
  EXPECT_EQ(Steps(id)[0].Inputs, R"({"name":"Alice"})");

  // Undo runs the stored inputs with "--undo" and ends at 7 with inputs and files cleared.
  json action = target;
  // The number picks the action: in this test 1 is undo, 2 is repeat and 0 is resume.
  action["action"] = 1;
  tab->Command(18, action);
  auto undone = tab->Until(id, GroupTaskAt(7));
  EXPECT_EQ(stepLogAt(undone, 1), "name=Alice\nundo\n");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Status, 7);
  // Cleared inputs are stored as a single space, not as an empty string.
  EXPECT_EQ(steps[0].Inputs, " ");

  // Repeat passes no inputs, so the step waits for them again; continuing pauses once more.
  action["action"] = 2;
  tab->Command(18, action);
  // The result is not needed, as Until itself reports a state that never comes. The call also uses
  // up the messages of the repeat, so the next wait cannot match an older state.
  tab->Until(id, GroupTaskAt(5));
  cont["taskInputs"] = {{"name", "Bob"}};
  tab->Command(3, cont);
  EXPECT_EQ(stepLogAt(tab->Until(id, GroupTaskAt(6)), 1), "name=Bob\ndo\n");

  // Resume counts the step as done and runs step 2 as a new row to the end.
  action["action"] = 0;
  tab->Command(18, action);
  auto finished = tab->Until(id, GroupTaskAt(1));
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished[0]["Cmd"], 5);
  EXPECT_EQ(finished[0]["Body"]["Status"], 1);
  steps = Steps(id);
  // Undo and repeat reused the row of step 1; only resuming adds a second one.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Status, 1);
  EXPECT_EQ(steps[1].Status, 1);
  EXPECT_EQ(steps[1].Log, "after\n");
  EXPECT_EQ(Row(id).Status, 1);
  EXPECT_TRUE(WorkingFolderGone(id));
  EXPECT_TRUE(WaitForAudit("User " + admin.user.Id + " has executed action undo on step " + stepId +
                           " of groupTaskId " + id));
  EXPECT_TRUE(WaitForAudit("Step " + stepId + " of groupTaskId " + id + " was continued by user " + admin.user.Id));
}

TEST_F(E2eGroupTasks, HttpStartWithAnApiKeyAndItsRefusals) {
  SignedIn admin = SignInAdmin();
  auto tab = OpenTopic(admin.token);
  ASSERT_TRUE(tab);
  auto keyFor = [](const std::string& userId) {
    store::UserApiKey key;
    key.Id = util::NewUuidV4();
    const std::string token = *util::GenerateSession();
    key.Token = util::Sha256Hex(token);  // keys are stored by digest
    key.UserId = userId;
    key.Name = "e2e";
    EXPECT_TRUE(Store().Insert(key));
    return Headers{{"X-Api-Key", token}, {"Content-Type", "application/json"}};
  };
  const Headers adminKey = keyFor(admin.user.Id);
  auto start = [&](const Headers& headers, const json& body) {
    return Call("POST", "/v1/grouptasks/start", headers, body.dump());
  };

  std::string description = "http " + util::NewUuidV4();
  auto ok = start(adminKey, {{"category", "runner"},
                             {"groupId", "a_two_steps"},
                             {"description", description},
                             {"globalInputs", {{{"host", "h1"}}}}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  auto started = tab->WaitFor([&](const json& m) {
    return m["Cmd"] == 3 && m["Body"]["GroupTask"]["Description"] == description;
  });
  ASSERT_TRUE(started);
  const std::string id = (*started)["Body"]["GroupTask"]["Id"];
  EXPECT_EQ((*started)["Body"]["GroupTask"]["RememberId"], "");
  EXPECT_EQ((*started)["Body"]["GroupTask"]["GroupName"], "Two steps");
  EXPECT_EQ(tab->Until(id, GroupTaskAt(1)).size(), 8u);
  EXPECT_EQ(json::parse(Row(id).GlobalInputs), json::parse(R"([{"parameterName":"host","value":"h1"}])"));

  // A category the caller may start in but that has no groups, and a group the category lacks.
  std::string ghostRole = MakeRole({"user_profile.api_keys", "group_tasks.overview.ghost.new_task"});
  const Headers ghostKey = keyFor(MakeUserWithRole(ghostRole).Id);
  struct Padded {
    const Headers* headers;
    json body;
    std::string err;
  };
  for (const auto& c : {Padded{&ghostKey, {{"category", "ghost"}, {"groupId", "a_two_steps"}, {"description", "d"},
                                           {"globalInputs", json::array()}}, "Category not found"},
                        Padded{&adminKey, {{"category", "runner"}, {"groupId", "nope"}, {"description", "d"},
                                           {"globalInputs", json::array()}}, "GroupId not found"}}) {
    auto r = start(*c.headers, c.body);
    EXPECT_EQ(r.status, 400) << c.err;
    EXPECT_EQ(r.body, "callback({\"err\":\"" + c.err + "\"});");
    EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }

  struct Refused {
    std::string body;
    int status;
  };
  for (const auto& c : std::vector<Refused>{
           {R"({"category":"runner","groupId":"a_two_steps","description":"d","globalInputs":[{"host":""}]})", 422},
           {R"({"category":"runner","groupId":"h_no_tasks","description":"d","globalInputs":[]})", 422},
           {R"({"category":"runner","groupId":"a_two_steps","description":"d","globalInputs":[{"host":1}]})", 400},
           {"{not json", 400}}) {
    auto r = Call("POST", "/v1/grouptasks/start", adminKey, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 422) {
      EXPECT_EQ(r.body, "Unprocessable Entity");
    }
  }
}

TEST_F(E2eGroupTasks, GroupTasksListIsPagedByFiveNewestFirst) {
  SignedIn admin = SignInAdmin();
  // Six rows are one more than a page holds, so the first page is full and a second exists even
  // when this test runs alone.
  for (int i = 0; i < 6; ++i) {
    store::GroupTasks t;
    t.Id = util::NewUuidV4();
    t.Category = "runner";
    t.GroupId = "a_two_steps";
    t.Status = 1;
    t.GlobalInputs = "null";
    // The start times are distinct and lie about an hour back, one second apart.
    t.StartedAt = util::Now() - std::chrono::hours(1) + std::chrono::seconds(i);
    ASSERT_TRUE(Store().Insert(t));
  }
  auto count = Store().Count<store::GroupTasks>("category = ?", {std::string("runner")});
  ASSERT_TRUE(count);
  const std::int64_t pages = (*count + 4) / 5;
  json first = CallJson("GET", "/v1/grouptasks/runner?page=1", Auth(admin.token));
  EXPECT_EQ(first["TotalPages"], pages);
  EXPECT_EQ(first["GroupTasks"].size(), 5u);
  EXPECT_EQ(first["CategoryGroup"]["category"], "runner");
  EXPECT_EQ(first["CategoryGroup"]["groups"].size(), 4u);
  json last = CallJson("GET", "/v1/grouptasks/runner?page=" + std::to_string(pages), Auth(admin.token));
  // The last page holds the remainder: with 8 rows there are 2 pages and 8 - 5 * 1 = 3 rows on the
  // second.
  EXPECT_EQ(static_cast<std::int64_t>(last["GroupTasks"].size()), *count - 5 * (pages - 1));
  // A page past the end is an empty list, not an error, while a page that is no number is refused
  // with 400.
  EXPECT_EQ(CallJson("GET", "/v1/grouptasks/runner?page=99", Auth(admin.token))["GroupTasks"], json::array());
  EXPECT_EQ(Call("GET", "/v1/grouptasks/runner?page=x", Auth(admin.token)).status, 400);
  // This user has a valid session but not the admin's rights, and still gets 401.
  EXPECT_EQ(Call("GET", "/v1/grouptasks/runner?page=1", Auth(SignInNewUser().token)).status, 401);
}

TEST_F(E2eGroupTasks, InstallWithoutRequirementsFileSends33Then34) {
  SignedIn admin = SignInAdmin();
  auto tab = OpenTopic(admin.token);
  ASSERT_TRUE(tab);
  tab->Command(21, {{"category", "runner"}, {"groupId", "e_files"}});
  auto first = tab->WaitFor([](const json& m) { return m["Cmd"] == 33 || m["Cmd"] == 34; });
  auto second = tab->WaitFor([](const json& m) { return m["Cmd"] == 33 || m["Cmd"] == 34; });
  ASSERT_TRUE(first && second);
  const json body = {{"Category", "runner"}, {"GroupId", "e_files"}};
  EXPECT_EQ(first->dump(), (json{{"Cmd", 33}, {"Body", body}}).dump());
  // The failure says why.
  const json failed = {{"Category", "runner"}, {"GroupId", "e_files"}, {"Reason", "requirements.txt not found"}};
  EXPECT_EQ(second->dump(), (json{{"Cmd", 34}, {"Body", failed}}).dump());
  EXPECT_TRUE(WaitForAudit("Installing python packages for groupId e_files of category runner failed. Error: "
                           "requirements.txt not found"));
}

}  // namespace
}  // namespace account_tests
