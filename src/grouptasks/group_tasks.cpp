#include "grouptasks/group_tasks.hpp"

#include <spdlog/spdlog.h>

#include "grouptasks/catalogue_cache.hpp"
#include "grouptasks/runner.hpp"
#include "grouptasks/step_cache.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace grouptasks {

nlohmann::ordered_json ToJson(const GetGroupTaskStepsResponse& response) {
  // Starts as an explicit array because a default-constructed JSON value would be written as null
  // when there are no steps.
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& s : response.GroupTaskSteps) steps.push_back(store::ToJson(s));
  return nlohmann::ordered_json{{"GroupTask", store::ToJson(response.GroupTask)}, {"GroupTaskSteps", std::move(steps)}};
}

std::int64_t GetGroupTasksTotalPages(const std::string& category) {
  auto pages = store::DB().GetTotalPages<store::GroupTasks>(kGroupTasksPageSize, "category = ?", {category});
  // A failed count is reported as 0 pages, so callers cannot tell it from a real 0.
  return pages ? *pages : 0;
}

GroupTasksPage GetFilteredGroupTasks(const std::string& category, std::int64_t page, const GroupTasksFilter& filter) {
  GroupTasksPage out;
  WhereClause where = GroupTasksWhere(category, filter);
  if (auto rows = store::DB().DbPageQuery<store::GroupTasks>(page, filter.PageSize, "started_at DESC", where.sql,
                                                             where.args)) {
    out.GroupTasks = std::move(*rows);
  }
  if (auto pages = store::DB().GetTotalPages<store::GroupTasks>(filter.PageSize, where.sql, where.args)) {
    out.TotalPages = *pages;
  }
  return out;
}

namespace {

// One section of the overview: "category IN (...) AND <condition>", newest first, `limit` rows.
util::Status readSection(RunsOverviewSection& section, const std::vector<std::string>& categories,
                         const std::string& condition, const store::Args& conditionArgs, std::int64_t limit) {
  store::Query q;
  q.where = InPlaceholders("category", categories.size()) + " AND " + condition;
  for (const auto& category : categories) q.args.emplace_back(category);
  q.args.insert(q.args.end(), conditionArgs.begin(), conditionArgs.end());
  q.orderBy = "started_at DESC";
  q.limit = limit;
  auto rows = store::DB().Find<store::GroupTasks>(q);
  if (!rows) return std::unexpected(rows.error());
  section.GroupTasks = std::move(*rows);
  if (static_cast<std::int64_t>(section.GroupTasks.size()) < limit) {
    section.Total = static_cast<std::int64_t>(section.GroupTasks.size());
    return {};
  }
  auto total = store::DB().Count<store::GroupTasks>(q.where, q.args);
  if (!total) return std::unexpected(total.error());
  section.Total = *total;
  return {};
}

}  // namespace

util::Result<RunsOverview> GetRunsOverview(const std::vector<std::string>& categories, util::Time now) {
  RunsOverview out;
  out.FailedSince = now - kOverviewFailedWindow;
  if (categories.empty()) return out;
  const std::int64_t running = kStatusRunning, inputRequired = kStatusInputRequired, paused = kStatusPaused,
                     failed = kStatusFailed;
  if (auto st = readSection(out.Running, categories, "status = ?", {running}, kOverviewListLimit); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = readSection(out.Waiting, categories, "status IN (?, ?)", {inputRequired, paused}, kOverviewListLimit);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = readSection(out.Failed, categories, "status = ? AND started_at >= ?", {failed, out.FailedSince},
                            kOverviewFailedLimit);
      !st) {
    return std::unexpected(st.error());
  }
  return out;
}

std::string StartGroupTask(const std::string& userId, store::GroupTasks groupTask) {
  groupTask.Id = util::NewUuidV4();
  groupTask.CreatorUserId = userId;
  groupTask.CurrentTasksStep = 1;
  groupTask.Status = kStatusRunning;
  groupTask.StartedAt = util::Now();
  // Strict mode refuses a row with invalid UTF-8 in any text, and callers pass outside text.
  for (std::string* text : {&groupTask.Category, &groupTask.GroupId, &groupTask.GroupName, &groupTask.Description,
                            &groupTask.GlobalInputs}) {
    *text = util::ToValidUtf8(std::move(*text));
  }
  if (auto st = store::DB().Insert(groupTask); !st) {
    spdlog::error("Failed to create group task, err: {}", st.error().message);
  }

  std::int64_t totalPages = GetGroupTasksTotalPages(groupTask.Category);
  nlohmann::ordered_json body{{"GroupTask", store::ToJson(groupTask)}, {"TotalPages", totalPages}};
  realtime::BroadcastMessageToTopic(
      kGroupTasksTopicPrefix + groupTask.Category,
      realtime::SendSocketMessage{static_cast<int>(realtime::SentCmd::GroupTaskStarted), std::move(body)});

  RunGroupTaskArgs args;
  args.CreatorUserId = userId;
  args.StartType = kStartNewStep;
  args.GroupTaskId = groupTask.Id;
  args.Category = groupTask.Category;
  args.GroupId = groupTask.GroupId;
  args.Step = 1;
  args.GlobalInputs = groupTask.GlobalInputs;
  StartRunGroupTask(std::move(args));

  logging::AddGroupTasksLog("User {} has started group task groupTaskId {} groupTaskName {}", userId, groupTask.Id,
                            groupTask.GroupName);
  return groupTask.Id;
}

GetGroupTaskStepsResponse GetGroupTaskSteps(const std::string& groupTaskId) {
  GetGroupTaskStepsResponse response;
  if (auto row = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId})) response.GroupTask = std::move(*row);
  store::Query q;
  q.where = "group_tasks_id = ?";
  q.args = {groupTaskId};
  if (auto steps = store::DB().Find<store::GroupTaskSteps>(q)) response.GroupTaskSteps = std::move(*steps);

  // Both caches are read once, before the loop, so all steps are filled from the same reading.
  auto locks = cache::GetLockedGroupTaskSteps();
  auto inputs = cache::GetGroupTaskStepsInputs();
  for (auto& step : response.GroupTaskSteps) {
    // Steps in other states keep the inputs from their stored row.
    if (step.Status != kStatusInputRequired) continue;
    step.Inputs = cache::GetGroupTaskStepsInputsValue(inputs, step.GroupTasksId, step.Step);
    for (const auto& lock : locks) {
      if (lock.GroupTaskId == step.GroupTasksId) step.LockedByUserId = lock.LockedByUserId;
    }
  }
  return response;
}

Group GetCategoryGroupTaskByCategoryAndGroupId(const std::string& category, const std::string& groupId) {
  for (const auto& entry : cache::GetCategoryGroups()) {
    if (entry.Category != category) continue;
    for (const auto& group : entry.Groups) {
      if (group.Id == groupId) return group;
    }
  }
  // Reached for an unknown category as well as for an unknown id within a known one.
  return Group{};
}

}  // namespace grouptasks
