#pragma once
// The steps whose python3 child runs right now: their time limit, cancel, live output (command 47)
// and the server stop. The runner registers a step for as long as its run lasts; everything else
// finds it here by group task id.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "grouptasks/process.hpp"

namespace grouptasks {

// Environment setting: the time limit of steps whose task has no "timeoutSeconds" (empty or 0: none).
inline constexpr const char* kStepTimeoutEnv = "GROUPTASKS_STEP_TIMEOUT_SECONDS";
// A live output message carries at most this many bytes of text.
inline constexpr std::size_t kMaxStepOutputMessageBytes = 256 * 1024;
// At most one live output message per step in this time.
inline constexpr std::chrono::milliseconds kStepOutputInterval{250};

inline constexpr const char* kServerStopReason = "Canceled by server stop";

// The default time limit from the environment, read once; 0 for none. A value that is not a
// number >= 0 gives none, with an error line.
double DefaultStepTimeoutSeconds();
// "N s" as the timeout line writes it: 2 -> "2", 1.5 -> "1.5".
std::string FormatSeconds(double seconds);

struct RunningStep;

// Registers one run of a step; unregisters when destroyed, which the runner does after the run's
// final state is written.
class RunningStepHandle {
 public:
  RunningStepHandle(const std::string& groupTaskId, const std::string& category, const std::string& stepId,
                    std::uint8_t step);
  ~RunningStepHandle();
  RunningStepHandle(const RunningStepHandle&) = delete;
  RunningStepHandle& operator=(const RunningStepHandle&) = delete;

  // Options for RunProcess: the time limit (the task's own, else the default), the stop signal
  // and the live output hook.
  ProcessOptions Options(std::optional<double> taskTimeoutSeconds);
  // Sends what is not sent yet as the last command 47 and ends the live output; call before the
  // step's final command 5.
  void FinishOutput();
  // For a child ended by its time limit or a stop: the last line of its log ("Step timed out
  // after N s", "Canceled by ...") with the error and audit lines of a time-out written. Nothing
  // for a child that ended by itself.
  std::optional<std::string> EndedEarlyLine(const ProcessResult& result);

 private:
  std::shared_ptr<RunningStep> step_;
  double timeoutSeconds_ = 0;
};

enum class CancelResult { Canceled, NothingRunning };

// Ends the running step of the group task (which must be of `category`) as a time limit would,
// with the log line "Canceled by <username>"; the audit line names the user. With several
// processes a step that runs on another one (stored as running) is canceled there: the cancel is
// announced (kCancelAnnouncement) and counts as done.
CancelResult CancelRunningStep(const std::string& groupTaskId, const std::string& category,
                               const std::string& userId);
// The same for the steps of this process only (what an announced cancel does).
CancelResult CancelRunningStepHere(const std::string& groupTaskId, const std::string& category,
                                   const std::string& userId);
inline constexpr const char* kCancelAnnouncement = "cancel";

// For a tab that opens during a run: hands `send` the body of command 47 with the output so far
// of the running step (its newest kMaxStepOutputMessageBytes when it is longer), before any later
// live output message or the step's final command 5 goes out. False when no step of that group
// task of `category` runs.
bool SendStepOutputSoFar(const std::string& groupTaskId, const std::string& category,
                         const std::function<void(nlohmann::ordered_json body)>& send);

// Server stop: every running step ends as on a cancel with "Canceled by server stop", and steps
// that start from now on end at once the same way. Returns when every registered run has written
// its final state, or false at `deadline`.
bool StopAllRunningSteps(std::chrono::steady_clock::time_point deadline);

// Live output cut for a message (exposed for tests): from `text`, which starts at byte `offset`
// of the output, the part from `from` on, at most `maxBytes` of its end, starting and (unless
// `final`) ending on UTF-8 sequence boundaries. Returns the start offset and the length.
struct OutputSlice {
  std::uint64_t offset = 0;
  std::size_t length = 0;
};
OutputSlice SliceOutput(std::string_view text, std::uint64_t offset, std::uint64_t from, std::size_t maxBytes,
                        bool final);

}  // namespace grouptasks
