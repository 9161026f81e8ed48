/*
 * Checks who is told what when tabs connect, sessions end and audiences are addressed, by
 * comparing the exact JSON texts and close codes that recording connections collected. A test
 * inserts rows through store::DB(), opens tabs with Open() or hands RegisterEvents to the hub,
 * calls the realtime functions and compares each tab's frames with those built by Frame(). The
 * client registry and the database are shared by the process, so SetUp() prepares the database
 * first and TearDown() takes the tabs out of the registry again.
 */
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "realtime/fanout.hpp"
#include "realtime/hub.hpp"
#include "realtime/presence.hpp"
#include "realtime/registry.hpp"
#include "realtime/socket_client.hpp"
#include "store/database.hpp"
#include "support/recording_connection.hpp"
#include "support/test_database.hpp"
#include "util/time.hpp"

namespace realtime {
namespace {

// Stands in for a WebSocket session: keeps what would have been written.
using FakeConnection = test_support::RawConnection;

struct Tab {
  std::shared_ptr<FakeConnection> conn;
  std::shared_ptr<SocketClient> client;
};

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    testDb_ = test_support::TestDatabase::Create();
    // Skipping here leaves SetUp() at once, and gtest then runs TearDown() but not the test body.
    // TearDown() therefore has to cope with a null testDb_ and an empty tabs_.
    if (!testDb_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    auto st = store::InitDatabase(testDb_->Settings(), false);
    ASSERT_TRUE(st) << st.error().message;
  }
  void TearDown() override {
    // A client left in the registry would be counted by the next test of the same process, where a
    // figure such as the 4 in Frame(2, 4) is compared exactly.
    for (auto& t : tabs_) DeleteClientByConn(t.conn.get());
  }

  // Registers a client as the hub does: ids set first, then added, then (optionally) subscribed.
  FakeConnection& Open(const std::string& userId, const std::string& sessionId, const std::string& topic = "") {
    Tab t;
    t.conn = std::make_shared<FakeConnection>();
    t.client = std::make_shared<SocketClient>(t.conn, Locals{{"sessionId", sessionId}, {"userId", userId}});
    t.client->SessionId = sessionId;
    t.client->UserId = userId;
    // Goes past the hub's session check, so a tab can belong to a session or user without a row,
    // as "no-such-user" does in RoleAudienceIsReadAtSendTime.
    AddSocketClient(sessionId, t.client);
    if (!topic.empty()) SubscribeClient(*t.client, topic);
    tabs_.push_back(t);
    // The reference is to the heap object behind the shared_ptr, not into the vector, so it stays
    // valid when later calls make tabs_ reallocate.
    return *tabs_.back().conn;
  }

  // Without a lastOnline the zero value is stored, which frames show as "0001-01-01T00:00:00Z".
  // The return type is void because ASSERT_TRUE needs it; a failed insert ends only this helper,
  // and the caller goes on.
  static void AddUser(const std::string& id, const std::string& roleId, util::Time lastOnline = {}) {
    store::User u;
    u.Id = id;
    u.RoleId = roleId;
    u.Username = "name-" + id;
    // AllUsersListHasConnectionStateAndNoSecrets searches its output for this domain and the hash
    // prefix, so they have to change together.
    u.Email = id + "@example.org";
    u.Password = "$2b$10$hash";
    u.LastOnline = lastOnline;
    ASSERT_TRUE(store::DB().Insert(u));
  }
  // Sets the expiry to the moment of the insert, so these rows suit tests that list or delete
  // sessions; a registration would find them expired. The agent is built from idForDeletion, which
  // keeps the session id out of it.
  static void AddSession(const std::string& id, const std::string& userId, const std::string& idForDeletion,
                         util::Time lastUsed = {}) {
    ASSERT_TRUE(store::DB().Insert(
        store::UserSession{id, idForDeletion, userId, "agent-" + idForDeletion, lastUsed, util::Now()}));
  }
  // Builds the text a tab should have received. ordered_json keeps keys in insertion order, so
  // texts can be compared byte for byte: Frame(2, 4) is {"Cmd":2,"Body":4}.
  static std::string Frame(int cmd, const nlohmann::ordered_json& body) {
    return nlohmann::ordered_json{{"Cmd", cmd}, {"Body", body}}.dump();
  }

