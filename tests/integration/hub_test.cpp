// The "/ws" endpoint against the real binary: the access check, registration with its session
// checks and presence, the command pipeline (decode, type check, permission, execution) and the
// inline commands "create role" and "subscribe".
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "realtime/commands.hpp"
#include "store/database.hpp"
#include "support/accounts.hpp"
#include "support/suite_server.hpp"
#include "support/tabs.hpp"
#include "support/ws_client.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FlipFirstLetterCase;
using test_support::Headers;
using test_support::PollFor;
using test_support::ReceiveCmd;
using test_support::WsClient;
using test_support::WsFrame;

// How long a test waits to be sure that nothing arrives; the hub answers in milliseconds.
constexpr auto kQuiet = 400ms;

// Every text frame's Cmd that arrives within `window`.
std::vector<int> CmdsWithin(WsClient& ws, std::chrono::milliseconds window = kQuiet) {
  // Reads until a fixed deadline, so arriving frames do not lengthen the window. A timeout or a
  // broken connection ends it early with what was collected so far.
  std::vector<int> cmds;
  auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The cast truncates, so less than a millisecond left becomes 0; at least 1 ms is passed on.
    auto frame = ws.Receive(std::max(left, 1ms));
    if (!frame) break;
    if (frame->opcode != 1) {
      cmds.push_back(-frame->opcode);  // a close or other control frame shows as its negative opcode
      continue;
    }
    // With exceptions off, bad JSON gives a discarded value that is not an object. It is recorded
    // as -1, as is an object without Cmd, so a test that expects silence still sees the frame.
    json j = json::parse(frame->payload, nullptr, false);
    cmds.push_back(j.is_object() ? j.value("Cmd", -1) : -1);
  }
  return cmds;
}

bool Has(const std::vector<int>& cmds, int cmd) { return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end(); }

struct Account {
  store::User user;
  std::string token;  // the session token as a client holds it
};

// Runs the hub tests against one shared server. Accounts and sessions are put straight into the
// store, tabs connect over real sockets, and results are read from frames, the store, the audit
// log and standard error. As state outlives a test, the tests compare counts and log offsets taken
// at their own start.
class Hub : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() { StartServer({.env = {{"DEBUG", "true"}}}); }

  // Checking after each test that the server still runs ties a crash to the test that caused it.
  // There is nothing to check when no server was started.
  void TearDown() override {
    if (server_ == nullptr) return;
    EXPECT_TRUE(server_->Running()) << server_->Stderr();
    // Let the hub unregister this test's tabs before the next test counts frames.
    std::this_thread::sleep_for(300ms);
  }

  static std::string MasterRoleId() {
    auto role = Store().First<store::Role>("master = ?", {true});
    EXPECT_TRUE(role);
    return role ? role->Id : "";
  }

  static std::string MakeRole(const std::vector<std::string>& permissions) {
    return test_support::MakeRole(Store(), permissions);
  }

  // The password hash is a dummy because these tests never log in; they connect with sessions
  // stored directly.
  static store::User MakeUser(const std::string& roleId) {
    return test_support::MakeUser(Store(), roleId, {.passwordHash = "unused"});
  }

  // A session stored as the login stores it: by the digest of its token.
  static std::string MakeSession(const std::string& userId, util::Time expiresAt) {
    // The last use is set an hour back so that a renewal on connecting can be seen in the stored
    // row.
    return test_support::MakeSession(Store(), userId, expiresAt,
                                     {.userAgent = "hub-test", .lastUsed = util::Now() - std::chrono::hours(1)});
  }

  // A day of validity is shorter than the lifetime a renewal grants, so an extended expiry can be
  // told from the original one.
  static Account MakeAccount(const std::string& roleId) {
    Account a{MakeUser(roleId), ""};
    a.token = MakeSession(a.user.Id, util::Now() + std::chrono::hours(24));
    return a;
  }
  static Account Admin() { return MakeAccount(MasterRoleId()); }
  // Makes a new role without permissions on each call. Take a role count or the highest sorting
  // order after calling this, or the extra row spoils the comparison.
  static Account Nobody() { return MakeAccount(MakeRole({})); }

  // Throws because gtest's ASSERT macros work only in functions returning void; the exception ends
  // the test instead of handing back an unusable client.
  static WsClient Open(const std::string& token) {
    auto ws = test_support::ConnectTab(Port(), token);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    if (!ws) throw std::runtime_error("connect failed");
    return std::move(*ws);
  }

  // Opens a tab and waits until the hub has registered it (its own command 2 arrives).
  static WsClient OpenRegistered(const std::string& token) {
    // Reads the tab's own command 2, but counts and presence frames caused by other tabs may still
    // follow. Tests that check for silence therefore drain the tab first.
    WsClient ws = Open(token);
    EXPECT_TRUE(ReceiveCmd(ws, 2)) << "no command 2 after registration";
    return ws;
  }

  // A failed ASSERT in here marks the test as failed but returns only from this helper; the test
  // itself goes on.
  static void Send(WsClient& ws, const json& message) { ASSERT_TRUE(ws.SendText(message.dump())); }

  // Does not wait for any confirmation. A test that needs the subscription in force must drain for
  // a while, sleep or wait for the log line before another tab triggers a message.
  static void Subscribe(WsClient& ws, const std::string& topic) {
    Send(ws, {{"Cmd", 23}, {"Body", {{"topic", topic}}}});
  }

  static std::int64_t RoleCount() {
    auto n = Store().Count<store::Role>("", {});
    return n ? *n : -1;
  }

  // Pass the size of standard error from before the action as offset; otherwise the same line from
  // an earlier step or test would match.
  static bool StderrHasAfter(std::size_t offset, const std::string& text) {
    return PollFor([&] { return server_->Stderr().find(text, offset) != std::string::npos; });
  }
};

