/*
 * Runs the server as a child process in a temporary folder and watches it through its process id
 * and two log files. Start replaces a child that is still running, builds its environment and
 * sends its output to files, which the waiting methods read again on each poll. pid_ is -1
 * whenever there is no child left to signal or reap. Running does more than ask: it reaps an ended
 * child and stores the exit status that WaitForExit returns. A .env file has to be written before
 * Start if the server is to find it there at startup.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef DASHBOARD_SERVER_BINARY
#define DASHBOARD_SERVER_BINARY "dashboard-server"
#endif

extern char** environ;

namespace test_support {
namespace {

// A file that can't be opened gives an empty string, so polling a log that doesn't exist yet just
// finds nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A condition that came true during the last sleep still counts, and a timeout of zero still
  // gets one check.
  return done();
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back which port it took.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

ServerProcess::ServerProcess() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dashboard-it.XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable copy ending in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  workDir_ = buf.data();
}

ServerProcess::~ServerProcess() {
  // The server has to be gone before its folder is removed, or it could still be creating files
  // there. The error_code overload keeps a failed removal from throwing out of the destructor.
  Kill();
  std::error_code ec;
  std::filesystem::remove_all(workDir_, ec);
}

void ServerProcess::WriteEnvFile(const std::map<std::string, std::string>& values) const {
  // Truncating means that each call replaces the whole file and keeps no earlier keys. Values are
  // written as they are, without quoting.
  std::ofstream out(Path(".env"), std::ios::binary | std::ios::trunc);
  for (const auto& [k, v] : values) out << k << '=' << v << '\n';
}

std::map<std::string, std::string> ServerProcess::BaseEnv(const std::string& dbHost, const std::string& dbPort,
                                                          const std::string& dbUser,
                                                          const std::string& dbPassword,
                                                          const std::string& dbName, int port) {
  // The folder values are relative and work because Start makes the working folder the child's
  // current directory.
  return {
      {"DEBUG", "false"},
      {"COLORIZED_OUTPUT", "false"},
      {"HOST", "127.0.0.1"},
      {"PORT", std::to_string(port)},
      {"FOLDER_GROUPTASKS_GROUPS", "./groupTasks/groups/"},
      {"FOLDER_GROUPTASKS_RUNNINGTASKS", "./groupTasks/runningTasks/"},
      {"FOLDER_PUBLIC_STATIC", "./public/"},
      {"MARIADB_HOSTNAME", dbHost},
      {"MARIADB_PORT", dbPort},
      {"MARIADB_USERNAME", dbUser},
      {"MARIADB_PASSWORD", dbPassword},
      {"MARIADB_DATABASE_NAME", dbName},
      {"INITIAL_ADMIN_PASSWORD", "admin-password-1"},
  };
}

void ServerProcess::Start(const std::map<std::string, std::string>& environment) {
  Kill();
  std::vector<std::string> envStrings;
  // The sanitizer settings reach the server too, so that its reports land where the test
  // stages look for them.
  for (const char* key : {"PATH", "HOME", "TZ", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                          "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(key)) envStrings.push_back(std::string(key) + "=" + v);
  }
  for (const auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envStrings, so they are collected only once it is complete; a later
  // push_back could move the strings and leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = Path("stdout.log");
  std::string err = Path("stderr.log");
  // Truncation gives each start empty logs, so text from an earlier run can't satisfy a wait on
  // this one.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the log files are opened before the
  // directory changes.
  posix_spawn_file_actions_addchdir_np(&actions, workDir_.c_str());
  // Keeps the test's other descriptors out of the child. An inherited socket would stay open there
  // after the test had closed its own copy.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string binary = DASHBOARD_SERVER_BINARY;
  std::string shell = "/bin/bash";
  std::string dashC = "-c";
  // The argument after the script becomes $0, here the server binary. exec replaces the shell
  // under the same process id, so pid_ refers to the server itself.
  std::string script = "trap '' CHLD; exec \"$0\"";
  char* direct[] = {binary.data(), nullptr};
  char* wrapped[] = {shell.data(), dashC.data(), script.data(), binary.data(), nullptr};
  // Clears the status of an earlier run, so that a timeout or a kill in this one can't report it.
  exitStatus_ = -1;
  const std::string& program = startWithChildSignalsIgnored ? shell : binary;
  char** argv = startWithChildSignalsIgnored ? wrapped : direct;
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) throw std::runtime_error("could not start " + binary);
}

bool ServerProcess::StartAndWaitForPort(int port, const std::map<std::string, std::string>& environment,
                                        std::chrono::milliseconds timeout) {
  Start(environment);
  // A port that FreePort found free may meanwhile be taken by another test's process, so an
  // answer on it proves nothing; the server's own line after its listen() does.
  const std::string line = "HTTP server listening on http://";
  const std::string end = ":" + std::to_string(port) + "\n";
  auto listening = [&] {
    const std::string out = Stdout();
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      auto stop = out.find('\n', at);
      // For port 8080 `end` is ":8080\n", six characters compared against the tail of the line
      // including its newline. A line still being written has no newline and is left for the next
      // poll, and port 80 doesn't match a line ending in 8080.
      if (stop != std::string::npos && out.compare(stop + 1 - end.size(), end.size(), end) == 0) return true;
    }
    return false;
  };
  // An ended server stops the polling early, and the last Running call turns that case into false.
  // After a plain timeout the process is left running.
  return PollFor([&] { return !Running() || listening(); }, timeout) && Running();
}

bool ServerProcess::Running() {
  if (pid_ < 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // The status can be collected only once, so it is stored here. An exit with 3 gives 3; a death
  // by SIGKILL, signal 9, gives 137.
  if (r == pid_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return false;
}

int ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  // With no child left this returns the stored status at once. Kill stores none, so after killing
  // a running server the result is -1.
  if (!PollFor([&] { return !Running(); }, timeout)) return -1;
  return exitStatus_;
}

void ServerProcess::Kill() {
  // The guard matters beyond saving a call: kill with -1 would signal every process the user may
  // signal.
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is reaped, so no zombie remains and a following Start or folder removal
  // doesn't overlap with it.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::Signal(int sig) {
  if (pid_ >= 0) ::kill(pid_, sig);
}

std::string ServerProcess::Stdout() const { return ReadFile(Path("stdout.log")); }
std::string ServerProcess::Stderr() const { return ReadFile(Path("stderr.log")); }

bool ServerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  // Searches everything written since the last Start, so text logged before the call counts. It
  // doesn't notice an ended server and then waits out the full timeout.
  return PollFor([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

bool ServerProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollFor([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

}  // namespace test_support
