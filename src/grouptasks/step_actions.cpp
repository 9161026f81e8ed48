/*
 * Carries out what a user asks for on a step of a group task (resume, undo or repeat) and
 * announces step locks that have expired. HandleUserActionTaskStep reads the message, checks it
 * against the stored rows, makes sure no other chain runs, updates the step row and then either
 * finishes the group task or starts a new chain. That order matters: nothing is written or
 * announced until the lease question is settled. The lock expiry runs apart from this on its own
 * detached thread.
 */
#include "grouptasks/step_actions.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "grouptasks/group_tasks.hpp"
#include "grouptasks/lease.hpp"
#include "grouptasks/runner.hpp"
#include "grouptasks/step_cache.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"

namespace grouptasks {
namespace {

using realtime::BodyStepNumber;
using realtime::BodyString;

// For the log only; an unknown action gives an empty text.
const char* actionWord(std::uint8_t action) {
  switch (action) {
    case kActionResume: return "resume";
    case kActionUndo: return "undo";
    case kActionRepeat: return "repeat";
    default: return "";
  }
}

struct UserAction {
  std::uint8_t Action = 0;
  std::string GroupTaskId;
  std::string Category;
  std::string GroupId;
  std::uint8_t Step = 0;
  std::string TaskStepId;
};

// Every field must be present with the right type, otherwise the whole message is dropped; there
// are no defaults. Whether the ids exist is left to CheckGroupTaskStep.
std::optional<UserAction> readUserAction(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto action = BodyStepNumber(body, "action");
  auto groupTaskId = BodyString(body, "groupTaskId");
  auto category = BodyString(body, "category");
  auto groupId = BodyString(body, "groupId");
  auto step = BodyStepNumber(body, "step");
  auto taskStepId = BodyString(body, "taskStepId");
  if (!action || !groupTaskId || !category || !groupId || !step || !taskStepId) return std::nullopt;
  return UserAction{*action, std::move(*groupTaskId), std::move(*category), std::move(*groupId), *step,
                    std::move(*taskStepId)};
}

}  // namespace

// The time is a parameter, so expiry is judged by the caller's clock. RememberId is sent along
// with the task and step numbers for the receivers to match the lock.
void UnlockExpiredLockedGroupTaskSteps(util::Time now) {
  for (const auto& lock : cache::TakeExpiredLockedGroupTaskSteps(now, kStepLockLifetime)) {
    nlohmann::ordered_json body{{"GroupTaskId", lock.GroupTaskId},
                                {"Step", lock.Step},
                                {"RememberId", lock.RememberId}};
    realtime::BroadcastMessageToTopic(
        kGroupTasksTopicPrefix + lock.Category,
        realtime::SendSocketMessage{static_cast<int>(realtime::SentCmd::StepLockExpired), std::move(body)});
  }
}

void StartUnlockLockedGroupTaskStepsTicker() {
  static std::atomic<bool> started{false};
  // The exchange lets only the first caller start the thread, even when two call at once.
  if (started.exchange(true)) return;
  std::thread([] {
    auto next = std::chrono::steady_clock::now();
    while (true) {
      // Counts from the previous target rather than from the end of the work, so the time a pass
      // takes does not add up as delay. After a pass longer than the period, the next one starts
      // at once.
      next += kUnlockTickerPeriod;
      std::this_thread::sleep_until(next);
      UnlockExpiredLockedGroupTaskSteps(util::Now());
    }
  }).detach();
}

// Fails when the group task is missing, lies in another category or does not own the step. A
// missing step row is not a failure: Step stays empty and the caller decides whether its action
// can do without it.
util::Result<StoredGroupTaskStep> CheckGroupTaskStep(const std::string& groupTaskId, const std::string& category,
                                                     const std::string& taskStepId) {
  auto groupTask = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId});
  if (!groupTask || groupTask->Category != category) {
    return util::Fail(fmt::format("groupTaskId {} not found in category {}", groupTaskId, category));
  }
  StoredGroupTaskStep stored{std::move(*groupTask), std::nullopt};
  if (auto step = store::DB().First<store::GroupTaskSteps>("id = ?", {taskStepId})) {
    // Compared with the id in the stored row, since the caller's text may be written differently;
    // `groupTask` itself was moved from above.
    if (step->GroupTasksId != stored.GroupTask.Id) {
      return util::Fail(fmt::format("step {} does not belong to groupTaskId {}", taskStepId, groupTaskId));
    }
    stored.Step = std::move(*step);
  }
  return stored;
}

