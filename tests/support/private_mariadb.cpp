/*
 * Gives a test its own database server to stop, freeze and restart. The mariadb-local script does
 * the starting and stopping, while pause and continue are signals sent straight to the server
 * process. The temp folder chosen in Start ties these together: it is passed to each script call
 * and holds the pid file that the signals depend on. SilentListener stands apart and just holds a
 * listening socket.
 */
#include "support/private_mariadb.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "util/uuid.hpp"

namespace test_support {
namespace {

const std::string kScript = std::string(DASHBOARD_FIXTURES_DIR) + "/../../../scripts/mariadb-local";

// Runs the script; its output, or nothing when it failed (the output then goes to `failure`).
std::optional<std::string> RunScript(const std::string& args, std::string* failure = nullptr) {
  std::string out;
  FILE* p = ::popen(("'" + kScript + "' " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose gives the shell's wait status, so a non-zero exit or a death by signal both count as
  // failure. Standard error was merged into the output, so `failure` carries the script's error
  // text too.
  if (::pclose(p) != 0) {
    if (failure != nullptr) *failure = out;
    return std::nullopt;
  }
  return out;
}

std::string Value(const std::string& env, const std::string& key) {
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    // The "=" in the prefix stops a key from matching a longer name that begins with it. For
    // "MARIADB_PORT=3307" the key has 12 characters, so the value starts at index 13 and is
    // "3307".
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

}  // namespace

std::unique_ptr<PrivateMariaDb> PrivateMariaDb::Start() {
  if (std::getenv("DASHBOARD_TEST_DB_HOST") == nullptr) return nullptr;
  std::unique_ptr<PrivateMariaDb> db(new PrivateMariaDb());
  db->dir_ = (std::filesystem::temp_directory_path() / ("dashboard-mdb-" + util::NewUuidV4().substr(0, 8))).string();
  std::string why;
  std::string env;
  {
    // The first start installs the system tables through the shared /tmp: one at a time across
    // the test processes that ctest runs side by side.
    int lock = ::open("/tmp/dashboard-mdb-install.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Blocks until other holders let go; closing the descriptor releases the lock. O_CLOEXEC
    // matters here: a server that inherited the descriptor would keep the lock held after the
    // close below.
    if (lock >= 0) ::flock(lock, LOCK_EX);
    env = RunScript("start '" + db->dir_ + "' 0", &why).value_or("");
    if (lock >= 0) ::close(lock);
  }
  if (env.empty()) {
    ADD_FAILURE() << "private MariaDB did not start: " << why;
    return nullptr;
  }
  db->port = Value(env, "MARIADB_PORT");
  db->user = Value(env, "MARIADB_USERNAME");
  db->password = Value(env, "MARIADB_PASSWORD");
  return db;
}

PrivateMariaDb::~PrivateMariaDb() {
  if (paused_) Continue();
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Read afresh on each call because a restart changes the pid. A missing or unreadable file gives
// 0, which callers must reject: kill(0, ...) would signal the test's own process group.
int PrivateMariaDb::Pid() const {
  std::ifstream in(dir_ + "/mysqld.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

bool PrivateMariaDb::Stop() {
  // A process held by SIGSTOP cannot run its shutdown work, so it is resumed first.
  if (paused_) Continue();
  return RunScript("stop '" + dir_ + "'").has_value();
}

bool PrivateMariaDb::Restart() { return RunScript("start '" + dir_ + "' " + port).has_value(); }

bool PrivateMariaDb::Pause() {
  int pid = Pid();
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  paused_ = true;
  return true;
}

bool PrivateMariaDb::Continue() {
  int pid = Pid();
  if (pid <= 0 || ::kill(pid, SIGCONT) != 0) return false;
  paused_ = false;
  return true;
}

SilentListener::SilentListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A deep backlog: the kernel completes the handshakes, nobody ever reads.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1024) != 0) {
    ::close(fd_);
    // Makes Listening() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace test_support