TEST_F(Hub, AccessCheckRefusesWhatIsNotAnUpgradeWithAToken) {
  const std::string token36(36, 'a');
  // Mixed letter case and a list of connection options, as clients may send them; the 401 cases
  // below show that this counts as an upgrade.
  const Headers upgrade = {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}};
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    Headers headers;
    int status;
    std::string body;
  };
  // The upgrade is judged before the token: a plain request gets 426 whether or not it carries
  // one. The lengths 35 and 37 enclose the accepted 36. "%zz" plus 33 letters is again 36 raw
  // bytes, so that case must fail on its escape and not on its length.
  const std::vector<Case> cases = {
      {"plain GET", "GET", "/ws?auth=" + token36, {}, 426, "Upgrade Required"},
      {"plain POST", "POST", "/ws", {}, 426, "Upgrade Required"},
      {"Upgrade header only", "GET", "/ws?auth=" + token36, {{"Upgrade", "websocket"}}, 426, "Upgrade Required"},
      {"Connection header only", "GET", "/ws?auth=" + token36, {{"Connection", "upgrade"}}, 426, "Upgrade Required"},
      {"other upgrade protocol", "GET", "/ws?auth=" + token36, {{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, 426,
       "Upgrade Required"},
      {"no auth", "GET", "/ws", upgrade, 401, "Unauthorized"},
      {"35 bytes", "GET", "/ws?auth=" + std::string(35, 'a'), upgrade, 401, "Unauthorized"},
      {"37 bytes", "GET", "/ws?auth=" + std::string(37, 'a'), upgrade, 401, "Unauthorized"},
      {"bad escape", "GET", "/ws?auth=%zz" + std::string(33, 'a'), upgrade, 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The handshake succeeds for all of these tokens because it looks only at their form. The session
// is checked afterwards, and the refusal arrives as a close frame.
TEST_F(Hub, ConnectionWithoutValidSessionIsClosedWith4001) {
  Account admin = Admin();
  Account expired{MakeUser(MasterRoleId()), ""};
  expired.token = MakeSession(expired.user.Id, util::Now() - std::chrono::minutes(1));
  Account orphan = Admin();
  ASSERT_TRUE(Store().Delete<store::User>("id = ?", {orphan.user.Id}));

  // Watches "/users" with a valid session, so an announcement made for a refused connection would
  // show up here.
  WsClient observer = OpenRegistered(admin.token);
  Subscribe(observer, "/users");
  (void)CmdsWithin(observer, 200ms);
  // Counted after the accounts are set up; the command 7 sent by each refused connection must not
  // raise it.
  const auto roles = RoleCount();

  struct Case {
    const char* name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"unknown session", *util::GenerateSession()},
      {"token with another letter case", FlipFirstLetterCase(admin.token)},
      {"session of a deleted user", orphan.token},
      {"expired session", expired.token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws = Open(c.token);
    auto frame = ws.Receive();
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_TRUE(frame->IsClose());
    // The whole frame: 0x88 is a final close frame, 0x02 its payload length, and 0x0fa1 the code,
    // 15 * 256 + 161 = 4001. No reason text follows.
    EXPECT_EQ(frame->raw, std::string("\x88\x02\x0f\xa1", 4));
    // Commands sent after the close are not executed.
    (void)ws.SendText(R"({"Cmd":7})");
    // Nobody was told about the connection.
    auto seen = CmdsWithin(observer);
    // Neither a new connection count (2) nor a presence change (39) may have gone out.
    EXPECT_FALSE(Has(seen, 2));
    EXPECT_FALSE(Has(seen, 39));
    ws.Close();
    // Leaving still counts as going offline for a connection that named a session.
    (void)CmdsWithin(observer, 200ms);
  }
  EXPECT_EQ(RoleCount(), roles);
  EXPECT_EQ(AuditCount("User " + expired.user.Id + " has come online"), 0u);

  // The expired session is gone; the valid one is untouched.
  EXPECT_FALSE(Store().First<store::UserSession>("id = ?", {util::Sha256Hex(expired.token)}));
  // This session must survive although one of the cases used its token with a changed letter.
  EXPECT_TRUE(Store().First<store::UserSession>("id = ?", {util::Sha256Hex(admin.token)}));
}

// Follows one user through two tabs opening and closing, as seen by another user on "/users".
// Opening and closing a tab are both announced with a 39, whose ConnectionStatus drops to 0 only
// when the last tab is gone.
TEST_F(Hub, PresenceFollowsTwoTabsOfOneUser) {
  Account observerAccount = Admin();
  Account user = Nobody();
  WsClient observer = OpenRegistered(observerAccount.token);
  Subscribe(observer, "/users");
  (void)CmdsWithin(observer, 200ms);

  const util::Time before = util::Now();
  WsClient tab1 = Open(user.token);
  auto count1 = ReceiveCmd(observer, 2);
  ASSERT_TRUE(count1);
  auto online = ReceiveCmd(observer, 39);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->at("Body").at("UserId"), user.user.Id);
  EXPECT_EQ(online->at("Body").at("ConnectionStatus"), 1);
  // Polled, because the audit entry may arrive later than the frame.
  EXPECT_TRUE(PollFor([&] { return AuditCount("User " + user.user.Id + " has come online") == 1; }));

  // The session was renewed: used now, valid for another week.
  auto session = Store().First<store::UserSession>("id = ?", {util::Sha256Hex(user.token)});
  ASSERT_TRUE(session);
  // The session was stored as last used an hour ago and expiring in a day, so both checks fail
  // unless connecting rewrote the row.
  EXPECT_GE(session->LastUsed, before - 1s);
  EXPECT_GE(session->ExpiresAt, before + util::kSessionLifetime - 1min);

  WsClient tab2 = Open(user.token);
  auto count2 = ReceiveCmd(observer, 2);
  ASSERT_TRUE(count2);
  // Command 2 counts connections, not users: a second tab of the same user adds one.
  EXPECT_EQ(count2->at("Body").get<int>(), count1->at("Body").get<int>() + 1);
  ASSERT_TRUE(ReceiveCmd(observer, 39));

  // One tab closes: the user is still connected.
  tab1.Close();
  auto stillOnline = ReceiveCmd(observer, 39);
  ASSERT_TRUE(stillOnline);
  EXPECT_EQ(stillOnline->at("Body").at("ConnectionStatus"), 1);
  // The audit entry is written per closed tab: one now, while the user is still connected, and two
  // after the second tab closes.
  EXPECT_TRUE(PollFor([&] { return AuditCount("User " + user.user.Id + " has gone offline") == 1; }));

  tab2.Close();
  auto offline = ReceiveCmd(observer, 39);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->at("Body").at("ConnectionStatus"), 0);
  auto stored = Store().First<store::User>("id = ?", {user.user.Id});
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->LastOnline, before - 1s);
  // The announced time must be the stored one, compared in the text form that clients receive.
  EXPECT_EQ(offline->at("Body").at("LastOnline"), util::FormatRfc3339(stored->LastOnline));
  EXPECT_TRUE(PollFor([&] { return AuditCount("User " + user.user.Id + " has gone offline") == 2; }));
}

TEST_F(Hub, CreateRoleReachesBothTopicsByPrefix) {
  Account admin = Admin();
  WsClient sender = OpenRegistered(admin.token);
  struct Listener {
    const char* topic;  // empty: never subscribes
    int expected19;     // copies of command 19
    bool roleAdministrator = false;  // the roles topic reaches only those who may open the role list
  };
  // A tab gets the message when its topic starts with the message's topic: "/users/extra" begins
  // with "/users", while "/admin-area" is shorter than "/admin-area/roles" and gets nothing. The
  // second entry has the right topic but lacks the permission.
  const std::vector<Listener> listeners = {
      {"/admin-area/roles", 1, true}, {"/admin-area/roles", 0}, {"/users", 1},  {"/users/extra", 1},
      {"/admin-area", 0},             {"/admin", 0},            {"", 0},
  };
  std::vector<WsClient> tabs;
  for (const auto& l : listeners) {
    Account a = l.roleAdministrator ? MakeAccount(MakeRole({"admin_area.roles.move_role_up_down"})) : Nobody();
    tabs.push_back(OpenRegistered(a.token));
    if (*l.topic != '\0') Subscribe(tabs.back(), l.topic);
  }
  for (auto& t : tabs) (void)CmdsWithin(t, 200ms);

  // Read after the listeners' roles exist. There are two layers to check: the query can fail, and
  // MAX over an empty table is null.
  const auto highest = Store().AggregateInt<store::Role>("MAX(sorting_order)");
  ASSERT_TRUE(highest && highest->has_value());
  const auto before = logManager_->Bodies().size();
  Send(sender, {{"Cmd", 7}});

  // The tabs are read one after another, but frames for the later ones wait in their sockets
  // meanwhile. Comparing the exact number also catches a message delivered twice.
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(listeners[i].topic);
    auto cmds = CmdsWithin(tabs[i]);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 19), listeners[i].expected19);
  }
  // Receive the record itself on a fresh subscriber who may open the role list.
  Account watcherAccount = MakeAccount(MakeRole({"admin_area.roles.create_new_role"}));
  WsClient watcher = OpenRegistered(watcherAccount.token);
  Subscribe(watcher, "/admin-area/roles");
  (void)CmdsWithin(watcher, 200ms);
  Send(sender, {{"Cmd", 7}});
  auto created = ReceiveCmd(watcher, 19);
  ASSERT_TRUE(created);
  const json& role = created->at("Body");
  ASSERT_TRUE(role.at("Id").is_string());
  const std::string roleId = role.at("Id");
  EXPECT_EQ(roleId.size(), 36u);
  const std::string name = role.at("DisplayName");
  EXPECT_EQ(name.rfind("New Role ", 0), 0u);
  // The name is the 9-character prefix plus 36 more characters, 45 in all.
  EXPECT_EQ(name.size(), std::string("New Role ").size() + 36);
  EXPECT_EQ(role.at("Master"), false);
  // With a highest order of 5 the first command 7 gives 6 and this one 7. The watcher's own role,
  // made in between, must not have raised the maximum.
  EXPECT_EQ(role.at("SortingOrder").get<std::int64_t>(), **highest + 2);  // the second new role

  auto stored = Store().First<store::Role>("id = ?", {roleId});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DisplayName, name);
  EXPECT_EQ(stored->SortingOrder, role.at("SortingOrder").get<std::int64_t>());
  EXPECT_TRUE(PollFor([&] { return AuditCount("User " + admin.user.Id + " has created the role " + roleId) == 1; }));
  EXPECT_GT(logManager_->Bodies().size(), before);
}

