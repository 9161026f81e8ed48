// Registry, fan-out selection and the hub hand-over, with in-memory connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "permissions/role_cache.hpp"
#include "realtime/delivery.hpp"
#include "realtime/fanout.hpp"
#include "realtime/hub_queue.hpp"
#include "realtime/registry.hpp"
#include "support/recording_connection.hpp"

namespace {

using namespace realtime;
using namespace std::chrono_literals;

using FakeConnection = test_support::RawConnection;

// The tab holds the connection by shared pointer, so it stays alive and can be inspected for the
// whole test, whatever the client itself keeps.
struct Tab {
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<SocketClient> client;
};

// Registers fake clients in the process-wide registry and removes them again.
class RealtimeFanout : public ::testing::Test {
 protected:
  // Each tab sits behind a unique_ptr, so the returned reference stays valid when a later call
  // makes the vector grow.
  Tab& Add(const std::string& sessionId, const std::string& userId, const std::string& topic = "") {
    auto& tab = tabs_.emplace_back(std::make_unique<Tab>());
    tab->client = std::make_shared<SocketClient>(tab->conn, Locals{});
    tab->client->SessionId = sessionId;
    tab->client->UserId = userId;
    // The ids are set first, so the client is complete when it gets listed. It has no role slot,
    // and the delivery rules tested below still let such a tab receive "/users" and
    // "/group-tasks/", the kind of topic these tests send to.
    AddSocketClient(sessionId, tab->client, permissions::kNoRoleSlot);
    if (!topic.empty()) SubscribeClient(*tab->client, topic);
    return *tab;
  }
  // The registry outlives the test, so a client left behind would receive the next test's messages
  // and spoil its counts. Deleting a client that a test already removed is harmless.
  void TearDown() override {
    for (const auto& tab : tabs_) DeleteClientByConn(tab->client->Conn());
    EXPECT_TRUE(GetSocketClients()->empty());
  }
  std::vector<std::unique_ptr<Tab>> tabs_;
};

// "b" stands before "a" on purpose: an encoder that sorted the keys would not produce the text
// below.
const SendSocketMessage kMsg{7, {{"b", 1}, {"a", "x"}}};
const std::string kMsgText = R"({"Cmd":7,"Body":{"b":1,"a":"x"}})";

TEST(RealtimeMessage, EncodesCmdThenBodyInFieldOrder) {
  EXPECT_EQ(**EncodeSendSocketMessage(kMsg), kMsgText);
  EXPECT_EQ(**EncodeSendSocketMessage({25, nullptr}), R"({"Cmd":25,"Body":null})");
  // Invalid UTF-8 from script output must not drop the whole message.
  EXPECT_EQ(**EncodeSendSocketMessage({5, "a\xff"}), "{\"Cmd\":5,\"Body\":\"a\xEF\xBF\xBD\"}");
}

TEST(RealtimeFanoutTopics, PrefixMatch) {
  // The sent topic is the prefix and the client's topic the longer string, so swapping the
  // arguments changes the answer. The match works on characters, not path segments, which is why
  // Print also matches Printing; DeliveryFilter is what tells those two categories apart.
  struct Case {
    const char* topic;
    const char* clientTopic;
    bool match;
  } cases[] = {
      {"/group-tasks/", "/group-tasks/Print", true},
      {"/group-tasks/Print", "/group-tasks/Printing", true},
      {"/group-tasks/Printing", "/group-tasks/Print", false},
      {"/users", "/users/x", true},
      {"/users", "/users", true},
      {"/users", "", false},
      {"/users", "/user-profile", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasClientSubscribedToTopic(c.topic, c.clientTopic), c.match)
        << c.topic << " -> " << c.clientTopic;
  }
}

TEST_F(RealtimeFanout, SelectsRecipientsAndEncodesOnce) {
  // Session s1 has two tabs on different topics, user u1 has two sessions, and b has no topic.
  // That makes it visible whether a function selects by tab, session, user or topic.
  auto& a1 = Add("s1", "u1", "/users");
  auto& a2 = Add("s1", "u1", "/group-tasks/Print");
  auto& b = Add("s2", "u1");
  auto& c = Add("s3", "u2", "/users/x");

  auto counts = [&] {
    return std::vector<std::size_t>{a1.conn->Buffers().size(), a2.conn->Buffers().size(),
                                    b.conn->Buffers().size(), c.conn->Buffers().size()};
  };
  // Buffers pile up over the whole test, so each step compares the counts before and after its own
  // send. The expected numbers are in the order a1, a2, b, c.
  auto expectDelta = [&](auto send, std::vector<std::size_t> delta, const char* what) {
    auto before = counts();
    send();
    auto after = counts();
    for (std::size_t i = 0; i < delta.size(); ++i) {
      EXPECT_EQ(after[i] - before[i], delta[i]) << what << " client " << i;
    }
  };
  expectDelta([&] { BroadcastMessage(kMsg); }, {1, 1, 1, 1}, "all");
  expectDelta([&] { BroadcastMessageExceptUserSessionId("s1", kMsg); }, {0, 0, 1, 1}, "except s1");
  // "/users" reaches a1, which is on exactly that topic, and c on "/users/x". b has an empty
  // topic, which no topic matches here.
  expectDelta([&] { BroadcastMessageToTopic("/users", kMsg); }, {1, 0, 0, 1}, "topic");
  expectDelta([&] { BroadcastMessageToTopicExceptUserId("/users", "u2", kMsg); }, {1, 0, 0, 0},
              "topic except user");
  expectDelta([&] { BroadcastMessageToTopicExceptUserSessionId("/users", "s1", kMsg); },
              {0, 0, 0, 1}, "topic except session");
  // An empty session id excludes nobody; with "s1" only u1's other session, b, is left.
  expectDelta([&] { SendMessageToUser("u1", "", kMsg); }, {1, 1, 1, 0}, "user, none left out");
  expectDelta([&] { SendMessageToUser("u1", "s1", kMsg); }, {0, 0, 1, 0}, "user except s1");
  expectDelta([&] { SendMessageToUserWithTopic("u1", "/group-tasks/", "", kMsg); }, {0, 1, 0, 0},
              "user with topic");
  expectDelta([&] { SendMessageOnlyToSessionId("s1", kMsg); }, {1, 1, 0, 0}, "both tabs");
  // A client on "/users" matching both topics... only once per matching topic.
  expectDelta([&] { BroadcastMessageToTopics({"/admin-area/roles", "/users"}, kMsg); },
              {1, 0, 0, 1}, "topics");
  // Each topic is sent separately. c on "/users/x" matches both and gets two messages, whereas a1
  // on "/users" matches only the first, since "/users/" is longer than its own topic.
  expectDelta([&] { BroadcastMessageToTopics({"/users", "/users/"}, kMsg); }, {1, 0, 0, 2},
              "once per matching topic");
  expectDelta([&] { BroadcastMessageToTopicsExceptUserId({"/users", "/group-tasks/"}, "u2", kMsg); },
              {1, 1, 0, 0}, "topics except user");
  expectDelta([&] {
    BroadcastMessageToTopicsExceptUserSessionId({"/users", "/group-tasks/"}, "s1", kMsg);
  }, {0, 0, 0, 1}, "topics except session");

  // Every recipient shares the same encoded buffer.
  BroadcastMessage(kMsg);
  EXPECT_EQ(*a1.conn->Buffers().back(), kMsgText);
  // Equal pointers, not just equal text, show that the message was encoded once for all
  // recipients.
  EXPECT_EQ(a1.conn->Buffers().back().get(), c.conn->Buffers().back().get());

  SendErrorMessageNoPermissions("s1");
  EXPECT_EQ(a2.conn->Texts().back(), R"({"Cmd":25,"Body":null})");
}

TEST_F(RealtimeFanout, ClosingAndPresence) {
  auto& a1 = Add("s1", "u1");
  auto& a2 = Add("s1", "u1");
  auto& b = Add("s2", "u1");
  auto& c = Add("s3", "u2");
  // Closes by session: both tabs of s1 get one close with code 4002, and u1's other session stays
  // open.
  CloseAllUserSessionConnections("s1");
  EXPECT_EQ(a1.conn->Closes(), std::vector<std::uint16_t>{4002});
  EXPECT_EQ(a2.conn->Closes(), std::vector<std::uint16_t>{4002});
  EXPECT_TRUE(b.conn->Closes().empty());
  EXPECT_TRUE(a1.client->Closed());
  CloseAllUserConnections("u2");
  EXPECT_EQ(c.conn->Closes(), std::vector<std::uint16_t>{4002});
  EXPECT_TRUE(b.conn->Closes().empty());

  EXPECT_TRUE(isUserGenerallyConnected("u2"));  // still listed until its connection ends
  EXPECT_FALSE(isUserGenerallyConnected("u3"));
  // The session check reads the snapshot it is handed, so several questions can be answered from
  // one state of the registry.
  auto snapshot = GetSocketClients();
  EXPECT_TRUE(isUserSessionConnected("s2", *snapshot));
  EXPECT_FALSE(isUserSessionConnected("s9", *snapshot));
}

TEST_F(RealtimeFanout, RegistryKeepsOrderAndSubscribesFirstTabOnly) {
  auto& a = Add("s1", "u1");
  auto& b = Add("s2", "u2");
  auto& c = Add("s1", "u1");
  auto& d = Add("s3", "u3");

  // Held across the deletions to show that a change leaves earlier snapshots as they were.
  auto before = GetSocketClients();
  DeleteClientByConn(b.client->Conn());
  DeleteClientByConn(b.client->Conn());  // a second time does nothing
  auto after = GetSocketClients();
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].Client, a.client);
  EXPECT_EQ((*after)[1].Client, c.client);
  EXPECT_EQ((*after)[2].Client, d.client);
  EXPECT_EQ(before->size(), 4u);  // snapshots taken earlier stay as they were

  // s1 has two tabs, a and c, but subscribing by session id changes just the first in the list.
  // Subscribing through the client object, as for c below, picks one particular tab.
  SubscribeSocketClientToTopic("s1", "/users");
  auto subscribed = GetSocketClients();
  EXPECT_EQ((*subscribed)[0].SubscribedTopic, "/users");
  EXPECT_EQ((*subscribed)[1].SubscribedTopic, "");
  EXPECT_EQ((*after)[0].SubscribedTopic, "");
  SubscribeClient(*c.client, "/consoles");
  SubscribeClient(*b.client, "/consoles");  // no longer listed: nothing happens
  EXPECT_EQ((*GetSocketClients())[1].SubscribedTopic, "/consoles");
  SubscribeSocketClientToTopic("s9", "/users");  // unknown session: nothing happens
}