  std::unique_ptr<test_support::TestDatabase> testDb_;
  std::vector<Tab> tabs_;
};

// The count is of connections, not users: b has three tabs and c one, which makes 4, while a has
// none. Presence goes to tabs on "/users" and, as c1 shows, on a topic below it.
TEST_F(Presence, UpdateConnectedUsersCountsConnectionsAndSendsPresenceToUsersTopic) {
  util::Time lastOnline = util::FromLocal({2024, 3, 5, 14, 3, 22, 125});
  AddUser("a", "r", lastOnline);
  AddUser("b", "r");
  auto& b1 = Open("b", "sb1", "/users");
  auto& b2 = Open("b", "sb2");
  auto& b3 = Open("b", "sb2", "/group-tasks/x");
  auto& c1 = Open("c", "sc1", "/users/extra");

  UpdateConnectedUsers("a");
  std::string count = Frame(2, 4);
  nlohmann::ordered_json presenceA = {{"UserId", "a"}, {"ConnectionStatus", 0}, {"LastOnline", util::FormatRfc3339(lastOnline)}};
  EXPECT_EQ(b1.Texts(), (std::vector<std::string>{count, Frame(39, presenceA)}));
  EXPECT_EQ(b2.Texts(), (std::vector<std::string>{count}));
  EXPECT_EQ(b3.Texts(), (std::vector<std::string>{count}));
  EXPECT_EQ(c1.Texts(), (std::vector<std::string>{count, Frame(39, presenceA)}));
  // The expected frame was made with the same FormatRfc3339, so this compares with a literal to
  // catch a mistake in the formatting itself, such as lost milliseconds.
  EXPECT_NE(b1.Texts().back().find("2024-03-05T14:03:22.125"), std::string::npos);

  b1.Clear();
  UpdateConnectedUsers("b");
  EXPECT_EQ(b1.Texts().back(),
            Frame(39, {{"UserId", "b"}, {"ConnectionStatus", 1}, {"LastOnline", "0001-01-01T00:00:00Z"}}));

  b1.Clear();
  UpdateConnectedUsers("unknown");
  EXPECT_EQ(b1.Texts().back(),
            Frame(39, {{"UserId", "unknown"}, {"ConnectionStatus", 0}, {"LastOnline", "0001-01-01T00:00:00Z"}}));
}

// The count goes to every tab, so at thousands of tabs one hand-off per tab would stall the hub:
// it takes the batched path, one hand-off per IO thread, like every other message to many tabs.
TEST_F(Presence, CountAndAudiencesByRoleGoOutInOneBatchPerIoThread) {
  AddUser("u", "r");
  test_support::CountingBatch ioA, ioB;
  std::vector<FakeConnection*> all;
  for (int i = 0; i < 40; ++i) {
    // Every multiple of 4 is even, so the 10 tabs on "/users" (0, 4, up to 36) all fall to ioA.
    // That is why ioA has one hand-off more than ioB.
    auto& tab = Open("u", "s" + std::to_string(i), i % 4 == 0 ? "/users" : "");
    tab.UseBatch(i % 2 == 0 ? &ioA : &ioB);
    all.push_back(&tab);
  }

  UpdateConnectedUsers("u");
  SendMessageToUsersByRoleId("r", {24, "role"});
  // Per IO thread: the count, the presence (only ioA has tabs on "/users"), the role message.
  EXPECT_EQ(ioA.Handoffs(), 3u);
  EXPECT_EQ(ioB.Handoffs(), 2u);
  const std::string count = Frame(2, 40);
  const std::string presence =
      Frame(39, {{"UserId", "u"}, {"ConnectionStatus", 1}, {"LastOnline", "0001-01-01T00:00:00Z"}});
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->SingleSends(), 0u) << i;
    std::vector<std::string> expected{count};
    if (i % 4 == 0) expected.push_back(presence);
    expected.push_back(Frame(24, "role"));
    EXPECT_EQ(all[i]->Texts(), expected) << i;
  }
}