// Lets the database refuse the insert and checks that a failed creation leaves no row, no message
// and no audit entry.
TEST_F(Hub, RoleThatCannotBeStoredIsNotAnnounced) {
  Account admin = Admin();
  WsClient sender = OpenRegistered(admin.token);
  Account watcherAccount = Nobody();
  WsClient watcher = OpenRegistered(watcherAccount.token);
  Subscribe(watcher, "/admin-area/roles");
  (void)CmdsWithin(watcher, 200ms);
  const auto rolesBefore = Store().Count<store::Role>("", {});
  ASSERT_TRUE(rolesBefore);

  // Created only after the accounts, since their roles are inserted into the same table and would
  // be refused too.
  ASSERT_TRUE(Store().Run("CREATE TRIGGER refuse_role BEFORE INSERT ON roles FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'roles refused'",
                          {}));
  const std::size_t offset = server_->Stderr().size();
  Send(sender, {{"Cmd", 7}});
  // Waiting for the error proves that the insert was tried while the trigger was in place. The
  // result is kept and checked only after the trigger is dropped.
  const bool logged = StderrHasAfter(offset, "Failed to create role, err: ");
  // A trigger left behind would make every later test fail that creates a role.
  ASSERT_TRUE(Store().Run("DROP TRIGGER refuse_role", {}));

  EXPECT_TRUE(logged);
  EXPECT_FALSE(Has(CmdsWithin(watcher), 19));
  EXPECT_EQ(Store().Count<store::Role>("", {}).value_or(-1), *rolesBefore);
  EXPECT_EQ(AuditCount("User " + admin.user.Id + " has created the role"), 0u);
}

