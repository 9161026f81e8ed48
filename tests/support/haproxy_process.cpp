/*
 * Runs haproxy as a child process, hands it the test's ports and paths through environment
 * variables and watches it over its runtime socket. Start creates the temp folder for socket and
 * log, then tries Launch up to three times; Launch returns true once the socket answers and both
 * servers are up. The status queries send a new "show stat" on each call, so nothing they report
 * is cached. The folder lasts as long as the object, while port and pid belong to the latest
 * launch.
 */
#include "support/haproxy_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/poll.hpp"
#include "support/server_process.hpp"

#ifndef DASHBOARD_HAPROXY_CONFIG
#define DASHBOARD_HAPROXY_CONFIG "deploy/haproxy.cfg"
#endif

namespace test_support {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty cells between commas are kept, so "a,,b" gives three cells and positions still match those
// of the header line.
std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) out.push_back(cell);
  return out;
}

}  // namespace

std::string HaproxyProcess::Binary() {
  // The stages run with Debian's own search path; a developer's shell may lack /usr/sbin.
  const char* path = std::getenv("PATH");
  // The added folders come last, so a haproxy on PATH wins. An unset PATH only leaves an empty
  // entry, which the loop skips.
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "haproxy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

std::string HaproxyProcess::ConfigPath() { return DASHBOARD_HAPROXY_CONFIG; }

std::unique_ptr<HaproxyProcess> HaproxyProcess::Start(const std::vector<int>& serverPorts) {
  if (Binary().empty()) return nullptr;
  auto proxy = std::unique_ptr<HaproxyProcess>(new HaproxyProcess());
  std::string tmpl = (fs::temp_directory_path() / "dashboard-haproxy.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  proxy->dir_ = tmpl;
  // The free port may be taken by another test's process before haproxy binds it; then it ends
  // at once and is started again on another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (proxy->Launch(serverPorts)) return proxy;
    // Another port helps only against a failed bind; after any other failure the loop ends and the
    // log goes into the test's message.
    if (proxy->Log().find("cannot bind socket") == std::string::npos) break;
  }
  ADD_FAILURE() << "haproxy did not come up with " << ConfigPath() << ":\n" << proxy->Log();
  return nullptr;
}

bool HaproxyProcess::Launch(const std::vector<int>& serverPorts) {
  // Ends a child left by an earlier attempt before its pid is overwritten; on the first launch
  // this does nothing.
  Stop();
  port_ = FreePort();
  std::vector<std::string> envStrings = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "DASHBOARD_FRONTEND=127.0.0.1:" + std::to_string(port_),
      "DASHBOARD_APP1=127.0.0.1:" + std::to_string(serverPorts.size() > 0 ? serverPorts[0] : 1),
      "DASHBOARD_APP2=127.0.0.1:" + std::to_string(serverPorts.size() > 1 ? serverPorts[1] : 1),
      "DASHBOARD_ADMIN_SOCKET=" + dir_ + "/admin.sock",
      // Quick checks, so that a killed server is taken out within half a second.
      "DASHBOARD_CHECK_INTER=200ms",
      // Short, so that a test sees tabs outlive it (the tunnel time-out holds them).
      "DASHBOARD_IDLE_TIMEOUT=" + std::string(kIdleTimeout),
  };
  // The pointers lead into envStrings, which must stay unchanged until the spawn is done.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = dir_ + "/haproxy.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Keeps the test's other descriptors, such as listening sockets, from staying open in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string binary = Binary();
  // Keeps haproxy in the foreground, so pid_ is the serving process that Stop kills and waits for.
  std::string foreground = "-db";
  std::string file = "-f";
  std::string config = ConfigPath();
  char* argv[] = {binary.data(), foreground.data(), file.data(), config.data(), nullptr};
  int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return false;
  }
  // Reaps a child that has ended and resets pid_, so that Stop does not signal a pid the system
  // may have given away again.
  auto alive = [&] {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  };
  // Up when the runtime socket answers; then both servers must pass their checks.
  if (!PollFor([&] { return !alive() || Admin("show info").has_value(); }, std::chrono::seconds(10)) || !alive()) {
    // The poll also stops when the child dies, so a failed bind gets here without using up the ten
    // seconds.
    return false;
  }
  for (const char* server : {"app1", "app2"}) {
    if (!WaitForServer(server, "UP")) {
      ADD_FAILURE() << "haproxy: " << server << " is " << ServerStatus(server);
      return false;
    }
  }
  return true;
}

HaproxyProcess::~HaproxyProcess() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void HaproxyProcess::Stop() {
  // Guards the kill below: with pid -1 it would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<std::string> HaproxyProcess::Admin(const std::string& command) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/admin.sock";
  // The terminating zero must fit too: with the 108 bytes of Linux, the longest accepted path has
  // 107 characters.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return std::nullopt;
  }
  // Without "prompt" the socket answers one command and closes.
  std::string answer;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream, an error and the five-second receive timeout all end the loop. What arrived
    // by then is returned, so a silent proxy gives an empty or partial answer, not nullopt.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Finds the column by its name in the "# " header line, not by a fixed position. With the header
// "# pxname,svname,scur" and the line "dashboard,app1,3", asking for "scur" of app1 takes index 2
// and gives "3".
std::string HaproxyProcess::StatField(const std::string& server, const std::string& column) const {
  auto stat = Admin("show stat");
  if (!stat) return "";
  std::istringstream in(*stat);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      header = SplitCsv(line.substr(2));
      continue;
    }
    auto cells = SplitCsv(line);
    if (cells.size() < 2 || cells[0] != "dashboard" || cells[1] != server) continue;
    for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) {
      if (header[i] == column) return cells[i];
    }
  }
  return "";
}

std::string HaproxyProcess::ServerStatus(const std::string& server) const { return StatField(server, "status"); }

bool HaproxyProcess::WaitForServer(const std::string& server, const std::string& status,
                                   std::chrono::milliseconds timeout) const {
  // Compares only the beginning, so "UP" also accepts "UP 1/2". An unreachable socket gives an
  // empty status, which keeps the poll going.
  return PollFor([&] { return ServerStatus(server).rfind(status, 0) == 0; }, timeout);
}

int HaproxyProcess::CurrentSessions(const std::string& server) const {
  const std::string scur = StatField(server, "scur");
  // -1 means the count is unknown, as distinct from 0 sessions.
  return scur.empty() ? -1 : std::atoi(scur.c_str());
}

std::string HaproxyProcess::Log() const { return ReadAll(dir_ + "/haproxy.log"); }

}  // namespace test_support
