// A stalled database (SIGSTOP) and the work that waits on it: requests whose clients close while
// they wait are not carried on once the database answers again, and the tabs' commands that need
// nothing from the database are handled meanwhile. Each test has a MariaDB of its own.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "security_fixture.hpp"
#include "store/database.hpp"
#include "support/http_client.hpp"
#include "support/private_mariadb.hpp"
#include "util/uuid.hpp"

namespace {

using namespace security_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Longer than any pause here, so that what the tests see is the pause; and what waits for it is
// over within kTimeLimit.
constexpr int kStatementTimeoutMs = 4000;
constexpr auto kTimeLimit = std::chrono::milliseconds(kStatementTimeoutMs) + 2500ms;

class FaultsGoneClients : public testing::Test {
 protected:
  void SetUp() override {
    db_ = test_support::PrivateMariaDb::Start();
    if (!db_) {
      if (!HasFailure()) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
      return;
    }
    port_ = test_support::FreePort();
    auto env = test_support::ServerProcess::BaseEnv(db_->host, db_->port, db_->user, db_->password, db_->database,
                                                    port_);
    env["OSTREL_API_BASE"] = inventory_.Url();
    env["OSTREL_API_TOKEN"] = inventory_.Token();
    server_.WriteEnvFile(env);
    ASSERT_TRUE(server_.StartAndWaitForPort(
        port_, {{"MARIADB_STATEMENT_TIMEOUT_MS", std::to_string(kStatementTimeoutMs)}}))
        << server_.Stderr();
    auto store = store::Database::Open(db_->Settings());
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (db_) (void)db_->Continue();
  }

  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  std::int64_t UsageCount(const std::string& keyId) {
    auto key = store_->First<store::UserApiKey>("id = ?", {keyId});
    return key ? static_cast<std::int64_t>(key->UsageCount) : -1;
  }

