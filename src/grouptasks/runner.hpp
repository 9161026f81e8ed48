#pragma once
// The step runner: runs the steps of a group task one after another as python3 child
// processes in the group task's working folder, keeps the group task and step rows current
// and announces every change on the topic "/group-tasks/" + category.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/records.hpp"

namespace grouptasks {

struct RunGroupTaskArgs {
  std::string CreatorUserId;
  std::uint8_t StartType = 0;
  std::string GroupTaskId;
  std::string Category;
  std::string GroupId;
  std::uint8_t Step = 0;
  std::string TaskStepId;
  std::string GlobalInputs;
  std::string TaskInputs;
  // How the run is recorded as an attempt of its step ("repeat", "resume", ...); empty: told by
  // StartType and TaskInputs ("run", "retry", "continue", "undo").
  std::string AttemptStartType;
};

// Sent to the category's topic with a GroupTaskStepAttempts record when a run of a step starts
// and when it ends.
inline constexpr int kStepAttemptChangedCmd = 50;

// Start types.
inline constexpr std::uint8_t kStartNewStep = 0, kStartRerun = 1, kStartUndo = 2;

// Status codes of group tasks and steps (3 is not used, 0 never written).
inline constexpr std::uint8_t kStatusFinished = 1, kStatusRunning = 2, kStatusFailed = 4,
                              kStatusInputRequired = 5, kStatusPaused = 6, kStatusUndoEnded = 7;

inline constexpr const char* kGroupTasksTopicPrefix = "/group-tasks/";

// Text columns (log, inputs, files) hold at most this many bytes.
inline constexpr std::size_t kMaxTextColumnBytes = 65535;

// Runs step args.Step and, as long as the group task goes on, the steps after it, in the
// calling thread. A group task id that names no stored group task ends it at once.
void RunGroupTask(RunGroupTaskArgs args);

// RunGroupTask on a thread of its own. At most one chain runs per group task: while one is
// running, a further start changes nothing, logs an error line and returns false.
bool StartRunGroupTask(RunGroupTaskArgs args);

// Whether a chain of that group task is running (started by StartRunGroupTask).
bool IsGroupTaskRunning(const std::string& groupTaskId);

// Writes the non-zero fields of `changes` to the group task row, reads the row again, sends it
// with command 6 and returns it (empty when it cannot be read).
store::GroupTasks updateGroupTask(const std::string& groupTaskId, const store::GroupTasks& changes,
                                  const std::string& category);

// Writes the non-zero fields of the step row and sends command 5 with the record as passed.
// For the row and the message alike, so the update never fails for size or encoding: invalid
// UTF-8 becomes U+FFFD, a Log longer than a text column is cut to its end, and Inputs or Files
// (JSON texts) longer than that are left out with an error line.
void updateGroupTaskSteps(const store::GroupTaskSteps& step, const std::string& category);

// Status 1 with EndedAt now, the working folder deleted. Nothing when the id names no stored
// group task.
void groupTaskFinished(const std::string& groupTaskId, const std::string& category);

}  // namespace grouptasks
