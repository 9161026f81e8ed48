#include "grouptasks/hub_commands.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "grouptasks/group_tasks.hpp"
#include "grouptasks/pip.hpp"
#include "grouptasks/reload.hpp"
#include "grouptasks/runner.hpp"
#include "grouptasks/step_actions.hpp"
#include "grouptasks/step_cache.hpp"
#include "log/log.hpp"
#include "permissions/catalogue.hpp"
#include "realtime/commands.hpp"
#include "realtime/envelope.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace grouptasks {
namespace {

using realtime::CommandContext;
using realtime::ReceivedCmd;
using realtime::SentCmd;

// XY is the slot that ConvertXYPermission fills for the category at hand.
constexpr const char* kViewPermissionTemplate = "group_tasks.overview.XY.view";

std::mutex hookMu;
CategoriesCheckedHandler categoriesChecked;  // guarded by hookMu

using realtime::BodyStepNumber;

// Stored categories of group tasks that were typed into, for command 5, which a tab sends per
// keystroke. A group task never changes its category, so an entry cannot go stale; ids that
// name nothing are not kept (random ids would only fill the map).
class StoredCategories {
 public:
  // Nothing when no group task has exactly this id (or it cannot be read now).
  std::optional<std::string> Of(const std::string& groupTaskId) {
    {
      std::lock_guard lock(mu_);
      if (auto it = categories_.find(groupTaskId); it != categories_.end()) return it->second;
    }
    auto row = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId}, {"id", "category"});
    // The store may match an id of other letter case; the locks and inputs are kept by the id
    // the client sent, so only the exact id counts.
    if (!row || row->Id != groupTaskId) return std::nullopt;
    std::lock_guard lock(mu_);
    if (categories_.size() >= kMaxEntries) categories_.clear();
    categories_.emplace(groupTaskId, row->Category);
    return row->Category;
  }

 private:
  static constexpr std::size_t kMaxEntries = 100000;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> categories_;  // guarded by mu_
};

StoredCategories& storedCategories() {
  static StoredCategories categories;
  return categories;
}

// Keys the hub has checked are strings; "" keeps a handler going should a row ever change.
std::string str(const nlohmann::json& body, const char* key) {
  return realtime::BodyString(body, key).value_or("");
}

// A key marked "may be missing" becomes the text null when absent.
std::string jsonText(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // A default-constructed JSON value is null, so a missing key gives the four characters null and
  // not an empty text. A value that is present keeps its JSON form, so a string comes out with its
  // quotes.
  return util::MarshalJson(it != body.end() ? *it : nlohmann::json());
}

// Copies the client's fields into a new record and leaves id, status, step and start time to
// StartGroupTask, which sets them itself.
void startGroupTask(CommandContext& ctx) {
  const auto& body = ctx.Message.Body;
  auto numberOfSteps = BodyStepNumber(body, "numberOfSteps");
  // Without a usable step count the command is dropped before anything is stored or announced.
  if (!numberOfSteps) return;
  std::string globalInputs = jsonText(body, "globalInputs");
  spdlog::debug("globalInputsJsonString {}", globalInputs);

  store::GroupTasks groupTask;
  groupTask.Category = str(body, "category");
  groupTask.GroupId = str(body, "id");
  groupTask.GroupName = str(body, "groupName");
  groupTask.Description = str(body, "description");
  groupTask.NumberOfSteps = *numberOfSteps;
  // Kept as JSON text, not as a parsed value; it is the text null when the client sent no global
  // inputs.
  groupTask.GlobalInputs = std::move(globalInputs);
  groupTask.RememberId = str(body, "rememberId");
  StartGroupTask(ctx.UserId, std::move(groupTask));
}

// Commands 2 and 3: the same row runs again, with the inputs the client sent for 3.
void rerunStep(CommandContext& ctx, bool withInputs) {
  const auto& body = ctx.Message.Body;
  auto step = BodyStepNumber(body, "step");
  if (!step) return;
  // Filled from the client's message first, because the lookup and the error lines below need the
  // ids as they were sent.
  RunGroupTaskArgs args;
  args.CreatorUserId = ctx.UserId;
  args.StartType = kStartRerun;
  args.GroupTaskId = str(body, "groupTaskId");
  args.Category = str(body, "category");
  args.GroupId = str(body, "groupId");
  args.Step = *step;
  args.TaskStepId = str(body, "taskStepId");
  // A retry leaves TaskInputs empty, so the size check further down can refuse a continue but not
  // a retry.
  if (withInputs) args.TaskInputs = jsonText(body, "taskInputs");

  // The lookup has two kinds of failure: an error of its own, and a success whose Step is empty
  // because no row matched. They are handled separately so that the log tells them apart.
  auto checked = CheckGroupTaskStep(args.GroupTaskId, args.Category, args.TaskStepId);
  if (!checked) {
    spdlog::error("Failed to run step {} of groupTaskId {} again, err: {}", args.TaskStepId, args.GroupTaskId,
                  checked.error().message);
    return;
  }
  // The run ends before it begins without its row: nothing to start or announce.
  if (!checked->Step) {
    spdlog::error("Failed to run step {} of groupTaskId {} again, err: step not found", args.TaskStepId,
                  args.GroupTaskId);
    return;
  }
  // A JSON column cut short would no longer be JSON, and an undo hands the stored text back to
  // the script, so inputs that do not fit are refused rather than run and lost.
  if (args.TaskInputs.size() > kMaxTextColumnBytes) {
    // The limit counts bytes, not characters, so a two-byte letter such as ü uses up two. Inputs
    // of exactly the limit still pass.
    spdlog::error("Failed to run step {} of groupTaskId {} again, err: task inputs of {} bytes exceed the limit of {}",
                  args.TaskStepId, args.GroupTaskId, args.TaskInputs.size(), kMaxTextColumnBytes);
    return;
  }
  // The stored values from here on: the lookup may have matched ids of other letter case.
  args.GroupTaskId = checked->GroupTask.Id;
  args.Category = checked->GroupTask.Category;
  args.GroupId = checked->GroupTask.GroupId;
  args.TaskStepId = checked->Step->Id;
  // Copied because args is moved into the runner below, while the log lines after the start still
  // need both ids.
  std::string taskStepId = args.TaskStepId;
  std::string groupTaskId = args.GroupTaskId;
  // Refused (and logged by the runner) while a chain of this group task still runs.
  if (!StartRunGroupTask(std::move(args))) return;
  if (withInputs) {
    logging::AddGroupTasksLog("Step {} of groupTaskId {} was continued by user {}", taskStepId, groupTaskId,
                              ctx.UserId);
  } else {
    logging::AddGroupTasksLog("Step {} of groupTaskId {} has failed and was started by user {} to try again",
                              taskStepId, groupTaskId, ctx.UserId);
  }
}