  std::unique_ptr<test_support::PrivateMariaDb> db_;
  test_support::FakeInventory inventory_;
  test_support::ServerProcess server_;
  std::unique_ptr<store::Database> store_;
  int port_ = 0;
};

// Each use of an API key counts once in its row, after the reads that check it: a request whose
// client has gone by the time the database answers must not count. Routes on the worker pool and
// the profile route, which runs on the IO threads, alike.
TEST_F(FaultsGoneClients, RequestsOfClientsThatLeftAreNotCarriedOn) {
  if (!db_) return;
  for (const std::string path : {"/v1/user/", "/v1/user/profile"}) {
    SCOPED_TRACE(path);
    store::User user = test_support::MakeUser(*store_, test_support::MakeRole(*store_, {"user_profile.api_keys"}));
    store::UserApiKey key = test_support::MakeApiKey(*store_, user.Id);
    const test_support::Headers withKey{{"X-Api-Key", key.Token}};
    auto first = test_support::Fetch(Port(), "GET", path, withKey);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    ASSERT_EQ(UsageCount(key.Id), 1);

    ASSERT_TRUE(db_->Pause());
    // One client stays for its answer...
    std::optional<int> stayed;
    std::thread stayer([&] {
      auto r = test_support::Fetch(Port(), "GET", path, withKey);
      stayed = r ? r->status : 0;
    });
    std::this_thread::sleep_for(200ms);
    // ...and many others ask and leave while the database is stalled.
    std::vector<test_support::HttpClient> leaving;
    // Half of them with a body, which waits for the route's access check before it is read.
    const std::string head = "Host: localhost\r\nX-Api-Key: " + key.Token + "\r\n";
    const std::string requests[] = {
        "GET " + path + " HTTP/1.1\r\n" + head + "\r\n",
        "POST /v1/notifications/ HTTP/1.1\r\n" + head + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n",
    };
    for (int i = 0; i < 80; ++i) {
      auto client = test_support::HttpClient::Connect("127.0.0.1", Port());
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->SendRaw(requests[i % 2]));
      leaving.push_back(std::move(*client));
    }
    std::this_thread::sleep_for(500ms);
    leaving.clear();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(db_->Continue());

    stayer.join();
    EXPECT_EQ(stayed, 200);
    // Everything still in flight has had time to finish.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(UsageCount(key.Id), 2) << "uses were counted for clients that had gone";
    ASSERT_TRUE(server_.Running()) << server_.Stderr();
    auto after = test_support::Fetch(Port(), "GET", path, withKey);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

json TypingInput(const std::string& userId, const std::string& groupTaskId, const std::string& value) {
  return {{"Cmd", 5},
          {"Body",
           {{"lockedByUserId", userId}, {"groupTaskId", groupTaskId}, {"step", 1}, {"rememberId", "r"},
            {"category", "cat"}, {"parameterName", "name"}, {"value", value}}}};
}
json Subscribe(const std::string& topic) { return {{"Cmd", 23}, {"Body", {{"topic", topic}}}}; }

// The tabs' commands that need nothing from the database are checked against the role cache: a
// stalled database holds only the commands that do need it, and a role change still counts for
// the next command.
TEST_F(FaultsGoneClients, InMemoryCommandsAreHandledWhileTheDatabaseIsStalled) {
  if (!db_) return;
  const std::string typing = "group_tasks.overview.cat.new_task";
  store::User user = test_support::MakeUser(*store_, test_support::MakeRole(*store_, {typing, "group_tasks.overview.cat.view"}));
  store::User manager = test_support::MakeUser(*store_, test_support::MakeRole(*store_, {"all_users.action.change_role"}));
  // A user without a role: the cache knows nothing of it, so its checks ask the database.
  store::User roleless = test_support::MakeUser(*store_, "");
  store::GroupTasks task;
  task.Id = util::NewUuidV4();
  task.CreatorUserId = user.Id;
  task.Category = "cat";
  task.GroupId = "g";
  task.StartedAt = util::Now();
  ASSERT_TRUE(store_->Insert(task));

  auto connect = [&](const store::User& who) {
    auto tab = test_support::ConnectTab(Port(), test_support::MakeSession(*store_, who.Id, util::Now() + std::chrono::hours(1)));
    EXPECT_TRUE(tab) << (tab ? "" : tab.error().message);
    if (tab) EXPECT_TRUE(ReceiveCmd(*tab, 2)) << "registered";
    return tab ? std::make_unique<test_support::WsClient>(std::move(*tab)) : nullptr;
  };
  auto typist = connect(user);
  auto watcher = connect(user);
  auto managing = connect(manager);
  auto nobody = connect(roleless);
  ASSERT_TRUE(typist && watcher && managing && nobody);
  // Frames of two connections may reach the hub in either order, and a subscription is not
  // answered: the typist types again (each time a new value) until the watcher sees its value.
  int typed = 0;
  auto typeUntilSeen = [&](const std::string& prefix) -> bool {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string value = prefix + " " + std::to_string(++typed);
      if (!typist->SendText(TypingInput(user.Id, task.Id, value).dump())) return false;
      const auto deadline = Clock::now() + 500ms;
      while (Clock::now() < deadline) {
        auto seen = ReceiveCmd(*watcher, 16, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!seen) break;
        if ((*seen)["Body"]["value"] == value) return true;  // older values may still arrive
      }
    }
    return false;
  };
  // The server learns where the group task is stored, and the watcher looks elsewhere.
  ASSERT_TRUE(watcher->SendText(Subscribe("/group-tasks/cat").dump()));
  ASSERT_TRUE(typeUntilSeen("before")) << server_.Stderr();
  ASSERT_TRUE(watcher->SendText(Subscribe("/users").dump()));

  ASSERT_TRUE(db_->Pause());
  auto started = Clock::now();
  ASSERT_TRUE(watcher->SendText(Subscribe("/group-tasks/cat").dump()));
  // Well below the statement limit, which is what a wait for the database would take, with room
  // for a loaded machine.
  const auto inMemory = std::chrono::milliseconds(kStatementTimeoutMs) * 3 / 4;
  ASSERT_TRUE(typeUntilSeen("stalled")) << "typing was not handled while the database is stalled";
  EXPECT_LT(Clock::now() - started, inMemory);
  // A check the cache cannot answer waits for the database and is answered "unavailable".
  ASSERT_TRUE(nobody->SendText(TypingInput(roleless.Id, task.Id, "x").dump()));
  EXPECT_TRUE(ReceiveCmd(*nobody, 48, kTimeLimit, [](int cmd) { EXPECT_NE(cmd, 25); })) << server_.Stderr();
  ASSERT_TRUE(db_->Continue());

  // The role change takes the permission away before the typist's next command.
  ASSERT_TRUE(managing->SendText(
      json{{"Cmd", 11}, {"Body", {{"UserId", user.Id}, {"RoleId", test_support::MakeRole(*store_, {})}}}}.dump()));
  ASSERT_TRUE(ReceiveCmd(*typist, 23)) << "role change announced";
  ASSERT_TRUE(typist->SendText(TypingInput(user.Id, task.Id, "after").dump()));
  EXPECT_TRUE(ReceiveCmd(*typist, 25)) << "refused after the role change";
  EXPECT_FALSE(ReceiveCmd(*watcher, 16, 500ms)) << "typing after the role change";
}

}  // namespace