// Both tabs share one session, so a subscription kept per user or per session would wrongly reach
// the first tab as well.
TEST_F(Hub, SubscriptionBelongsToTheSendingTabAndIsReplaced) {
  Account admin = Admin();
  Account user = Nobody();
  WsClient first = OpenRegistered(user.token);
  WsClient second = OpenRegistered(user.token);
  (void)CmdsWithin(first, 200ms);
  const std::size_t offset = server_->Stderr().size();
  Subscribe(second, "/users");
  // The log line shows that the hub has handled the subscription before another connection sends
  // its command.
  EXPECT_TRUE(StderrHasAfter(offset, "Received subscribe to topic: map[topic:/users]"));
  WsClient sender = OpenRegistered(admin.token);
  (void)CmdsWithin(first, 200ms);
  (void)CmdsWithin(second, 200ms);

  Send(sender, {{"Cmd", 7}});
  EXPECT_FALSE(Has(CmdsWithin(first), 19));
  EXPECT_TRUE(ReceiveCmd(second, 19));

  // A later subscription replaces the earlier one.
  Subscribe(second, "/consoles");
  // The subscription and the next command travel over different connections, so nothing orders
  // them; the pause lets the subscription be handled first.
  std::this_thread::sleep_for(100ms);
  Send(sender, {{"Cmd", 7}});
  EXPECT_FALSE(Has(CmdsWithin(second), 19));
}