void reloadGroupConfig(CommandContext& ctx) {
  std::string category = str(ctx.Message.Body, "category");
  realtime::BroadcastMessageToUsersWithPermissionAndTopic(
      permissions::ConvertXYPermission(kViewPermissionTemplate, category), kGroupTasksTopicPrefix + category,
      realtime::SendSocketMessage{static_cast<int>(SentCmd::CategoryReloading), category});
  ReloadCategoryGroups(category);
  AnnounceCategoryReload(category);
  logging::AddGroupTasksLog("User {} has reloaded group tasks config of category {}", ctx.UserId, category);
}

void typingStepInput(CommandContext& ctx) {
  const auto& body = ctx.Message.Body;
  spdlog::info("body {}", realtime::FormatGoValue(body));
  // Nobody may hold a lock in someone else's name.
  if (str(body, "lockedByUserId") != ctx.UserId || ctx.UserId.empty()) return;
  auto step = BodyStepNumber(body, "step");
  if (!step) return;
  std::string category = str(body, "category");
  // The hub checked the permission for the category the message names; it counts only when
  // the group task is stored in that category.
  const std::string groupTaskId = str(body, "groupTaskId");
  if (auto stored = storedCategories().Of(groupTaskId); !stored || *stored != category) {
    spdlog::error("Failed to take input of groupTaskId {}, err: not found in category {}", groupTaskId, category);
    return;
  }

  cache::LockedGroupTaskSteps lock;
  lock.LockedByUserId = ctx.UserId;
  lock.GroupTaskId = str(body, "groupTaskId");
  lock.Step = *step;
  lock.LockedAt = util::Now();
  lock.RememberId = str(body, "rememberId");
  lock.Category = category;
  cache::AddLockedGroupTaskStep(std::move(lock));

  realtime::BroadcastMessageToTopic(
      kGroupTasksTopicPrefix + category,
      realtime::SendSocketMessage{static_cast<int>(SentCmd::StepInputTyping), nlohmann::ordered_json(body)});

  cache::GroupTaskStepsInput input;
  input.GroupTaskId = str(body, "groupTaskId");
  input.Step = *step;
  input.ParameterName = str(body, "parameterName");
  auto value = body.find("value");
  if (value != body.end()) input.Value = *value;
  cache::AddGroupTaskStepsInput(std::move(input));
}

void checkAvailableCategories(CommandContext& ctx) {
  if (auto checked = CheckWhichCategoriesAreAvailable(); !checked) {
    spdlog::error("Check which categories are available failed: err {}", checked.error().message);
    return;
  }
  AnnounceCategoriesRescan();
  CategoriesCheckedHandler handler;
  {
    std::lock_guard lock(hookMu);
    handler = categoriesChecked;
  }
  if (handler) handler(ctx);
}

}  // namespace

void SetHandleCheckWhichCategoriesAreAvailable(CategoriesCheckedHandler handler) {
  // A later call replaces the earlier hook, and an empty handler switches it off. A check that has
  // already copied the old hook still runs that one.
  std::lock_guard lock(hookMu);
  categoriesChecked = std::move(handler);
}

util::Status RegisterGroupTaskCommands(realtime::CommandHandlers& handlers) {
  RegisterCatalogueAnnouncements();
  std::pair<ReceivedCmd, realtime::CommandHandler> table[] = {
      {ReceivedCmd::StartGroupTask, startGroupTask},
      {ReceivedCmd::RetryFailedStep, [](CommandContext& ctx) { rerunStep(ctx, false); }},
      {ReceivedCmd::ContinueStep, [](CommandContext& ctx) { rerunStep(ctx, true); }},
      {ReceivedCmd::ReloadGroupConfig, reloadGroupConfig},
      {ReceivedCmd::TypingStepInput, typingStepInput},
      {ReceivedCmd::TaskStepAction,
       [](CommandContext& ctx) { HandleUserActionTaskStep(ctx.UserId, ctx.Message.Body); }},
      {ReceivedCmd::InstallGroupPythonPackages,
       [](CommandContext& ctx) {
         InstallPythonPackages(ctx.UserId, str(ctx.Message.Body, "category"), str(ctx.Message.Body, "groupId"));
       }},
      {ReceivedCmd::InstallGlobalPythonPackages,
       [](CommandContext& ctx) { InstallGlobalPythonPackages(ctx.UserId); }},
      {ReceivedCmd::CheckAvailableCategories, checkAvailableCategories},
  };
  for (auto& [cmd, handler] : table) {
    if (auto set = handlers.SetHandler(cmd, std::move(handler)); !set) return set;
  }
  return {};
}

}  // namespace grouptasks
