#include "grouptasks/step_limits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config.hpp"

#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif

namespace grouptasks {
namespace {

// Written once by SetUpStepLimits, before any step runs; read without a lock afterwards.
std::string stepsDir;                       // <own>/steps; empty: the rlimit fallback
std::atomic<bool> cgroupsUsable{false};     // cleared for good when the kernel cannot clone into one
std::atomic<std::uint64_t> lastStepGroup{0};

// Step cgroups that still held processes when their step ended (guarded by leftoverMu).
std::mutex& leftoverMu = *new std::mutex;
std::vector<std::string>& leftovers = *new std::vector<std::string>;

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1 << 20)) break;
  }
  ::close(fd);
  return text;
}

// 0 or the errno. Cgroup files take one write each.
int writeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) err = errno;
  ::close(fd);
  return err;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool hasWord(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\n' || list[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < list.size() && list[i] != ' ' && list[i] != '\n' && list[i] != '\t') ++i;
    if (list.substr(start, i - start) == word) return true;
  }
  return false;
}

std::string errText(int err) { return std::strerror(err); }

// Removes the step groups that an earlier server left or that were busy at their step's end.
void removeStaleStepGroups(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    ::rmdir((dir + "/" + e->d_name).c_str());
  }
  ::closedir(d);
}

void retryLeftovers() {
  std::lock_guard lock(leftoverMu);
  std::erase_if(leftovers, [](const std::string& dir) { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; });
}

// Tasks (threads included) of the processes whose real user is `uid`: what RLIMIT_NPROC counts.
std::uint64_t tasksOfUser(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::uint64_t tasks = 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto status = readSmallFile(std::string("/proc/") + e->d_name + "/status");
    if (!status) continue;
    auto uidAt = status->find("\nUid:");
    auto threadsAt = status->find("\nThreads:");
    if (uidAt == std::string::npos || threadsAt == std::string::npos) continue;
    unsigned long realUid = 0, threads = 0;
    if (std::sscanf(status->c_str() + uidAt + 5, "%lu", &realUid) != 1) continue;
    if (std::sscanf(status->c_str() + threadsAt + 9, "%lu", &threads) != 1) continue;
    if (realUid == uid) tasks += threads;
  }
  ::closedir(proc);
  return tasks;
}

// What a program prints when an allocation or a fork is refused (Python, C, C++); only the end
// of the output is looked at, where a failing program reports why it fails.
constexpr std::string_view kMemoryFailures[] = {"MemoryError", "Cannot allocate memory", "std::bad_alloc",
                                                "out of memory"};
constexpr std::string_view kProcessFailures[] = {"Resource temporarily unavailable", "can't start new thread"};
constexpr std::size_t kFailureTail = 4096;

template <std::size_t N>
bool tailHas(std::string_view output, const std::string_view (&words)[N]) {
  std::string_view tail = output.size() > kFailureTail ? output.substr(output.size() - kFailureTail) : output;
  for (auto w : words) {
    if (tail.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

StepLimits StepLimitsFor(std::optional<std::uint64_t> taskMemoryMiB, std::optional<std::uint64_t> taskMaxProcesses) {
  StepLimits l;
  l.memoryMiB = taskMemoryMiB.value_or(config::GroupTasksStepMemoryMB());
  l.maxProcesses = taskMaxProcesses.value_or(config::GroupTasksStepMaxProcesses());
  return l;
}

std::string LimitLine(LimitHit hit, const StepLimits& limits) {
  switch (hit) {
    case LimitHit::Memory:
      return fmt::format("Step exceeded its memory limit of {} MiB", limits.memoryMiB);
    case LimitHit::Processes:
      return fmt::format("Step exceeded its process limit of {}", limits.maxProcesses);
    case LimitHit::None:
      break;
  }
  return "";
}

std::optional<std::string> UnifiedCgroupPath(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("0::")) {
      std::string_view path = line.substr(3);
      // A path the kernel marks as unreachable from our namespace, or none at all.
      if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
      return std::string(path);
    }
  }
  return std::nullopt;
}

std::uint64_t EventCount(std::string_view events, std::string_view key) {
  while (!events.empty()) {
    auto nl = events.find('\n');
    std::string_view line = events.substr(0, nl);
    events = nl == std::string_view::npos ? std::string_view() : events.substr(nl + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      std::string_view n = line.substr(key.size() + 1);
      std::uint64_t v = 0;
      auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), v);
      return err == std::errc() ? v : 0;
    }
  }
  return 0;
}