// The refusal goes to the session, not to the user or the sending tab: tab1 gets it although tab2
// sent the command, while another session of the same user gets nothing.
TEST_F(Hub, MissingPermissionSends25ToEveryTabOfTheSession) {
  Account user = Nobody();
  const std::string otherToken = MakeSession(user.user.Id, util::Now() + std::chrono::hours(24));
  WsClient tab1 = OpenRegistered(user.token);
  WsClient tab2 = OpenRegistered(user.token);
  WsClient otherSession = OpenRegistered(otherToken);
  for (auto* t : {&tab1, &tab2, &otherSession}) (void)CmdsWithin(*t, 200ms);
  const auto roles = RoleCount();

  // Commands with and without a Body; the refusal is the same 25 with a null Body for each of
  // them.
  const std::vector<json> refused = {
      {{"Cmd", 7}},
      {{"Cmd", 27}, {"Body", {{"DisplayName", "x"}, {"Address", "http://x"}}}},
      {{"Cmd", 4}, {"Body", {{"category", "Print"}}}},
      {{"Cmd", 22}},
  };
  for (const auto& message : refused) {
    SCOPED_TRACE(message.dump());
    Send(tab2, message);
    for (auto* t : {&tab1, &tab2}) {
      auto answer = ReceiveCmd(*t, 25);
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->at("Body").is_null());
    }
  }
  EXPECT_FALSE(Has(CmdsWithin(otherSession), 25));
  // Command 7 was among the refused ones, so an unchanged count shows that it did not run.
  EXPECT_EQ(RoleCount(), roles);
}

