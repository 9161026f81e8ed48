/*
 * Runs a private redis-server as a direct child of the test and talks to it through redis-cli.
 * Create picks the folder and port once; Launch writes the configuration from them, spawns the
 * server and polls until it answers PING, so a later Start comes back at the same address. pid_
 * and paused_ carry the state between calls: a positive pid_ means a child that has not been
 * reaped yet, and paused_ makes Ping fail at once and Stop resume the server first.
 */
#include "support/redis_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "util/uuid.hpp"

extern char** environ;

namespace test_support {
namespace {

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs `argv` with stdout captured; exit status in `status`.
std::optional<std::string> Capture(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  // Both pipe ends close on exec, and the dup2 below gives the child a descriptor 1 without that
  // flag. The child therefore holds the write end solely as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // read reports the end once no write end is open, which is why the parent closed its own copy
  // first. Reading before waitpid also keeps a child with more output than the pipe can hold from
  // blocking forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *status = st;
  return out;
}

}  // namespace

std::unique_ptr<RedisProcess> RedisProcess::Create(const std::string& password) {
  // A missing program returns before any test failure is recorded, so the caller can skip; a
  // failed launch below does record one.
  if (FindProgram("redis-server").empty()) return nullptr;
  std::unique_ptr<RedisProcess> r(new RedisProcess());
  r->password_ = password;
  r->dir_ = (std::filesystem::temp_directory_path() / ("dashboard-redis-" + util::NewUuidV4().substr(0, 8))).string();
  std::filesystem::create_directories(r->dir_);
  r->port_ = FreePort();
  if (!r->Launch()) {
    ADD_FAILURE() << "private redis-server did not start (log in " << r->dir_ << "/redis.log)";
    return nullptr;
  }
  return r;
}

// False when the spawn fails, the server exits early or 20 seconds pass without a PONG. In the
// last case pid_ stays set, so Stop can still end the process.
bool RedisProcess::Launch() {
  {
    // No persistence: the shared state it holds is rebuilt by the servers.
    std::ofstream conf(dir_ + "/redis.conf", std::ios::trunc);
    // The enclosing block closes the stream, so the file is complete on disk before redis-server
    // opens it.
    conf << "bind 127.0.0.1\nport " << port_ << "\ndir " << dir_ << "\nlogfile " << dir_
         << "/redis.log\nsave \"\"\nappendonly no\ndaemonize no\nprotected-mode yes\n"
         << "unixsocket \"\"\n";
    if (!password_.empty()) conf << "requirepass \"" << password_ << "\"\n";
  }
  std::string server = FindProgram("redis-server");
  std::string conf = dir_ + "/redis.conf";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Keeps the test's other open descriptors out of the server, which would otherwise hold
  // inherited sockets and pipes open for as long as it runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char* argv[] = {server.data(), conf.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, server.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (Ping()) return true;
    int st = 0;
    // An early exit, for example because the port was taken, ends the wait at once. The call also
    // reaps the child, so pid_ is cleared and no later signal can hit a reused pid.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RedisProcess::~RedisProcess() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool RedisProcess::Stop() {
  if (pid_ <= 0) return true;
  // SIGTERM stays pending while a process is stopped. Without this the loop below would use up its
  // 5 seconds and end in SIGKILL.
  if (paused_) Continue();
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int st = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return true;
}

bool RedisProcess::Start() {
  if (pid_ > 0) return Ping();
  // The port was ours a moment ago; redis-server sets SO_REUSEADDR, so it binds again at once.
  return Launch();
}

bool RedisProcess::Pause() {
  // The pid_ check is essential: pid_ is -1 when nothing runs, and kill(-1, ...) signals every
  // process the user may signal.
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
  paused_ = true;
  return true;
}

bool RedisProcess::Continue() {
  if (pid_ <= 0 || ::kill(pid_, SIGCONT) != 0) return false;
  paused_ = false;
  return true;
}

std::string RedisProcess::Url(int db) const {
  std::string auth = password_.empty() ? "" : ":" + password_ + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
}

std::optional<std::string> RedisProcess::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{FindProgram("redis-cli"), "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (!password_.empty()) {
    argv.push_back("--no-auth-warning");
    argv.push_back("-a");
    argv.push_back(password_);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  auto out = Capture(argv, &status);
  // An exit code exists only after a normal exit, so WIFEXITED is tested first. A command that
  // succeeds with no output gives an empty string, not nullopt.
  if (!out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

bool RedisProcess::Ping() const {
  // The kernel still accepts connections for a stopped server, so redis-cli would connect and then
  // wait for a reply that cannot come.
  if (paused_) return false;
  auto out = Cli({"PING"});
  return out && *out == "PONG";
}

}  // namespace test_support