// The rule of each topic the server sends to, against roles of every kind and a tab whose role
// is unknown.
TEST(RealtimeDelivery, EachTopicReachesOnlyTheRolesItsRuleAllows) {
  using permissions::SetCachedRolePermissions;
  const int none = SetCachedRolePermissions("delivery-none", {});
  // Seeing a category's topic takes its view permission. This role may view printing but only
  // start tasks in print, so "/group-tasks/Print" must not reach it.
  const int viewer = SetCachedRolePermissions("delivery-viewer", {"group_tasks.overview.printing.view",
                                                                  "group_tasks.overview.print.new_task"});
  const int roles = SetCachedRolePermissions("delivery-roles", {"admin_area.roles.move_role_up_down"});
  const int manage = SetCachedRolePermissions("delivery-manage", {"admin_area.manage.add_log_manager_server_connection"});
  const int consoles = SetCachedRolePermissions("delivery-consoles", {"consoles.view"});
  const int unknown = permissions::kNoRoleSlot;
  const std::vector<int> everyone = {none, viewer, roles, manage, consoles, unknown};
  // addressed tells whether the message is aimed at particular recipients. "/user-profile" depends
  // on it: nobody gets it unaddressed, everyone when addressed.
  struct Case {
    const char* topic;
    bool addressed;
    std::vector<int> allowed;
  };
  const Case cases[] = {
      {"/group-tasks/Printing", false, {viewer}},  // the category is lower-cased
      {"/group-tasks/Print", false, {}},           // another category, though a prefix of the first
      {"/group-tasks/", false, everyone},          // the global installs choose their audience themselves
      {"/users", false, everyone},
      {"/users/x", false, everyone},
      {"/user-profile", false, {}},
      {"/user-profile", true, everyone},
      {"/admin-area/roles", false, {roles}},
      {"/admin-area/manage", false, {manage}},
      {"/consoles", false, {manage, consoles}},
      {"/", false, {}},
      {"/group-tasks", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    const DeliveryFilter filter = DeliveryFilter::ForTopic(c.topic, c.addressed);
    // AllowsAnyone has to agree with the single answers: it is false exactly for the rows with an
    // empty list.
    EXPECT_EQ(filter.AllowsAnyone(), !c.allowed.empty()) << c.topic;
    for (int slot : everyone) {
      // Only the role slot is filled in, so the answer cannot depend on the entry's user, session
      // or topic.
      SocketClientEntry entry;
      entry.RoleSlot = slot;
      const bool expected = std::find(c.allowed.begin(), c.allowed.end(), slot) != c.allowed.end();
      EXPECT_EQ(filter.Allows(entry), expected) << c.topic << (c.addressed ? " addressed" : "") << " slot " << slot;
    }
  }

  // A changed role counts from the next filter on; one made before keeps its answer.
  const DeliveryFilter before = DeliveryFilter::ForTopic("/consoles", false);
  // The test relies on a role name keeping its slot: the entry still uses the number returned at
  // the start, and the new filter must see the emptied permissions under it.
  SetCachedRolePermissions("delivery-consoles", {});
  SocketClientEntry entry;
  entry.RoleSlot = consoles;
  EXPECT_TRUE(before.Allows(entry));
  EXPECT_FALSE(DeliveryFilter::ForTopic("/consoles", false).Allows(entry));
}

TEST(RealtimeSocketClient, WithoutConnectionFails) {
  // With no connection behind the client, sending returns an error the caller can read, and the
  // close message fails in the same way.
  SocketClient client({}, {});
  auto sent = client.SendMessage(kMsg);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "ws client conn is nil");
  EXPECT_FALSE(client.SendSessionClosedMessage());
}