TEST_F(Hub, XyPermissionIsCheckedForTheBodysCategory) {
  Account user = MakeAccount(MakeRole({"group_tasks.overview.print.reload_group_config"}));
  WsClient ws = OpenRegistered(user.token);
  (void)CmdsWithin(ws, 200ms);
  const std::size_t offset = server_->Stderr().size();

  // Granted for "Print" (lower-cased for the check), refused for "Scan": one 25 only, and
  // commands of one connection run in order, so the first was decided before the second.
  Send(ws, {{"Cmd", 4}, {"Body", {{"category", "Print"}}}});
  Send(ws, {{"Cmd", 4}, {"Body", {{"category", "Scan"}}}});
  // Once the second command is logged, the first has already been decided, so the window below
  // only has to catch the answers.
  EXPECT_TRUE(StderrHasAfter(offset, "Received message: {4 map[category:Scan]} 4"));
  auto cmds = CmdsWithin(ws);
  // Two would mean that "Print" was refused as well, none that "Scan" was let through.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 25), 1);
}

TEST_F(Hub, BadFramesChangeNothingAndTheConnectionGoesOn) {
  Account admin = Admin();
  WsClient ws = OpenRegistered(admin.token);
  // Opened before the count below, because Nobody() adds a role of its own.
  WsClient watcher = OpenRegistered(Nobody().token);
  Subscribe(watcher, "/users");
  (void)CmdsWithin(ws, 200ms);
  (void)CmdsWithin(watcher, 200ms);
  const auto roles = RoleCount();
  const std::size_t offset = server_->Stderr().size();

  // Builds 2000 nested objects. The command around them is a well-formed 23, so only the depth can
  // be the cause of the expected parse error.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 2000; ++i) deep += "}";

  struct Case {
    std::string name;
    std::string text;
    std::string logLine;  // expected on standard error; empty: none checked
  };
  // A missing Cmd is read as 0 and a missing Body as an empty one, so {"Cmd":31} is logged as {31
  // map[]}. A negative number stays as it is: -7 must not run as 7.
  std::vector<Case> cases = {
      {"not JSON", "hello", "Failed to unmarshal received msg, err: "},
      {"truncated", R"({"Cmd":7)", "Failed to unmarshal received msg, err: "},
      {"fractional Cmd", R"({"Cmd":1.5,"Body":{}})", "Failed to unmarshal received msg, err: "},
      {"Cmd as text", R"({"Cmd":"7","Body":{}})", "Failed to unmarshal received msg, err: "},
      {"Body as array", R"({"Cmd":7,"Body":[]})", "Failed to unmarshal received msg, err: "},
      {"Body as text", R"({"Cmd":7,"Body":"x"})", "Failed to unmarshal received msg, err: "},
      {"top level array", R"([7])", "Failed to unmarshal received msg, err: "},
      {"deep nesting", R"({"Cmd":23,"Body":{"topic":)" + deep + "}}", "Failed to unmarshal received msg, err: "},
      {"huge body", R"({"Cmd":23,"Body":{"x":")" + std::string(2 * 1024 * 1024, 'x') + R"("}})", ""},
      {"unassigned 17", R"({"Cmd":17,"Body":{}})", "Received unknown message: {17 map[]}"},
      {"missing Cmd", R"({"Body":{}})", "Received unknown message: {0 map[]}"},
      {"31", R"({"Cmd":31})", "Received unknown message: {31 map[]}"},
      {"negative", R"({"Cmd":-7})", "Received unknown message: {-7 map[]}"},
      {"topic of another type", R"({"Cmd":23,"Body":{"topic":5}})", ""},
      {"step out of range", R"({"Cmd":2,"Body":{"groupTaskId":"g","category":"c","groupId":"i","step":300,"taskStepId":"t"}})",
       ""},
  };
  // Every command that reads keys, with an empty Body.
  for (const auto& spec : realtime::ReceivedCommands()) {
    // Picks the commands with at least one mandatory key. One without any would be valid with an
    // empty Body and really run; command 7, for instance, would create a role and upset the count.
    bool required = false;
    for (const auto& key : spec.Keys) required = required || !key.MayBeMissing;
    if (!required) continue;
    cases.push_back({"missing keys of " + std::to_string(spec.Cmd), json{{"Cmd", spec.Cmd}, {"Body", json::object()}}.dump(), ""});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since many share the same log line: measured from the start of the
    // test, the first parse error would satisfy all the later cases.
    const std::size_t before = server_->Stderr().size();
    ASSERT_TRUE(ws.SendText(c.text));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(StderrHasAfter(before, c.logLine)) << server_->Stderr().substr(before);
    }
  }
  // A valid command in a binary frame; the unchanged role count below shows that it is logged but
  // not executed.
  ASSERT_TRUE(ws.SendBinary(R"({"Cmd":7})"));
  EXPECT_TRUE(StderrHasAfter(offset, "websocket message received of type 2"));

  // Nothing came back, nothing changed, and no command ran.
  auto seen = CmdsWithin(ws);
  // Empty also rules out a close frame, which would show as -8.
  EXPECT_TRUE(seen.empty()) << "got " << seen.size() << " frames";
  EXPECT_EQ(RoleCount(), roles);
  EXPECT_EQ(server_->Stderr().find("is not available yet", offset), std::string::npos);
  EXPECT_EQ(server_->Stderr().find("Subscribed client to topic", offset), std::string::npos);

  // The same connection still executes a valid command.
  Send(ws, {{"Cmd", 7}});
  EXPECT_TRUE(ReceiveCmd(watcher, 19));
  // Exactly one more role: the one valid command ran, and nothing sent before it took effect late.
  EXPECT_EQ(RoleCount(), roles + 1);
}

