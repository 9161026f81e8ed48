#include "grouptasks/step_actions.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "grouptasks/group_tasks.hpp"
#include "grouptasks/runner.hpp"
#include "grouptasks/step_cache.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"

namespace grouptasks {
namespace {

constexpr int kCmdStepLockExpired = 17;

using realtime::BodyStepNumber;
using realtime::BodyString;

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

void UnlockExpiredLockedGroupTaskSteps(util::Time now) {
  auto locks = cache::GetLockedGroupTaskSteps();
  std::size_t removed = 0;
  for (std::size_t i = 0; i < locks.size(); ++i) {
    const auto& lock = locks[i];
    if (now - lock.LockedAt <= kStepLockLifetime) continue;
    // Only this thread removes entries and the hub only appends, so the position in the copy,
    // less the entries removed before it, is still the entry's position in the list.
    cache::RemoveLockedGroupTaskStep(i - removed);
    ++removed;
    nlohmann::ordered_json body{{"GroupTaskId", lock.GroupTaskId},
                                {"Step", lock.Step},
                                {"RememberId", lock.RememberId}};
    realtime::BroadcastMessageToTopic(kGroupTasksTopicPrefix + lock.Category,
                                      realtime::SendSocketMessage{kCmdStepLockExpired, std::move(body)});
  }
}

void StartUnlockLockedGroupTaskStepsTicker() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread([] {
    auto next = std::chrono::steady_clock::now();
    while (true) {
      next += kUnlockTickerPeriod;
      std::this_thread::sleep_until(next);
      UnlockExpiredLockedGroupTaskSteps(util::Now());
    }
  }).detach();
}

util::Status CheckGroupTaskStep(const std::string& groupTaskId, const std::string& category,
                                const std::string& taskStepId) {
  auto groupTask = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId});
  if (!groupTask || groupTask->Category != category) {
    return util::Fail(fmt::format("groupTaskId {} not found in category {}", groupTaskId, category));
  }
  auto step = store::DB().First<store::GroupTaskSteps>("id = ?", {taskStepId}, {"id", "group_tasks_id"});
  if (step && step->GroupTasksId != groupTaskId) {
    return util::Fail(fmt::format("step {} does not belong to groupTaskId {}", taskStepId, groupTaskId));
  }
  return {};
}

void HandleUserActionTaskStep(const std::string& userId, const nlohmann::json& body) {
  auto parsed = readUserAction(body);
  if (!parsed) {
    spdlog::error("Failed to handle user action task step, err: missing or mistyped values in body");
    return;
  }
  const UserAction& a = *parsed;

  if (auto checked = CheckGroupTaskStep(a.GroupTaskId, a.Category, a.TaskStepId); !checked) {
    spdlog::error("Failed to handle user action task step, err: {}", checked.error().message);
    return;
  }
  // A missing step row is no error: a resume then copies empty values and an undo passes no inputs.
  store::GroupTaskSteps stored;
  if (auto row = store::DB().First<store::GroupTaskSteps>("id = ?", {a.TaskStepId})) stored = std::move(*row);
  // One chain per group task: a second one would share the working folder and the rows.
  if (IsGroupTaskRunning(a.GroupTaskId)) {
    spdlog::error("Failed to handle user action task step, err: a step of groupTaskId {} is still running",
                  a.GroupTaskId);
    return;
  }

  store::GroupTaskSteps step;
  step.Id = a.TaskStepId;
  step.CreatorUserId = userId;
  step.GroupTasksId = a.GroupTaskId;
  step.Step = a.Step;
  int nextStep = a.Step;

  if (a.Action == kActionResume) {
    step.Status = kStatusFinished;
    step.Inputs = stored.Inputs;
    step.Log = stored.Log;
    step.Files = stored.Files;
    step.StartedAt = stored.StartedAt;
    step.EndedAt = stored.EndedAt;
    logging::AddGroupTasksLog("User {} has executed action {} on step {} of groupTaskId {}", userId, "resume",
                              a.TaskStepId, a.GroupTaskId);
    nextStep = a.Step + 1;
  } else {
    step.Status = kStatusRunning;
  }
  updateGroupTaskSteps(step, a.Category);

  Group group = GetCategoryGroupTaskByCategoryAndGroupId(a.Category, a.GroupId);
  std::size_t taskCount = group.Tasks ? group.Tasks->size() : 0;
  if (taskCount < static_cast<std::size_t>(nextStep)) {
    groupTaskFinished(a.GroupTaskId, a.Category);
    return;
  }

  store::GroupTasks changes;
  changes.CurrentTasksStep = static_cast<std::uint8_t>(nextStep);
  updateGroupTask(a.GroupTaskId, changes, a.Category);

  RunGroupTaskArgs args;
  args.CreatorUserId = userId;
  args.GroupTaskId = a.GroupTaskId;
  args.Category = a.Category;
  args.GroupId = a.GroupId;
  args.Step = static_cast<std::uint8_t>(nextStep);
  args.TaskStepId = a.TaskStepId;
  if (a.Action == kActionRepeat) {
    args.StartType = kStartRerun;
  } else if (a.Action == kActionUndo) {
    args.StartType = kStartUndo;
    args.TaskInputs = stored.Inputs;
  } else {
    args.StartType = kStartNewStep;
  }
  if (a.Action == kActionRepeat || a.Action == kActionUndo) {
    logging::AddGroupTasksLog("User {} has executed action {} on step {} of groupTaskId {}", userId,
                              actionWord(a.Action), a.TaskStepId, a.GroupTaskId);
  }
  StartRunGroupTask(std::move(args));
}

}  // namespace grouptasks
