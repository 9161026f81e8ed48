/*
 * Runs several server processes behind HAProxy for one test, sharing a database, Redis, a fake log
 * manager and a temporary folder. Start brings the parts up in order of need and returns null if
 * one is missing or fails. StartServer serves both the first start and Restart, and whether proxy_
 * is set decides if a server may still change its port. The destructor takes everything down
 * again, also after a Start that ended halfway.
 */
#include "support/cluster.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/poll.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // The two extra directories are searched last and also cover an unset PATH. Empty entries, as in
  // "/a::/b", are skipped below.
  std::istringstream in(std::string(path ? path : "") + ":/usr/sbin:/usr/bin");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Cluster> Cluster::Start(const ClusterOptions& options, std::string* skipReason) {
  // Null with an empty reason tells the caller that a test failure was recorded, not that the test
  // should be skipped.
  skipReason->clear();
  if (!OnPath("redis-server")) {
    *skipReason = "redis-server is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  if (HaproxyProcess::Binary().empty()) {
    *skipReason = "haproxy is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  // From here each early return destroys a partly filled cluster, so the destructor has to cope
  // with members that were never set.
  auto cluster = std::unique_ptr<Cluster>(new Cluster());
  cluster->db_ = TestDatabase::Create();
  if (!cluster->db_) {
    // A configured database that cannot be reached is already a failure of Create.
    if (!::testing::Test::HasFailure()) *skipReason = TestDatabase::kSkipReason;
    return nullptr;
  }
  cluster->redis_ = RedisProcess::Create();
  if (!cluster->redis_) {
    ADD_FAILURE() << "redis-server did not start";
    return nullptr;
  }
  cluster->logManager_ = std::make_unique<FakeLogManager>();

  std::string tmpl = (fs::temp_directory_path() / "dashboard-cluster.XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
  // buffer.
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  cluster->shared_ = tmpl + "/";
  for (const char* sub : {"groups", "public", "logs"}) fs::create_directories(cluster->shared_ + sub);
  for (const auto& group : options.groups) {
    fs::path from = fs::path(DASHBOARD_FIXTURES_DIR) / group;
    // Only the last path component is kept: "a/b" lands in the groups folder as "b", so two groups
    // must not end in the same name.
    fs::copy(from, fs::path(cluster->GroupsDir()) / from.filename(), fs::copy_options::recursive);
  }

  cluster->environment_ = {{"REDIS_URL", cluster->redis_->Url()}};
  for (int i = 0; i < kServers; ++i) {
    auto server = std::make_unique<ServerProcess>();
    int port = FreePort();
    auto env = ServerProcess::BaseEnv(cluster->db_->host, cluster->db_->port, cluster->db_->user,
                                      cluster->db_->password, cluster->db_->database, port);
    env["FOLDER_GROUPTASKS_GROUPS"] = cluster->GroupsDir();
    env["FOLDER_PUBLIC_STATIC"] = cluster->PublicDir();
    env["FOLDER_GROUPTASKS_LOGS"] = cluster->shared_ + "logs/";
    env["LOG_MANAGER_SERVER_URL"] = cluster->logManager_->Url();
    // Applied last, so a test's value replaces any set above.
    for (const auto& [k, v] : options.env) env[k] = v;
    server->WriteEnvFile(env);
    // envs_, servers_ and ports_ are parallel: index i means the same server in all three.
    cluster->envs_.push_back(env);
    cluster->servers_.push_back(std::move(server));
    cluster->ports_.push_back(port);
  }
  // One after the other: the first makes the tables and the first administrator.
  for (int i = 0; i < kServers; ++i) {
    if (!cluster->StartServer(i)) return nullptr;
  }
  // HAProxy gets the ports only once every server is up, because StartServer may have changed some
  // of them.
  cluster->proxy_ = HaproxyProcess::Start(cluster->ports_);
  if (!cluster->proxy_) return nullptr;
  auto opened = store::Database::Open(cluster->db_->Settings());
  if (!opened) {
    ADD_FAILURE() << "cannot open the cluster's database: " << opened.error().message;
    return nullptr;
  }
  cluster->store_ = std::move(*opened);
  return cluster;
}

bool Cluster::StartServer(int i) {
  ServerProcess& server = Server(i);
  auto& env = envs_.at(static_cast<std::size_t>(i));
  // Only a taken port leads to another try; any other failure ends the loop at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (server.StartAndWaitForPort(ServerPort(i), environment_)) return true;
    // A port that FreePort found free may be taken meanwhile by another test's process: before
    // HAProxy knows the port, the server moves to another one.
    if (proxy_ || server.Stderr().find("Address already in use") == std::string::npos) break;
    ports_[static_cast<std::size_t>(i)] = FreePort();
    // The port list, the kept environment and the file have to change together, or the wait would
    // watch a different port from the one the server is given.
    env["PORT"] = std::to_string(ServerPort(i));
    server.WriteEnvFile(env);
  }
  ADD_FAILURE() << ServerName(i) << " did not start:\n" << server.Stderr();
  return false;
}

Cluster::~Cluster() {
  // Proxy and servers go first, while the database, Redis and log manager they use still exist.
  proxy_.reset();
  servers_.clear();
  store_.reset();
  redis_.reset();
  logManager_.reset();
  db_.reset();
  std::error_code ec;
  // An empty name means Start ended before making the folder. The error code keeps a failed
  // removal from throwing out of the destructor.
  if (!shared_.empty()) fs::remove_all(shared_, ec);
}

int Cluster::ServerLogging(const std::string& text, std::chrono::milliseconds timeout) {
  int found = -1;
  // The poll's own result is not needed: found stays -1 on a time-out. If several servers logged
  // the text, the lowest index wins.
  PollFor(
      [&] {
        for (int i = 0; i < kServers; ++i) {
          if (Server(i).Stderr().find(text) != std::string::npos) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

int Cluster::ServerRunning(const std::string& groupTaskId) {
  for (int i = 0; i < kServers; ++i) {
    // A killed server leaves its folders behind.
    if (Server(i).Running() && fs::exists(Server(i).Path("groupTasks/runningTasks/" + groupTaskId))) return i;
  }
  return -1;
}

// Once the proxy is up the server must come back on its old port, so a port taken meanwhile is a
// failure here, not a reason to move.
bool Cluster::Restart(int i) { return StartServer(i); }

}  // namespace test_support