CgroupDecision DecideCgroupDelegation(std::string_view procSelfCgroup, const std::string& root, pid_t self) {
  CgroupDecision d;
  auto path = UnifiedCgroupPath(procSelfCgroup);
  if (!path) {
    d.reason = "the server has no cgroup v2 path in /proc/self/cgroup";
    return d;
  }
  if (!exists(root + "/cgroup.controllers")) {
    d.reason = fmt::format("no cgroup v2 hierarchy is mounted at {} (cgroup v1 or hybrid)", root);
    return d;
  }
  std::string own = *path == "/" ? root : root + *path;
  auto controllers = readSmallFile(own + "/cgroup.controllers");
  if (!controllers) {
    d.reason = fmt::format("the server's cgroup {} cannot be read", *path);
    return d;
  }
  for (const char* c : {"memory", "pids"}) {
    if (!hasWord(*controllers, c)) {
      d.reason = fmt::format("the {} controller is not delegated to the server's cgroup {}", c, *path);
      return d;
    }
  }
  auto procs = readSmallFile(own + "/cgroup.procs");
  if (!procs) {
    d.reason = fmt::format("the server's cgroup {} cannot be read", *path);
    return d;
  }
  // A cgroup with controllers enabled for children holds no processes: only a server that is
  // alone in its cgroup can step aside into a leaf.
  std::string_view list = *procs;
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view pid = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (!pid.empty() && pid != std::to_string(self)) {
      d.reason = fmt::format("other processes share the server's cgroup {}", *path);
      return d;
    }
  }
  for (const char* f : {"", "/cgroup.procs", "/cgroup.subtree_control"}) {
    if (::access((own + f).c_str(), W_OK) != 0) {
      d.reason = fmt::format("the server's cgroup {} is not writable for it: {}", *path, errText(errno));
      return d;
    }
  }
  d.delegated = true;
  d.ownDir = own;
  return d;
}

bool SetUpStepLimits(const std::string& root) {
  auto fallBack = [](const std::string& reason) {
    spdlog::info("Step limits are set as RLIMIT_AS and RLIMIT_NPROC, since {}{}", reason,
                 ::geteuid() == 0 ? "; RLIMIT_NPROC does not bind root, so steps' process limits are not enforced" : "");
    return false;
  };
  auto text = readSmallFile("/proc/self/cgroup");
  CgroupDecision d = DecideCgroupDelegation(text.value_or(""), root, ::getpid());
  if (!d.delegated) return fallBack(d.reason);

  const std::string server = d.ownDir + "/server", steps = d.ownDir + "/steps";
  if (::mkdir(server.c_str(), 0755) != 0 && errno != EEXIST) {
    return fallBack(fmt::format("{} cannot be made: {}", server, errText(errno)));
  }
  if (int err = writeFile(server + "/cgroup.procs", "0")) {
    ::rmdir(server.c_str());
    return fallBack(fmt::format("the server cannot move into {}: {}", server, errText(err)));
  }
  int err = writeFile(d.ownDir + "/cgroup.subtree_control", "+memory +pids");
  if (err == 0 && ::mkdir(steps.c_str(), 0755) != 0 && errno != EEXIST) err = errno;
  if (err == 0) err = writeFile(steps + "/cgroup.subtree_control", "+memory +pids");
  if (err != 0) {
    // Back to where it was, leaving the cgroup as found.
    (void)writeFile(d.ownDir + "/cgroup.procs", "0");
    ::rmdir(steps.c_str());
    ::rmdir(server.c_str());
    return fallBack(fmt::format("the memory and pids controllers cannot be enabled below {}: {}", d.ownDir, errText(err)));
  }
  removeStaleStepGroups(steps);
  stepsDir = steps;
  cgroupsUsable = true;
  spdlog::info("Limited steps run in cgroups of their own under {}", steps);
  return true;
}

bool StepCgroupsEnabled() { return cgroupsUsable.load(); }