// Registration checks the session once more: a tab whose session expired, or was ended (signed
// out) after the access check let it in, is closed with 4001 and announced to nobody.
TEST_F(Presence, RegistrationClosesTabsWhoseSessionExpiredOrEnded) {
  AddUser("u", "r");
  ASSERT_TRUE(store::DB().Insert(store::UserSession{"live", "d-live", "u", "agent", util::Now(),
                                                    util::Now() + std::chrono::hours(1)}));
  ASSERT_TRUE(store::DB().Insert(store::UserSession{"expired", "d-expired", "u", "agent", util::Now(),
                                                    util::Now() - std::chrono::hours(1)}));
  auto& bystander = Open("v", "sv");
  struct Case {
    std::string session;
    bool admitted;
  } cases[] = {{"live", true}, {"expired", false}, {"signed-out-meanwhile", false}};
  for (const auto& c : cases) {
    bystander.Clear();
    auto conn = std::make_shared<FakeConnection>();
    auto client = std::make_shared<SocketClient>(conn, Locals{{"sessionId", c.session}, {"userId", "u"}});
    // Stored before the hub sees the client, so TearDown() unregisters it whether it is admitted
    // or refused.
    tabs_.push_back({conn, client});
    HubEvent event = RegisterEvent{client};
    Hub::Instance().Handle(event);

    EXPECT_EQ(conn->Closes(), c.admitted ? std::vector<std::uint16_t>{} : std::vector<std::uint16_t>{kCloseUnauthorized})
        << c.session;
    EXPECT_EQ(client->Closed(), !c.admitted) << c.session;
    // Only an admitted tab is announced (command 2 to everybody).
    EXPECT_EQ(bystander.Texts().empty(), !c.admitted) << c.session;
  }
  EXPECT_FALSE(store::DB().First<store::UserSession>("id = ?", {"expired"}));
  EXPECT_TRUE(store::DB().First<store::UserSession>("id = ?", {"live"}));
}

TEST_F(Presence, SessionListShowsConnectionStatesWithoutSessionIds) {
  AddUser("u", "r");
  util::Time used = util::FromLocal({2024, 1, 2, 3, 4, 5, 0});
  AddSession("session-token-hash-1", "u", "del-1", used);
  AddSession("session-token-hash-2", "u", "del-2");
  AddSession("session-token-hash-3", "u", "del-3");
  AddSession("other-user-session", "v", "del-v");
  auto& own = Open("u", "session-token-hash-1", "/user-profile");
  auto& third = Open("u", "session-token-hash-3", "/user-profile");
  auto& elsewhere = Open("u", "session-token-hash-3", "/users");

  auto sessions = GetUserSessions("u");
  ASSERT_EQ(sessions.size(), 3u);
  std::map<std::string, int> status;
  for (const auto& s : sessions) status[s.IdForDeletion] = s.ConnectionStatus;
  EXPECT_EQ(status, (std::map<std::string, int>{{"del-1", 1}, {"del-2", 0}, {"del-3", 1}}));

  nlohmann::ordered_json first = UserSessionsToJson(sessions);
  for (const auto& entry : first) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"IdForDeletion", "UserAgent", "ConnectionStatus", "LastUsed", "ExpiresAt"}));
  }
  EXPECT_EQ(first.dump().find("session-token-hash"), std::string::npos);

  // Command 9 goes to the user's profile tabs except the session that caused it.
  UpdateUserSessionsForUser("u", "session-token-hash-1");
  EXPECT_TRUE(own.Texts().empty());
  // Has the same session and user as third, so the topic alone keeps the message from it.
  EXPECT_TRUE(elsewhere.Texts().empty());
  ASSERT_EQ(third.Texts().size(), 1u);
  auto sent = nlohmann::json::parse(third.Texts()[0]);
  EXPECT_EQ(sent["Cmd"], 9);
  // The list is complete: the session that caused the message is left out as a receiver, not as an
  // entry.
  EXPECT_EQ(sent["Body"].size(), 3u);

  // A user without sessions is sent null, not [].
  Open("w", "sw", "/user-profile");
  auto& w = *tabs_.back().conn;
  UpdateUserSessionsForUser("w", "");
  EXPECT_EQ(w.Texts(), (std::vector<std::string>{Frame(9, nullptr)}));
}

