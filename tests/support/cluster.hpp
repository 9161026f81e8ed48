#pragma once
// Two server processes behind HAProxy, as operators run them: one database, one private Redis
// (REDIS_URL of both), one shared folder for the groups, the public files and the step logs,
// and a working folder of its own for each process (its running tasks, its Python environment).
//
//   std::string why;
//   auto cluster = test_support::Cluster::Start({.groups = {"cluster/c_quick"}}, &why);
//   if (!cluster) GTEST_SKIP() << why;         // redis-server, haproxy or the database missing
//   ConnectTab(cluster->ProxyPort(), token);   // a tab on app1 or app2, round robin
//   cluster->Server(1).Kill();                 // app2 dies; its tabs reconnect to app1
//
// Start fails the test (and gives nullptr with an empty reason) when something that is
// installed does not come up.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "support/fake_log_manager.hpp"
#include "support/haproxy_process.hpp"
#include "support/redis_process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace test_support {

struct ClusterOptions {
  // Added to both servers' .env, over the base values.
  std::map<std::string, std::string> env;
  // Group folders copied into the shared groups folder, relative to the test fixtures folder
  // (e.g. "cluster/c_quick").
  std::vector<std::string> groups;
};

class Cluster {
 public:
  static constexpr int kServers = 2;

  // nullptr with `skipReason` set when redis-server or haproxy is not installed or no test
  // database is configured; nullptr with an empty reason (and a test failure) when a part did not
  // start.
  static std::unique_ptr<Cluster> Start(const ClusterOptions& options, std::string* skipReason);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  ServerProcess& Server(int i) { return *servers_.at(static_cast<std::size_t>(i)); }
  int ServerPort(int i) const { return ports_.at(static_cast<std::size_t>(i)); }
  // HAProxy's name of server i: "app1", "app2".
  static std::string ServerName(int i) { return "app" + std::to_string(i + 1); }
  int ProxyPort() const { return proxy_->Port(); }
  HaproxyProcess& Proxy() { return *proxy_; }
  RedisProcess& Redis() { return *redis_; }
  TestDatabase& Db() { return *db_; }
  store::Database& Store() { return *store_; }
  FakeLogManager& LogManager() { return *logManager_; }

  // The shared folder and its parts (each ends in "/").
  const std::string& SharedDir() const { return shared_; }
  std::string GroupsDir() const { return shared_ + "groups/"; }
  std::string PublicDir() const { return shared_ + "public/"; }

  // The server whose standard error shows `text` (0 or 1), polling up to `timeout`; -1 when
  // neither does.
  int ServerLogging(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The running server that holds the working folder of a group task now; -1 when none does.
  int ServerRunning(const std::string& groupTaskId);

  // Starts server i again (after Kill or its exit) on its port with its .env; true when it
  // listens. HAProxy takes it in once its checks pass (unless it was drained or disabled there).
  bool Restart(int i);

 private:
  Cluster() = default;
  bool StartServer(int i);

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<RedisProcess> redis_;
  std::unique_ptr<FakeLogManager> logManager_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::vector<int> ports_;
  std::unique_ptr<HaproxyProcess> proxy_;
  std::unique_ptr<store::Database> store_;
  std::vector<std::map<std::string, std::string>> envs_;  // the .env of each server
  std::map<std::string, std::string> environment_;        // the process environment of both
  std::string shared_;
};

}  // namespace test_support
