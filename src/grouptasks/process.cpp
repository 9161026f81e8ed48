#include "grouptasks/process.hpp"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "grouptasks/child_env.hpp"
#include "grouptasks/step_limits.hpp"
#include "grouptasks/python_env.hpp"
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

std::string GlobalInputsEnvEntry(const std::string& storedGlobalInputs) {
  return "GLOBAL_INPUTS=" + (storedGlobalInputs.empty() ? std::string("null") : storedGlobalInputs);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, std::size_t maxKeptOutput) {
  ProcessOptions options;
  options.maxKeptOutput = maxKeptOutput;
  return RunProcess(program, args, workingDir, options);
}

StopSignal::StopSignal() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

StopSignal::~StopSignal() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool StopSignal::Request(std::string reason) {
  std::lock_guard lock(mu_);
  if (reason_) return false;
  reason_ = std::move(reason);
  if (fds_[1] >= 0) {
    char one = 1;
    (void)!::write(fds_[1], &one, 1);
  }
  return true;
}

std::optional<std::string> StopSignal::Reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool ProcessGroupAlive(int pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  // kill() also reaches zombies: members that have exited but wait for their parent (init, or
  // a subreaper that is slow or absent in a container) to reap them. Only live members count.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool alive = false;
  while (!alive) {
    dirent* d = ::readdir(proc);
    if (d == nullptr) break;
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + d->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so parse from
    // the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') alive = true;
  }
  ::closedir(proc);
  return alive;
}

namespace {

using Clock = std::chrono::steady_clock;

int millisUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// A descriptor that turns readable once the child has exited, or -1 (kernels before 5.3). The
// pipe's end comes first and the exit a moment later, while the child's exit is still under way;
// polling for it would cost a full poll interval whenever that moment is missed.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#else
  (void)pid;
  return -1;
#endif
}

