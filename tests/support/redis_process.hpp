#pragma once
// A Redis server of a test's own: Debian's redis-server on a free port of 127.0.0.1, in a temp
// folder, without persistence. It can be stopped and started again on the same port, or paused
// with SIGSTOP (it keeps its connections and answers nothing).
//
//   auto redis = test_support::RedisProcess::Create();
//   if (!redis) GTEST_SKIP() << "redis-server is not installed";
//   env["REDIS_URL"] = redis->Url();
//   redis->Stop(); ... redis->Start();
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class RedisProcess {
 public:
  // nullptr when redis-server cannot be found; a server that does not come up is a test
  // failure and also gives nullptr. `password` (optional) becomes `requirepass`.
  static std::unique_ptr<RedisProcess> Create(const std::string& password = "");
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // Orderly stop (SIGTERM, then SIGKILL after 5 s); true when it ended.
  bool Stop();
  // Starts again on the same port; true when it answers PING.
  bool Start();
  // SIGSTOP / SIGCONT.
  bool Pause();
  bool Continue();
  bool Running() const { return pid_ > 0; }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }
  // redis://[:password@]127.0.0.1:port/db
  std::string Url(int db = 0) const;

  // Runs one command through redis-cli (arguments passed as they are, no shell) and returns its
  // output with the trailing newline removed; nullopt when redis-cli failed.
  std::optional<std::string> Cli(const std::vector<std::string>& args) const;
  // True when PING answers PONG.
  bool Ping() const;

 private:
  RedisProcess() = default;
  bool Launch();
  std::string dir_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace test_support
