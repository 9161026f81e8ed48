#include "grouptasks/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/strings.hpp"

extern char** environ;

namespace grouptasks {
namespace {

std::string errnoText(int err) {
  // Go prints the lower-case message ("no such file or directory").
  return util::ToLower(std::strerror(err));
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  return util::ToLower(d);
}

// Keeps the whole output up to `cap`, afterwards only the last `cap` bytes. The front is
// erased only once the buffer holds twice the cap, so the copying stays linear.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  void Append(const char* data, std::size_t n) {
    buf_.append(data, n);
    if (buf_.size() >= 2 * cap_) trim();
  }

  std::string Take(std::size_t& dropped) {
    if (buf_.size() > cap_) trim();
    dropped = dropped_;
    return std::move(buf_);
  }

 private:
  void trim() {
    std::size_t cut = buf_.size() - cap_;
    buf_.erase(0, cut);
    dropped_ += cut;
  }

  std::size_t cap_;
  std::string buf_;
  std::size_t dropped_ = 0;
};

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, std::size_t maxKeptOutput) {
  ProcessResult result;

  // posix_spawnp reports a missing folder and a missing program both as ENOENT; tell them apart first.
  if (!workingDir.empty()) {
    struct stat st{};
    if (::stat(workingDir.c_str(), &st) != 0) {
      result.error = fmt::format("chdir {}: {}", workingDir, errnoText(errno));
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.error = fmt::format("chdir {}: {}", workingDir, errnoText(ENOTDIR));
      return result;
    }
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = fmt::format("pipe: {}", errnoText(errno));
    return result;
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions.a, fds[1], 2);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, workingDir.c_str());
  // Without this every descriptor of the server (sockets, database connections) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);

  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the server ignores SIGPIPE; the child must not inherit that
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions.a, &attr.a, argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT && program.find('/') == std::string::npos) {
      result.error = fmt::format("exec: \"{}\": executable file not found in $PATH", program);
    } else {
      result.error = fmt::format("fork/exec {}: {}", program, errnoText(rc));
    }
    return result;
  }
  result.started = true;

  BoundedOutput out(maxKeptOutput);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.Append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  result.output = out.Take(result.droppedBytes);

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    result.exitCode = -1;
    result.error = fmt::format("wait: {}", errnoText(errno));
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = fmt::format("exit status {}", result.exitCode);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.error = "signal: " + signalText(WTERMSIG(status));
  } else {
    result.exitCode = -1;
    result.error = "wait: unexpected status";
  }
  return result;
}

std::string KeepTail(std::string text, std::size_t maxBytes, std::size_t alreadyCut) {
  if (alreadyCut == 0 && text.size() <= maxBytes) return text;
  // The marker's length depends on the count; size it for the largest count possible.
  std::size_t worstMarker = fmt::format("[... {} bytes cut ...]\n", alreadyCut + text.size()).size();
  if (worstMarker >= maxBytes) return text.substr(0, 0);
  std::size_t room = maxBytes - worstMarker;
  std::size_t start = text.size() > room ? text.size() - room : 0;
  // Never begin inside a multi-byte sequence.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::string out = fmt::format("[... {} bytes cut ...]\n", alreadyCut + start);
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace grouptasks
