/*
 * Lets a test push group task commands straight into their registered handlers, with no socket in
 * between, and then look at the effects. SetUpEnv comes first, since it fills the process-wide
 * config, catalogue and store that the other helpers rely on. AddUser and Listen then supply
 * permissions and subscribed tabs, and Run dispatches a command. Results are read from the
 * recording connections or, through WaitForAudit, from the bodies the fake log manager received.
 * The catalogue and client registry outlive a single test, so TearDown takes the entries out
 * again.
 */
#pragma once
// Shared set-up of the group task command tests: a private database, the fixture groups copied
// into a temporary server folder tree, recording clients in the registry, the command table with
// the group task commands, and a fake log manager that receives the audit lines.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/catalogue_cache.hpp"
#include "grouptasks/hub_commands.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/registry.hpp"
#include "realtime/socket_client.hpp"
#include "store/database.hpp"
#include "support/fake_log_manager.hpp"
#include "support/test_database.hpp"
#include "support/recording_connection.hpp"

namespace grouptasks_test {

using nlohmann::json;
using namespace std::chrono_literals;

using test_support::RecordingConnection;

// Polls on the caller's thread, testing `done` before the clock: a condition that already holds
// succeeds even with a zero timeout. A slow `done` can overrun the limit, as the deadline is only
// looked at between calls.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class GroupTasksEnv : public ::testing::Test {
 protected:
  // `fixtureGroups` is a folder under the fixtures, copied as the groups folder.
  void SetUpEnv(const std::string& fixtureGroups) {
    testDb_ = test_support::TestDatabase::Create();
    // Skipping, like a failed ASSERT below, only returns from this function; a caller with further
    // set-up has to check for it before going on.
    if (!testDb_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    auto st = store::InitDatabase(testDb_->Settings(), false);
    ASSERT_TRUE(st) << st.error().message;

    std::string tmpl = (std::filesystem::temp_directory_path() / "gt-cmd-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. root_ is set only
    // once the folder exists, which keeps TearDown from removing a path that was never created.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::copy(std::string(DASHBOARD_FIXTURES_DIR) + "/" + fixtureGroups, root_ + "/groups",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root_ + "/running");
    std::filesystem::create_directories(root_ + "/public");
    config::Config cfg;
    cfg.FolderPaths = {root_ + "/groups/", root_ + "/running/", root_ + "/public/"};
    cfg.GroupTasksVenv = root_ + "/venv/";
    config::SetCfg(cfg);
    // Categories loaded by an earlier test in the same process would otherwise mix with this
    // fixture's groups.
    ClearCatalogue();
    ASSERT_TRUE(grouptasks::InitLoadCategoryGroups(cfg.FolderPaths.GroupTasksGroups));

    logging::SetLogManagerServerUrl(logManager_.Url());
    ASSERT_TRUE(grouptasks::RegisterGroupTaskCommands(handlers_));
  }

  // Also runs after a skipped or half-finished set-up, when clients_ and root_ may still be empty.
  void TearDown() override {
    for (auto& c : clients_) realtime::DeleteClientByConn(c.conn.get());
    ClearCatalogue();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  static void ClearCatalogue() {
    for (const auto& cg : grouptasks::cache::GetCategoryGroups()) grouptasks::cache::RemoveCategory(cg.Category);
  }

  std::string Groups() const { return root_ + "/groups/"; }
  std::string Running() const { return root_ + "/running/"; }

  // A registered tab of `userId` subscribed to `topic`.
  RecordingConnection& Listen(const std::string& userId, const std::string& topic) {
    Client c;
    c.conn = std::make_shared<RecordingConnection>();
    // The running number keeps ids distinct when one user listens twice, e.g. "session-0-u1" and
    // "session-1-u1".
    std::string sessionId = "session-" + std::to_string(clients_.size()) + "-" + userId;
    c.client = std::make_shared<realtime::SocketClient>(
        c.conn, realtime::Locals{{"sessionId", sessionId}, {"userId", userId}});
    c.client->SessionId = sessionId;
    c.client->UserId = userId;
    realtime::AddSocketClient(sessionId, c.client);
    realtime::SubscribeClient(*c.client, topic);
    clients_.push_back(c);
    // The reference points at the heap object, not into the vector, so it stays valid when later
    // calls make clients_ grow.
    return *clients_.back().conn;
  }

  static void AddUser(const std::string& userId, const std::string& roleId, const std::vector<std::string>& perms) {
    store::User u;
    u.Id = userId;
    u.RoleId = roleId;
    u.Username = "name-" + userId;
    u.Email = userId + "@example.org";
    ASSERT_TRUE(store::DB().Insert(u));
    // Permissions belong to the role, so every user added with the same roleId shares them.
    for (const auto& p : perms) ASSERT_TRUE(store::DB().Insert(store::RolePermission{roleId, p}));
  }

  // Runs a received command through the table as the hub does after its checks.
  void Run(int cmd, const std::string& userId, const json& body) {
    const auto* spec = realtime::FindReceivedCommand(cmd);
    ASSERT_NE(spec, nullptr);
    ASSERT_FALSE(realtime::CheckBodyTypes(*spec, body).has_value()) << body.dump();
    const auto* handler = handlers_.Find(cmd);
    ASSERT_NE(handler, nullptr);
    realtime::ReceivedMessage message{cmd, body};
    // This session id never equals one made by Listen, so the command does not appear to come from
    // a listening tab.
    realtime::CommandContext ctx{nullptr, userId, "session-of-" + userId, message, *spec};
    (*handler)(ctx);
  }

  // Waits until an audit line containing `text` arrived at the fake log manager.
  bool WaitForAudit(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return HasAudit(text); }, timeout);
  }
  // Looks for a substring in each line received so far, including those from earlier commands, so
  // `text` should be specific to the action under test.
  bool HasAudit(const std::string& text) {
    for (const auto& body : logManager_.Bodies()) {
      auto j = json::parse(body, nullptr, false);
      if (j.is_discarded()) continue;
      // A JSON object without "Logs" gives null here, and the loop then runs zero times.
      for (const auto& line : j["Logs"]) {
        if (line.get<std::string>().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  std::unique_ptr<test_support::TestDatabase> testDb_;
  std::string root_;
  test_support::FakeLogManager logManager_;
  realtime::CommandHandlers handlers_;

 private:
  struct Client {
    std::shared_ptr<RecordingConnection> conn;
    std::shared_ptr<realtime::SocketClient> client;
  };
  std::vector<Client> clients_;
};

}  // namespace grouptasks_test
