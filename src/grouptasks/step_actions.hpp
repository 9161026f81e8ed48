#pragma once
// Step actions a user takes from the group task view (resume, undo, repeat) and the release of
// step locks whose holder stopped typing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/records.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace grouptasks {

inline constexpr std::uint8_t kActionResume = 0, kActionUndo = 1, kActionRepeat = 2;

// A lock is released once its last refresh lies strictly more than this far back.
inline constexpr std::chrono::milliseconds kStepLockLifetime{3000};
inline constexpr std::chrono::milliseconds kUnlockTickerPeriod{1000};

// One tick: removes every lock older than kStepLockLifetime at `now` and sends command 17
// ({GroupTaskId, Step, RememberId}) for each to "/group-tasks/" + its category.
void UnlockExpiredLockedGroupTaskSteps(util::Time now);

// Starts the ticker thread (one tick per kUnlockTickerPeriod for the life of the process) and
// returns. Later calls do nothing.
void StartUnlockLockedGroupTaskStepsTicker();

// The stored rows that a client's ids name. From the lookup on, their ids, category and group
// id are the ones to use: the database may match an id of other letter case.
struct StoredGroupTaskStep {
  store::GroupTasks GroupTask;
  std::optional<store::GroupTaskSteps> Step;  // nothing when no step row has that id
};

// A client names a group task, its category and one of its steps: the group task must be stored
// in that category (the sender's permission was checked for it and the messages go to its
// topic), and the step row, when there is one, must belong to that group task. Fails with the
// reason otherwise.
util::Result<StoredGroupTaskStep> CheckGroupTaskStep(const std::string& groupTaskId, const std::string& category,
                                                     const std::string& taskStepId);

// Carries out a user action on a step. `body` is the decoded Body of the message: "action",
// "step" (numbers), "groupTaskId", "category", "groupId", "taskStepId" (strings). A body with
// a missing or mistyped value, a group task that is not stored in that category, a step row of
// another group task, a repeat or undo of a step row that does not exist, or a group task whose
// chain still runs changes nothing (error line). Whether the group task finishes or goes on is
// decided by the stored group task's group, not the body's "groupId".
void HandleUserActionTaskStep(const std::string& userId, const nlohmann::json& body);

}  // namespace grouptasks