TEST(RealtimeHubQueue, TakesInOrderAndSignalsTaken) {
  HubQueue queue;
  auto client = std::make_shared<SocketClient>(std::weak_ptr<Connection>{}, Locals{});
  std::vector<int> taken;
  std::mutex mu;
  // The returned callback copies i but refers to taken and mu, so both must outlive the queue's
  // use of it. The lock is there because the hub thread takes events while this thread goes on.
  auto mark = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      taken.push_back(i);
    };
  };
  queue.Push(RegisterEvent{client}, mark(1));
  queue.Push(MessageEvent{client, nullptr, "hi"}, mark(2));
  // Reading without the lock is fine here, as the hub thread does not exist yet.
  EXPECT_TRUE(taken.empty());  // pushing never waits for the hub

  std::thread hub([&] {
    auto first = queue.Take();
    EXPECT_TRUE(std::holds_alternative<RegisterEvent>(first));
    auto second = queue.Take();
    ASSERT_TRUE(std::holds_alternative<MessageEvent>(second));
    EXPECT_EQ(std::get<MessageEvent>(second).Msg, "hi");
    // The queue is normally empty by now, so this call has to be woken by the later push; the five
    // seconds only bound a failing run.
    auto third = queue.TakeFor(5s);
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<UnregisterEvent>(*third));
  });
  // Gives the hub time to take the first two events and start waiting, so that the third push
  // meets a sleeping consumer.
  std::this_thread::sleep_for(50ms);
  queue.Push(UnregisterEvent{client, nullptr, {}}, mark(3));
  // Joining first makes the hub thread's writes to taken visible, so the next line needs no lock.
  hub.join();
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  // On an empty queue the timed take gives up after its limit and returns nothing.
  EXPECT_FALSE(queue.TakeFor(10ms));
}

}  // namespace