// Sends passwords at the top level of a Body and nested one level deeper, then searches the log
// for the exact values sent.
TEST_F(Hub, PasswordsNeverReachTheLog) {
  Account admin = Admin();
  WsClient ws = OpenRegistered(admin.token);
  const std::size_t offset = server_->Stderr().size();
  Send(ws, {{"Cmd", 12}, {"Body", {{"Username", "newbie"}, {"Password", "c2WwcqO8JIM0SYG="}}}});
  Send(ws, {{"Cmd", 6}, {"Body", {{"changes", {{"oldPassword", "b2rbMWMiH9NtoL=="}, {"newPassword", "bmI6NUZmL6BptB=="}}}}}});
  // Commands of one connection are handled in order, so once the second is logged the first is
  // too, and a single copy of the log covers both.
  EXPECT_TRUE(StderrHasAfter(offset, "Received message: {6 map[changes:map[newPassword:[redacted] oldPassword:[redacted]]]} 6"))
      << server_->Stderr().substr(offset);
  const std::string log = server_->Stderr().substr(offset);
  EXPECT_NE(log.find("Received message: {12 map["), std::string::npos) << log;
  EXPECT_EQ(log.find("c2WwcqO8JIM0SYG="), std::string::npos);
  EXPECT_EQ(log.find("b2rbMWMiH9NtoL=="), std::string::npos);
  EXPECT_EQ(log.find("bmI6NUZmL6BptB=="), std::string::npos);
  // Neither the token nor its digest is written anywhere.
  EXPECT_EQ(server_->Stderr().find(admin.token), std::string::npos);
  // Searched from the very beginning, not from the offset, because the token was already used when
  // the tab connected.
  EXPECT_EQ(server_->Stdout().find(admin.token), std::string::npos);
}

}  // namespace

