#pragma once
// Memory and process limits of a step's child.
//
// Where the server may (a cgroup v2 of its own with the memory and pids controllers delegated to
// it, as systemd's Delegate=yes gives), every limited step runs in a cgroup of its own,
// <own>/steps/<n>, with memory.max, memory.swap.max = 0, memory.oom.group = 1 and pids.max; the
// server itself moves into the leaf <own>/server at start, since a cgroup whose controllers are
// enabled for children may hold no processes. The child is created inside its cgroup
// (clone3 with CLONE_INTO_CGROUP), so its first allocation and every descendant count, and
// memory.events (oom_kill) and pids.events (max) tell afterwards which limit ended it.
//
// Elsewhere (no unified hierarchy, controllers not delegated, other processes in the server's
// cgroup, a read-only cgroup file system) the child gets RLIMIT_AS (address space, not resident
// memory) and RLIMIT_NPROC (which counts every process of the user and does not bind root), set
// in the child between fork and exec so that they hold from the program's first instruction.
// The limit is then recognised by the failure the program reports for it.
//
// Steps without limits are spawned as before (posix_spawn); only limited steps take this path.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace grouptasks {

struct StepLimits {
  std::uint64_t memoryMiB = 0;     // 0: none
  std::uint64_t maxProcesses = 0;  // 0: none; counts the script itself (and, in a cgroup, threads)
  bool Any() const { return memoryMiB != 0 || maxProcesses != 0; }
  bool operator==(const StepLimits&) const = default;
};

// The task's own limits (index.json "memoryLimitMB", "maxProcesses") over the settings
// GROUPTASKS_STEP_MEMORY_MB and GROUPTASKS_STEP_MAX_PROCESSES.
StepLimits StepLimitsFor(std::optional<std::uint64_t> taskMemoryMiB, std::optional<std::uint64_t> taskMaxProcesses);

enum class LimitHit { None, Memory, Processes };

// "Step exceeded its memory limit of N MiB", "Step exceeded its process limit of N"; empty for None.
std::string LimitLine(LimitHit hit, const StepLimits& limits);

// ---- cgroup v2: parsing and the decision (exposed for tests) ----

// The process's path in the unified hierarchy (the "0::<path>" line of /proc/self/cgroup).
std::optional<std::string> UnifiedCgroupPath(std::string_view procSelfCgroup);
// The count of `key` in a cgroup events file ("low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n"); 0
// when it is not there.
std::uint64_t EventCount(std::string_view events, std::string_view key);

struct CgroupDecision {
  bool delegated = false;
  std::string ownDir;  // the server's cgroup directory under `root`
  std::string reason;  // why not, when not delegated
};
// Whether the server (process `self`, whose /proc/self/cgroup reads `procSelfCgroup`) can give
// steps cgroups of their own on the cgroup file system mounted at `root`.
CgroupDecision DecideCgroupDelegation(std::string_view procSelfCgroup, const std::string& root, pid_t self);

// At start, before threads that spawn children exist: decides, moves the server into
// <own>/server and enables memory and pids for <own>/steps, or chooses the rlimit fallback. Logs
// which. Returns whether steps get cgroups.
bool SetUpStepLimits(const std::string& root = "/sys/fs/cgroup");

// Whether limited steps run in cgroups of their own (false before SetUpStepLimits).
bool StepCgroupsEnabled();

// One limited step's child, from before its spawn to after its end.
class StepConfinement {
 public:
  explicit StepConfinement(const StepLimits& limits);
  // Removes the step's cgroup; one that still holds processes (descendants that left the step's
  // process group) is removed at a later step's end.
  ~StepConfinement();
  StepConfinement(const StepConfinement&) = delete;
  StepConfinement& operator=(const StepConfinement&) = delete;

  const StepLimits& Limits() const { return limits_; }
  // The step's cgroup directory, -1 for the rlimit fallback.
  int CgroupFd() const { return cgroupFd_; }
  // clone3 could not place the child into the cgroup: this step (and, unless the system only
  // lacked memory or processes for it, every later one) uses the rlimits.
  void FallBackToRlimits(int err);
  // The rlimits to set in the child (fallback only); 0: none.
  std::uint64_t AddressSpaceBytes() const { return addressSpace_; }
  std::uint64_t NprocLimit() const { return nproc_; }

  // After the child ended by itself and its process group is gone: the limit it exceeded, if it
  // failed. `output` is what it printed (the fallback looks at its end).
  LimitHit Hit(bool failed, std::string_view output) const;

 private:
  void useRlimits();

  StepLimits limits_;
  std::string dir_;
  int cgroupFd_ = -1;
  std::uint64_t addressSpace_ = 0;
  std::uint64_t nproc_ = 0;
};

// Starts `program` for a limited step the way RunProcess's posix_spawnp does (PATH lookup,
// stdin /dev/null, stdout and stderr onto `outFd`, working folder, descriptors >= 3 closed, a
// session of its own, SIGPIPE/SIGTERM/SIGINT at their defaults, nothing blocked), created inside
// the step's cgroup or with its rlimits. 0 and the pid, or the errno of the failed start (ENOENT
// for a program not found in PATH).
int SpawnConfined(StepConfinement& confinement, const std::string& program, char* const argv[], char* const envp[],
                  int outFd, const std::string& workingDir, pid_t& pid);

}  // namespace grouptasks
