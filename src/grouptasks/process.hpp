#pragma once
// Child processes of the step runner and of pip: one program found through PATH, stdin from
// /dev/null, stdout and stderr on one pipe (so the output keeps the order it was written in),
// our own descriptors closed, and a session of its own, so that its process group (the child's
// pid) holds every descendant that does not leave it on purpose. A step may have a time limit
// and may be stopped early; either ends the whole group.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grouptasks/step_limits.hpp"

namespace grouptasks {

// Output beyond this is not held in memory: only the last kMaxKeptProcessOutput bytes are kept
// and the number of bytes dropped before them is reported. Generous, as a step's output is
// normally small; it only bounds a script that prints without end.
inline constexpr std::size_t kMaxKeptProcessOutput = 16 * 1024 * 1024;

// Time between SIGTERM to the process group and SIGKILL.
inline constexpr std::chrono::seconds kTerminateGrace{5};
// After SIGKILL, how long to wait for the group to be gone before giving up on it (a process
// stuck in the kernel cannot be killed; the step must not wait for ever).
inline constexpr std::chrono::seconds kKilledGroupWait{10};

// After the child has exited, how long output is still read from a pipe that a descendant with a
// session of its own keeps open.
inline constexpr std::chrono::milliseconds kEscapedOutputDrain{200};

// Asks a running child to end early (cancel, server stop). Thread-safe; the first reason wins.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // False when a stop was requested already.
  bool Request(std::string reason);
  std::optional<std::string> Reason() const;
  // Readable once a stop was requested; the reader polls it beside the output pipe.
  int WakeFd() const { return fds_[0]; }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> reason_;  // guarded by mu_
  int fds_[2] = {-1, -1};
};

enum class ProcessEnd {
  Normal,    // the child ended by itself
  TimedOut,  // the time limit ended its group
  Stopped,   // a StopSignal ended its group (or kept it from starting)
};

struct ProcessOptions {
  std::size_t maxKeptOutput = 0;  // 0: kMaxKeptProcessOutput
  double timeoutSeconds = 0;      // 0: no time limit
  StopSignal* stop = nullptr;
  // Memory and process limits of the child and its descendants (step_limits.hpp); none: the
  // plain posix_spawn start.
  StepLimits limits;
  // Every chunk read from the pipe, in order, on the reading thread.
  std::function<void(std::string_view)> onOutput;
  // "NAME=value" entries put into the child's environment, replacing ours of the same name.
  std::vector<std::string> extraEnv;
};

// The program name that stands for the group tasks' Python: RunProcess runs the server's own
// environment's interpreter for it (python_env.hpp), or python3 of the search path without one.
inline constexpr const char* kStepPythonProgram = "python3";

// The environment entry that hands a step its group task's stored global inputs as JSON text
// ("null" when there are none).
std::string GlobalInputsEnvEntry(const std::string& storedGlobalInputs);

struct ProcessResult {
  bool started = false;  // false: the program could not be started (error says why)
  int exitCode = 0;      // exit status; -1 when ended by a signal
  std::string output;    // combined stdout + stderr (its tail when droppedBytes > 0)
  std::size_t droppedBytes = 0;
  // Empty on success; otherwise worded like Go's exec errors:
  // "exec: \"python3\": executable file not found in $PATH", "exit status 3", "signal: killed".
  std::string error;
  ProcessEnd end = ProcessEnd::Normal;
  std::string stopReason;  // the StopSignal's reason when end is Stopped
  // The limit of options.limits that a child which ended by itself and failed had exceeded.
  LimitHit limitHit = LimitHit::None;

  bool Succeeded() const { return started && error.empty() && end == ProcessEnd::Normal; }
};

// Runs `program` (looked up in PATH when it has no "/"; kStepPythonProgram: see there) with
// `args` in `workingDir` (the current folder when empty) and waits for it to end. The
// environment is ours without the server's secrets (child_env.hpp), with options.extraEnv on
// top. Output is read until the pipe closes while the program or a member of its process group
// lives; a descendant with a session of its own that keeps the pipe open does not hold the call:
// once the program has exited, what it writes within kEscapedOutputDrain is kept and the pipe is
// closed.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, std::size_t maxKeptOutput = kMaxKeptProcessOutput);

// The same with a time limit, a stop signal and live output. When the limit passes or a stop is
// requested, the child's process group gets SIGTERM, SIGKILL after kTerminateGrace, and the call
// returns once no live process is left in the group (descendants that left it with their own
// setsid are not waited for).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, const ProcessOptions& options);

// Whether a process group still has a live member (members that have exited but are not reaped
// yet do not count).
bool ProcessGroupAlive(int pgid);

// The last bytes of `text` that fit into `maxBytes`, starting on a UTF-8 boundary, behind a
// marker "[... N bytes cut ...]\n" (N counts `alreadyCut` too). Text that fits (and has
// nothing cut already) is returned unchanged.
std::string KeepTail(std::string text, std::size_t maxBytes, std::size_t alreadyCut = 0);

}  // namespace grouptasks