// The user "offline" has a session row but no tab, so deletion can't depend on finding a client in
// the registry. s4 shows that another user's session and tab are left alone.
TEST_F(Presence, CloseAndDeleteEndsConnectionsAndDeletesSessionsEvenWithoutClients) {
  AddSession("s1", "connected", "d1");
  AddSession("s2", "connected", "d2");
  AddSession("s3", "offline", "d3");
  AddSession("s4", "bystander", "d4");
  auto& tab = Open("connected", "s1");
  auto& bystander = Open("bystander", "s4");

  CloseAndDeleteAllUserConnections("connected");
  EXPECT_EQ(tab.Closes(), (std::vector<std::uint16_t>{kCloseSessionClosed}));
  EXPECT_TRUE(bystander.Closes().empty());
  CloseAndDeleteAllUserConnections("offline");

  auto left = store::DB().Find<store::UserSession>({});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Id, "s4");
}

TEST_F(Presence, RoleAudienceIsReadAtSendTime) {
  AddUser("u1", "role-old");
  AddUser("u2", "role-new");
  auto& t1 = Open("u1", "s1");
  auto& t2 = Open("u2", "s2");
  auto& ghost = Open("no-such-user", "s3");

  SendMessageToUsersByRoleId("role-new", {24, "first"});
  // Changes only the row and tells no connected client, so u1 can get "second" only if the role is
  // looked up in the database when the message is sent.
  ASSERT_TRUE(store::DB().Update<store::User>("id = ?", {"u1"}, {{"role_id", std::string("role-new")}}));
  SendMessageToUsersByRoleId("role-new", {24, "second"});
  SendMessageToUsersByRoleId("", {24, "empty role"});

  EXPECT_EQ(t1.Texts(), (std::vector<std::string>{Frame(24, "second")}));
  EXPECT_EQ(t2.Texts(), (std::vector<std::string>{Frame(24, "first"), Frame(24, "second")}));
  EXPECT_TRUE(ghost.Texts().empty());
}

TEST_F(Presence, PermissionAudienceIsHoldersOnTheTopicOnce) {
  const std::string permission = "group_tasks.overview.print.install_python_packages";
  AddUser("holder", "r1");
  AddUser("other-holder", "r1");
  AddUser("outsider", "r2");
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"r1", permission}));
  // A second identical row would make a plain join return holder twice; the single frame expected
  // below shows that duplicates don't multiply messages.
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"r1", permission}));
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"r2", "something.else"}));
  // Both may view the category, as its topic needs; only r1 holds the audience's permission.
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"r1", "group_tasks.overview.print.view"}));
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"r2", "group_tasks.overview.print.view"}));
  // This topic begins with the "/group-tasks/Print" of the broadcast, and that is enough to
  // receive it: topics are matched by prefix, not as whole names.
  auto& onTopic = Open("holder", "s1", "/group-tasks/Printing");
  auto& offTopic = Open("holder", "s2", "/users");
  auto& outsider = Open("outsider", "s3", "/group-tasks/Print");

  BroadcastMessageToUsersWithPermissionAndTopic(permission, "/group-tasks/Print",
                                                {33, {{"Category", "Print"}, {"GroupId", "g"}}});
  EXPECT_EQ(onTopic.Texts(), (std::vector<std::string>{Frame(33, {{"Category", "Print"}, {"GroupId", "g"}})}));
  EXPECT_TRUE(offTopic.Texts().empty());
  EXPECT_TRUE(outsider.Texts().empty());
}