void HandleUserActionTaskStep(const std::string& userId, const nlohmann::json& body) {
  auto parsed = readUserAction(body);
  if (!parsed) {
    spdlog::error("Failed to handle user action task step, err: missing or mistyped values in body");
    return;
  }
  const UserAction& a = *parsed;

  auto checked = CheckGroupTaskStep(a.GroupTaskId, a.Category, a.TaskStepId);
  if (!checked) {
    spdlog::error("Failed to handle user action task step, err: {}", checked.error().message);
    return;
  }
  // From here on the stored values, never the client's text (which may differ in letter case).
  const store::GroupTasks& groupTask = checked->GroupTask;
  const std::string& groupTaskId = groupTask.Id;
  const std::string& category = groupTask.Category;
  // A repeat or undo runs the row again; without a row the run would end before it began, so
  // nothing may be announced for it.
  if (!checked->Step && a.Action != kActionResume) {
    spdlog::error("Failed to handle user action task step, err: step {} of groupTaskId {} not found", a.TaskStepId,
                  groupTaskId);
    return;
  }
  // One chain per group task: a second one would share the working folder and the rows. The
  // lease keeps out chains of other processes before any row changes; the chain below keeps it.
  const bool runningHere = IsGroupTaskRunning(groupTaskId);
  // The lease is not asked for when a chain already runs here. Only Held stops the action; Taken
  // is remembered, because then this function must give the lease back if it starts no chain.
  const lease::TakeResult leased =
      runningHere ? lease::TakeResult{lease::Outcome::Held, {}} : lease::TakeWhenFinished(groupTaskId, lease::kFinishingWait);
  if (runningHere || leased.outcome == lease::Outcome::Held) {
    spdlog::error("Failed to handle user action task step, err: a step of groupTaskId {} is still running",
                  groupTaskId);
    return;
  }
  // A resume of a missing step row copies nothing and changes no row, so it sends no step.
  const store::GroupTaskSteps stored = checked->Step.value_or(store::GroupTaskSteps{});
  const std::string& taskStepId = checked->Step ? stored.Id : a.TaskStepId;

  store::GroupTaskSteps step;
  step.Id = taskStepId;
  step.CreatorUserId = userId;
  step.GroupTasksId = groupTaskId;
  step.Step = a.Step;
  // An int, so that resuming step 255 gives 256 in the comparison with the task count and does not
  // wrap to 0.
  int nextStep = a.Step;

  // A resume declares the step finished as it stands, keeping its inputs, log, files and times,
  // and goes on with the next one: resuming step 2 runs step 3. Repeat and undo run the same step
  // again, so it becomes running.
  if (a.Action == kActionResume) {
    step.Status = kStatusFinished;
    step.Inputs = stored.Inputs;
    step.Log = stored.Log;
    step.Files = stored.Files;
    step.StartedAt = stored.StartedAt;
    step.EndedAt = stored.EndedAt;
    logging::AddGroupTasksLog("User {} has executed action {} on step {} of groupTaskId {}", userId, "resume",
                              taskStepId, groupTaskId);
    nextStep = a.Step + 1;
  } else {
    step.Status = kStatusRunning;
  }
  if (checked->Step) updateGroupTaskSteps(step, category);

  Group group = GetCategoryGroupTaskByCategoryAndGroupId(category, groupTask.GroupId);
  std::size_t taskCount = group.Tasks ? group.Tasks->size() : 0;
  // Steps count from 1. In a group of three tasks, resuming step 3 gives 4, so nothing is left to
  // run and the group task ends here. A group without tasks counts as 0 and ends the same way.
  if (taskCount < static_cast<std::size_t>(nextStep)) {
    groupTaskFinished(groupTaskId, category);
    // No chain follows that would keep the lease and end it, so it is released here, and only if
    // this call took it.
    if (leased.outcome == lease::Outcome::Taken) (void)lease::Release(groupTaskId);
    return;
  }

  store::GroupTasks changes;
  changes.CurrentTasksStep = static_cast<std::uint8_t>(nextStep);
  updateGroupTask(groupTaskId, changes, category);

  RunGroupTaskArgs args;
  args.CreatorUserId = userId;
  args.GroupTaskId = groupTaskId;
  args.Category = category;
  args.GroupId = groupTask.GroupId;
  args.Step = static_cast<std::uint8_t>(nextStep);
  args.TaskStepId = taskStepId;
  if (a.Action == kActionRepeat) {
    args.StartType = kStartRerun;
    args.AttemptStartType = "repeat";
  } else if (a.Action == kActionUndo) {
    args.StartType = kStartUndo;
    // An undo works from the inputs the step ran with, so they are handed over from the stored
    // row.
    args.TaskInputs = stored.Inputs;
  } else {
    args.StartType = kStartNewStep;
    if (a.Action == kActionResume) args.AttemptStartType = "resume";
  }
  // A resume was logged above already, before the return for a finished group task, so it leaves a
  // log line even when no step follows.
  if (a.Action == kActionRepeat || a.Action == kActionUndo) {
    logging::AddGroupTasksLog("User {} has executed action {} on step {} of groupTaskId {}", userId,
                              actionWord(a.Action), taskStepId, groupTaskId);
  }
  // Comes last, because the chain relies on the step row and the current step number written
  // above.
  StartRunGroupTask(std::move(args));
}

}  // namespace grouptasks