namespace {

// The last command 2 that arrives within `window` of quiet, or -1.
int LastCountWithin(WsClient& ws, std::chrono::milliseconds window) {
  int last = -1;
  // Unlike CmdsWithin, each frame starts the window again, so this returns only after a full
  // window of silence or when the connection ends.
  for (;;) {
    auto frame = ws.Receive(window);
    if (!frame) return last;
    if (frame->opcode != 1) continue;
    json j = json::parse(frame->payload, nullptr, false);
    if (j.is_object() && j.value("Cmd", -1) == 2) last = j.at("Body").get<int>();
  }
}

}  // namespace

// A connect burst is registered in batches, each announced with one count: every tab still ends
// with the count of all tabs, and the hub answers a command meanwhile.
TEST_F(Hub, TabsConnectingAtOnceAllEndWithTheFinalCountAndAProbeIsAnswered) {
  constexpr int kTabs = 200;
  Account account = Nobody();
  WsClient probe = OpenRegistered(account.token);
  (void)CmdsWithin(probe, 200ms);

  // Sized before the threads start, and each thread writes only its own slots, so no lock is
  // needed. An empty slot marks a failed connection.
  std::vector<std::optional<WsClient>> tabs(kTabs);
  std::vector<std::thread> openers;
  for (int t = 0; t < 8; ++t) {
    openers.emplace_back([&, t] {
      // Thread t takes every eighth slot: thread 3 opens 3, 11, and so on up to 195, which makes
      // 25 tabs per thread.
      for (int i = t; i < kTabs; i += 8) {
        auto ws = test_support::ConnectTab(Port(), account.token);
        if (ws) tabs[i].emplace(std::move(*ws));
      }
    });
  }
  for (auto& o : openers) o.join();
  // Checked here, after the join, because an ASSERT inside a thread would not stop the test.
  ASSERT_TRUE(std::all_of(tabs.begin(), tabs.end(), [](const auto& t) { return t.has_value(); }));
  // The probe's command (25 for a notification that does not exist, answered with 43) right
  // after the handshakes.
  const auto sent = std::chrono::steady_clock::now();
  Send(probe, {{"Cmd", 25}, {"Body", {{"notificationId", "no-such-notification"}}}});
  int probeCount = -1;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - sent < 5s) {
    auto frame = probe.Receive(1s);
    if (!frame) continue;
    json j = json::parse(frame->payload, nullptr, false);
    if (!j.is_object()) continue;
    // Counts read while waiting for the answer are consumed here, so the latest is remembered in
    // case no other follows.
    if (j.value("Cmd", -1) == 2) probeCount = j.at("Body").get<int>();
    answered = j.value("Cmd", -1) == 43;
  }
  ASSERT_TRUE(answered) << "the probe's command was not answered during the burst";
  // The loop waits up to 5 s so that a late answer is reported as slow and not as missing.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);

  // Every tab, the probe included, ends with the same count, and all of them are in it.
  if (int later = LastCountWithin(probe, kQuiet); later >= 0) probeCount = later;
  // The 200 tabs plus the probe make at least 201. The count covers all connections of the hub, so
  // it is compared as a lower bound.
  EXPECT_GE(probeCount, kTabs + 1);
  // Since the probe has already been quiet for a whole window, the tabs' frames should be waiting
  // in their sockets, and 10 ms of silence per tab is enough.
  for (int i = 0; i < kTabs; ++i) ASSERT_EQ(LastCountWithin(*tabs[i], 10ms), probeCount) << "tab " << i;
}
