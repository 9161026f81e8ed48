#pragma once
// Child processes of the step runner and of pip: one program found through PATH, stdin from
// /dev/null, stdout and stderr on one pipe (so the output keeps the order it was written in),
// our own descriptors closed, a session of its own, and no time limit.
#include <cstddef>
#include <string>
#include <vector>

namespace grouptasks {

// Output beyond this is not held in memory: only the last kMaxKeptProcessOutput bytes are kept
// and the number of bytes dropped before them is reported. Generous, as a step's output is
// normally small; it only bounds a script that prints without end.
inline constexpr std::size_t kMaxKeptProcessOutput = 16 * 1024 * 1024;

struct ProcessResult {
  bool started = false;  // false: the program could not be started (error says why)
  int exitCode = 0;      // exit status; -1 when ended by a signal
  std::string output;    // combined stdout + stderr (its tail when droppedBytes > 0)
  std::size_t droppedBytes = 0;
  // Empty on success; otherwise worded like Go's exec errors:
  // "exec: \"python3\": executable file not found in $PATH", "exit status 3", "signal: killed".
  std::string error;

  bool Succeeded() const { return started && error.empty(); }
};

// Runs `program` (looked up in PATH when it has no "/") with `args` in `workingDir` (the
// current folder when empty) and waits for it to end. The environment is ours, unchanged.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, std::size_t maxKeptOutput = kMaxKeptProcessOutput);

// The last bytes of `text` that fit into `maxBytes`, starting on a UTF-8 boundary, behind a
// marker "[... N bytes cut ...]\n" (N counts `alreadyCut` too). Text that fits (and has
// nothing cut already) is returned unchanged.
std::string KeepTail(std::string text, std::size_t maxBytes, std::size_t alreadyCut = 0);

}  // namespace grouptasks