// Reads whatever the pipe holds without waiting (after the group is gone, a descendant that
// left it may still hold the write end).
void drainPipe(int fd, BoundedOutput& out, const ProcessOptions& options) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.Append(buf, static_cast<std::size_t>(n));
      if (options.onOutput) options.onOutput(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

// Reads what arrives on the pipe for at most `limit`, or up to its end.
void drainFor(int fd, BoundedOutput& out, const ProcessOptions& options, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, millisUntil(until, Clock::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.Append(buf, static_cast<std::size_t>(n));
    if (options.onOutput) options.onOutput(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

ProcessResult RunProcess(const std::string& programName, const std::vector<std::string>& args,
                         const std::string& workingDir, const ProcessOptions& options) {
  ProcessResult result;
  const std::string program = programName == kStepPythonProgram ? python_env::StepPython() : programName;
  const std::size_t maxKeptOutput = options.maxKeptOutput != 0 ? options.maxKeptOutput : kMaxKeptProcessOutput;

  // A stop that came before the start: nothing is started at all.
  if (options.stop != nullptr) {
    if (auto reason = options.stop->Reason()) {
      result.end = ProcessEnd::Stopped;
      result.stopReason = *reason;
      result.error = "stopped before start";
      return result;
    }
  }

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
  // The server ignores SIGPIPE and blocks SIGTERM/SIGINT for its signal thread; the child must
  // inherit neither.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Ours without the server's secrets, with the step's own entries (GLOBAL_INPUTS) on top.
  ChildEnvironment env = ChildEnvironmentForSpawn();
  for (const auto& entry : options.extraEnv) env.Put(entry);
  // A limited step is started by a spawn of its own that places it in its cgroup or sets its
  // rlimits before exec; the others keep the plain posix_spawn.
  std::optional<StepConfinement> confinement;
  int rc = 0;
  if (options.limits.Any()) {
    confinement.emplace(options.limits);
    rc = SpawnConfined(*confinement, program, argv.data(), env.Envp(), fds[1], workingDir, pid);
  } else {
    rc = posix_spawnp(&pid, program.c_str(), &actions.a, &attr.a, argv.data(), env.Envp());
  }
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT && program.find('/') == std::string::npos) {
      result.error = fmt::format("exec: \"{}\": executable file not found in $PATH", program);
    } else {
      result.error = fmt::format("fork/exec {}: {}", program, errnoText(rc));
    }
    // Under rlimits the program may not even load.
    if (confinement && rc == ENOMEM && confinement->AddressSpaceBytes() != 0) result.limitHit = LimitHit::Memory;
    if (confinement && rc == EAGAIN && confinement->NprocLimit() != 0) result.limitHit = LimitHit::Processes;
    return result;
  }
  result.started = true;

  // The child leads its own session, so its pid is the group id. The leader is not reaped before
  // the group has been signalled, so the id cannot be taken by an unrelated process meanwhile.
  enum class Phase { Running, Terminating, Killed } phase = Phase::Running;
  const pid_t pgid = pid;
  auto now = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeoutSeconds > 0) {
    deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeoutSeconds));
  }
  Clock::time_point killAt{}, giveUpAt{};
  bool reaped = false;
  int status = 0;
  bool eof = false;
  bool exitSeen = false;  // the pidfd said the child has exited
  // Looking for live group members reads /proc; output that keeps coming must not do it per read.
  constexpr auto kGroupCheckInterval = std::chrono::milliseconds(50);
  Clock::time_point nextGroupCheck{};
  const int wakeFd = options.stop != nullptr ? options.stop->WakeFd() : -1;
  const int exitFd = openPidfd(pid);

  auto terminate = [&](ProcessEnd why) {
    result.end = why;
    ::kill(-pgid, SIGTERM);
    phase = Phase::Terminating;
    killAt = Clock::now() + kTerminateGrace;
  };

  BoundedOutput out(maxKeptOutput);
  char buf[65536];
  for (;;) {
    if (phase == Phase::Running) {
      if (options.stop != nullptr) {
        if (auto reason = options.stop->Reason()) {
          result.stopReason = *reason;
          terminate(ProcessEnd::Stopped);
        }
      }
      if (phase == Phase::Running && deadline && now >= *deadline) terminate(ProcessEnd::TimedOut);
    }
    if (phase == Phase::Terminating && now >= killAt) {
      ::kill(-pgid, SIGKILL);
      phase = Phase::Killed;
      giveUpAt = now + kKilledGroupWait;
    }
    if (phase != Phase::Running) {
      if (!reaped) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) reaped = true;
      }
      if (!ProcessGroupAlive(pgid)) break;
      if (phase == Phase::Killed && now >= giveUpAt) {
        spdlog::error("Failed to end process group {}, err: still running {} s after SIGKILL", pgid,
                      kKilledGroupWait.count());
        break;
      }
    } else if (eof || exitSeen || (exitFd < 0 && !reaped)) {
      if (!reaped) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) reaped = true;
        // Reaped by someone else (SIGCHLD ignored, inherited from whoever started us): nothing is
        // left to wait for, and the wait below says so.
        if (w < 0 && errno != EINTR) break;
      }
      if (reaped && eof) break;
      // The script has exited but its output is still open. Descendants in its process group
      // are waited for (the time limit and a cancel still end them); one that left the group with
      // a session of its own does not hold the step: what is written already is read, then the
      // pipe is closed.
      if (reaped && now >= nextGroupCheck) {
        nextGroupCheck = now + kGroupCheckInterval;
        if (!ProcessGroupAlive(pgid)) {
          drainFor(fds[0], out, options, kEscapedOutputDrain);
          eof = true;
          break;
        }
      }
    }

    int waitMs = -1;
    if (phase != Phase::Running) {
      waitMs = 20;  // the group's end shows only by polling
    } else if (deadline) {
      waitMs = millisUntil(*deadline, now);
    }
    // Without a pidfd the child's exit shows only by polling; once it is reaped, so does the end
    // of the descendants that keep its output open.
    if (phase == Phase::Running && (reaped || exitFd < 0) && (waitMs < 0 || waitMs > 50)) waitMs = 50;
    // The pidfd stays readable once the child has exited; it is reaped right after, so it is
    // watched only until then.
    const bool watchExit = phase == Phase::Running && !reaped;
    pollfd pfds[3] = {{eof ? -1 : fds[0], POLLIN, 0}, {wakeFd, POLLIN, 0}, {watchExit ? exitFd : -1, POLLIN, 0}};
    int ready = ::poll(pfds, 3, waitMs);
    if (ready < 0 && errno != EINTR) {
      // Should not happen; never spin: wait as the plain reader would.
      ::usleep(20000);
    }
    if (ready > 0 && !eof && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.Append(buf, static_cast<std::size_t>(n));
        if (options.onOutput) options.onOutput(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        eof = true;
      }
    }
    if (ready > 0 && watchExit && (pfds[2].revents & POLLIN) != 0) exitSeen = true;
    if (ready > 0 && wakeFd >= 0 && (pfds[1].revents & POLLIN) != 0) {
      char sink[64];
      while (::read(wakeFd, sink, sizeof sink) > 0) {
      }
    }
    now = Clock::now();
  }
  if (!eof) drainPipe(fds[0], out, options);
  ::close(fds[0]);
  if (exitFd >= 0) ::close(exitFd);
  result.output = out.Take(result.droppedBytes);

  if (!reaped) {
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      result.exitCode = -1;
      result.error = fmt::format("wait: {}", errnoText(errno));
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = fmt::format("exit status {}", result.exitCode);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.error = "signal: " + signalText(WTERMSIG(status));
  } else {
    result.exitCode = -1;
    result.error = "wait: unexpected status";
  }
  if (confinement) {
    result.limitHit = confinement->Hit(result.end == ProcessEnd::Normal && !result.error.empty(), result.output);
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