TEST_F(Presence, AllUsersListHasConnectionStateAndNoSecrets) {
  AddUser("u1", "r1");
  AddUser("u2", "r2");
  Open("u2", "s2");

  auto users = GetAllUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Id, "u1");
  EXPECT_EQ(users[0].ConnectionStatus, 0);
  EXPECT_EQ(users[1].ConnectionStatus, 1);
  nlohmann::ordered_json j = AllUsersToJson(users);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "RoleId", "Avatar", "Username", "ConnectionStatus", "Deactivated",
                                            "LastOnline"}));
  // Looks for the stored values rather than key names, so a secret that slipped in under another
  // key would be found too.
  EXPECT_EQ(j.dump().find("$2b$"), std::string::npos);
  EXPECT_EQ(j.dump().find("@example.org"), std::string::npos);
}

}  // namespace
}  // namespace realtime

namespace realtime {
namespace {

// Registrations that arrive together are handled as one: each session is checked as a lone
// registration checks it, and the count goes out once, with the count after all of them.
TEST_F(Presence, RegistrationsTakenTogetherSendOneFinalCountAndCheckEachSession) {
  AddUser("u", "r");
  // Two hours old, so that a renewal can be told apart: the check at the end wants LastUsed later
  // than stale plus one hour, that is, within the last hour.
  const util::Time stale = util::Now() - std::chrono::hours(2);
  ASSERT_TRUE(store::DB().Insert(store::UserSession{"live-1", "d1", "u", "agent", stale, util::Now() + std::chrono::hours(1)}));
  ASSERT_TRUE(store::DB().Insert(store::UserSession{"live-2", "d2", "u", "agent", stale, util::Now() + std::chrono::hours(1)}));
  ASSERT_TRUE(store::DB().Insert(store::UserSession{"expired", "d3", "u", "agent", stale, util::Now() - std::chrono::hours(1)}));
  auto& bystander = Open("v", "sv");
  bystander.Clear();

  // Refused sessions stand between admitted ones and live-1 comes twice, so one result must not
  // carry over to its neighbours, and two tabs may share a session.
  struct Case {
    std::string session;
    bool admitted;
  } cases[] = {{"live-1", true}, {"expired", false}, {"live-2", true}, {"signed-out-meanwhile", false}, {"live-1", true}};
  std::vector<RegisterEvent> batch;
  for (const auto& c : cases) {
    auto conn = std::make_shared<FakeConnection>();
    auto client = std::make_shared<SocketClient>(conn, Locals{{"sessionId", c.session}, {"userId", "u"}});
    tabs_.push_back({conn, client});
    batch.push_back(RegisterEvent{client});
  }
  Hub::Instance().HandleRegistrations(batch);

  // Every client registered so far is counted, the closed ones too until they unregister.
  const std::string count = Frame(kSentCmdConnectedClients, GetSocketClients()->size());
  std::vector<std::string> counts;
  // Only count frames matter here. rfind with position 0 tests just the start of the text, and the
  // comma after the 2 keeps commands such as 24 from matching.
  for (const auto& text : bystander.Texts()) {
    if (text.rfind("{\"Cmd\":2,", 0) == 0) counts.push_back(text);
  }
  // One bystander and five new clients make 6. A count sent after each registration would leave
  // several frames here, not one.
  EXPECT_EQ(counts, std::vector<std::string>{count});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The cases are the last five of tabs_: with the bystander at index 0 the size is 6, so case 0
    // is at 6 - 5 + 0 = 1.
    const Tab& tab = tabs_[tabs_.size() - std::size(cases) + i];
    EXPECT_EQ(tab.client->Closed(), !cases[i].admitted) << i;
    if (!cases[i].admitted) continue;
    std::vector<std::string> own;
    for (const auto& text : tab.conn->Texts()) {
      if (text.rfind("{\"Cmd\":2,", 0) == 0) own.push_back(text);
    }
    EXPECT_EQ(own, std::vector<std::string>{count}) << i;
  }
  EXPECT_FALSE(store::DB().First<store::UserSession>("id = ?", {"expired"}));
  for (const char* id : {"live-1", "live-2"}) {
    auto renewed = store::DB().First<store::UserSession>("id = ?", {std::string(id)});
    ASSERT_TRUE(renewed) << id;
    EXPECT_GT(renewed->LastUsed, stale + std::chrono::hours(1)) << id;
  }
}

}  // namespace
}  // namespace realtime