StepConfinement::StepConfinement(const StepLimits& limits) : limits_(limits) {
  if (!cgroupsUsable.load()) {
    useRlimits();
    return;
  }
  std::string dir = fmt::format("{}/{}-{}", stepsDir, ::getpid(), ++lastStepGroup);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    spdlog::error("Failed to create the cgroup {} of a step, err: {}, its limits are set as rlimits", dir, errText(errno));
    useRlimits();
    return;
  }
  dir_ = dir;
  int err = 0;
  if (limits.memoryMiB != 0) {
    err = writeFile(dir + "/memory.max", std::to_string(limits.memoryMiB << 20));
    // Swap would let the step exceed its memory; one OOM kill ends the whole step, not one of
    // its processes while the others go on.
    if (err == 0 && exists(dir + "/memory.swap.max")) err = writeFile(dir + "/memory.swap.max", "0");
    if (err == 0 && exists(dir + "/memory.oom.group")) err = writeFile(dir + "/memory.oom.group", "1");
  }
  if (err == 0 && limits.maxProcesses != 0) err = writeFile(dir + "/pids.max", std::to_string(limits.maxProcesses));
  if (err == 0) {
    cgroupFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroupFd_ < 0) err = errno;
  }
  if (err != 0) {
    spdlog::error("Failed to set the limits of the step cgroup {}, err: {}, its limits are set as rlimits", dir, errText(err));
    ::rmdir(dir.c_str());
    dir_.clear();
    useRlimits();
  }
}

StepConfinement::~StepConfinement() {
  if (cgroupFd_ >= 0) ::close(cgroupFd_);
  if (!dir_.empty() && ::rmdir(dir_.c_str()) != 0 && errno != ENOENT) {
    std::lock_guard lock(leftoverMu);
    leftovers.push_back(dir_);
  }
  if (!stepsDir.empty()) retryLeftovers();
}

void StepConfinement::useRlimits() {
  if (limits_.memoryMiB != 0) addressSpace_ = limits_.memoryMiB << 20;
  // RLIMIT_NPROC counts every process and thread of the user, the server's own among them: the
  // step may add its limit to those there are now. Root is not bound by it at all.
  if (limits_.maxProcesses != 0 && ::geteuid() != 0) nproc_ = tasksOfUser(::getuid()) + limits_.maxProcesses;
}

void StepConfinement::FallBackToRlimits(int err) {
  // A kernel without CLONE_INTO_CGROUP, a system call filter or a cgroup we may not use: the same
  // for every later step. Lack of memory or processes is this step's alone.
  if (err != EAGAIN && err != ENOMEM) {
    if (cgroupsUsable.exchange(false)) {
      spdlog::error("Failed to start a step inside its cgroup, err: {}, step limits are set as rlimits from now on",
                    errText(err));
    }
  } else {
    spdlog::error("Failed to start a step inside its cgroup {}, err: {}, its limits are set as rlimits", dir_,
                  errText(err));
  }
  if (cgroupFd_ >= 0) ::close(cgroupFd_);
  cgroupFd_ = -1;
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  dir_.clear();
  useRlimits();
}

LimitHit StepConfinement::Hit(bool failed, std::string_view output) const {
  if (!failed) return LimitHit::None;
  if (!dir_.empty()) {
    if (limits_.memoryMiB != 0) {
      std::string events = readSmallFile(dir_ + "/memory.events").value_or("");
      if (EventCount(events, "oom_kill") > 0 || EventCount(events, "oom_group_kill") > 0) return LimitHit::Memory;
    }
    if (limits_.maxProcesses != 0 && EventCount(readSmallFile(dir_ + "/pids.events").value_or(""), "max") > 0) {
      return LimitHit::Processes;
    }
    return LimitHit::None;
  }
  // Under rlimits only the program itself sees the refusal; with the limit set, an allocation
  // or fork that is refused is almost always the limit (Linux overcommits otherwise).
  if (addressSpace_ != 0 && tailHas(output, kMemoryFailures)) {
    return LimitHit::Memory;
  }
  if (nproc_ != 0 && tailHas(output, kProcessFailures)) return LimitHit::Processes;
  return LimitHit::None;
}

// ---- spawning ----------------------------------------------------------------------------

namespace {

// Everything the child needs, made before the fork: between fork and exec a child of a
// multi-threaded process may only make system calls (no allocation, no lock, nothing a
// sanitizer intercepts), so it makes them raw.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDir = nullptr;  // nullptr: stay
  int nullFd = -1, outFd = -1, errFd = -1;
  std::uint64_t addressSpace = 0, nproc = 0;
};

// The kernel's struct sigaction (x86-64, arm64): handler, flags, restorer, mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

[[noreturn]] void childFail(int errFd, int err) {
  (void)::syscall(SYS_write, errFd, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] void runChild(const ChildPlan& p) {
  if (::syscall(SYS_setsid) < 0) childFail(p.errFd, errno);
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig : {SIGPIPE, SIGTERM, SIGINT}) (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(std::uint64_t));
  if (::syscall(SYS_dup3, p.nullFd, 0, 0) < 0 || ::syscall(SYS_dup3, p.outFd, 1, 0) < 0 ||
      ::syscall(SYS_dup3, p.outFd, 2, 0) < 0) {
    childFail(p.errFd, errno);
  }
  if (p.workingDir != nullptr && ::syscall(SYS_chdir, p.workingDir) < 0) childFail(p.errFd, errno);
  struct {
    std::uint64_t cur, max;
  } lim{};
  if (p.addressSpace != 0) {
    lim.cur = lim.max = p.addressSpace;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_AS, &lim, nullptr) < 0) childFail(p.errFd, errno);
  }
  if (p.nproc != 0) {
    lim.cur = lim.max = p.nproc;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NPROC, &lim, nullptr) < 0) childFail(p.errFd, errno);
  }
  // Every descriptor from 3 on but the error pipe, which closes on exec.
  if (::syscall(SYS_close_range, 3u, static_cast<unsigned>(p.errFd - 1), 0u) < 0 ||
      ::syscall(SYS_close_range, static_cast<unsigned>(p.errFd + 1), ~0u, 0u) < 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != p.errFd) (void)::syscall(SYS_close, fd);
    }
  }
  std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, p.path, p.argv, p.envp);
  childFail(p.errFd, errno);
}

// The file posix_spawnp would run: `program` itself when it names a path, else the first
// executable regular file of that name in PATH.
std::optional<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// A descriptor of the file above 2, so that dup3 onto 0..2 never meets itself.
int above2(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

int SpawnConfined(StepConfinement& confinement, const std::string& program, char* const argv[], char* const envp[],
                  int outFd, const std::string& workingDir, pid_t& pid) {
  auto path = resolveProgram(program);
  if (!path) return ENOENT;
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) return errno;
  nullFd = above2(nullFd);
  if (nullFd < 0) return errno;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(nullFd);
    return err;
  }
  errPipe[0] = above2(errPipe[0]);
  errPipe[1] = above2(errPipe[1]);
  int dupOut = outFd > 2 ? -1 : ::fcntl(outFd, F_DUPFD_CLOEXEC, 3);

  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.workingDir = workingDir.empty() ? nullptr : workingDir.c_str();
  plan.nullFd = nullFd;
  plan.outFd = dupOut >= 0 ? dupOut : outFd;
  plan.errFd = errPipe[1];

  int result = 0;
  for (;;) {
    plan.addressSpace = confinement.AddressSpaceBytes();
    plan.nproc = confinement.NprocLimit();
    const int cgroupFd = confinement.CgroupFd();
    // No signal handler of ours may run in the child before exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    clone_args args{};
    args.flags = cgroupFd >= 0 ? CLONE_INTO_CGROUP : 0;
    args.exit_signal = SIGCHLD;
    args.cgroup = cgroupFd >= 0 ? static_cast<std::uint64_t>(cgroupFd) : 0;
    long child = ::syscall(SYS_clone3, &args, sizeof args);
    int cloneErr = child < 0 ? errno : 0;
    if (child < 0 && cloneErr == ENOSYS && cgroupFd < 0) {
      child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
      cloneErr = child < 0 ? errno : 0;
    }
    if (child == 0) runChild(plan);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) {
      if (cgroupFd >= 0) {
        confinement.FallBackToRlimits(cloneErr);
        continue;
      }
      result = cloneErr;
      break;
    }
    pid = static_cast<pid_t>(child);
    break;
  }
  ::close(errPipe[1]);
  ::close(nullFd);
  if (dupOut >= 0) ::close(dupOut);
  if (result == 0) {
    // Closed by the exec: the program runs. Otherwise the errno of the step that failed.
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(errPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
      result = childErr != 0 ? childErr : EIO;
    }
  }
  ::close(errPipe[0]);
  return result;
}

}  // namespace grouptasks
