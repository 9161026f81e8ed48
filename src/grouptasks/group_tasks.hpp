#pragma once
// Starting a group task and reading one back with its steps.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grouptasks/catalogue.hpp"
#include "grouptasks/run_filter.hpp"
#include "store/records.hpp"

namespace grouptasks {

// Group tasks lists are paged by this many rows.
inline constexpr std::int64_t kGroupTasksPageSize = 5;

struct GetGroupTaskStepsResponse {
  store::GroupTasks GroupTask;
  std::vector<store::GroupTaskSteps> GroupTaskSteps;
};
// {"GroupTask": {...}, "GroupTaskSteps": [...]} (the list is [] when empty).
nlohmann::ordered_json ToJson(const GetGroupTaskStepsResponse& response);

// The caller fills Category, GroupId, GroupName, Description, NumberOfSteps, GlobalInputs and
// (over WebSocket) RememberId. Stores the group task (status 2, step 1), sends command 3 with
// the record and the category's page count, and starts the step runner on a thread of its own.
// Returns the new group task's id.
std::string StartGroupTask(const std::string& userId, store::GroupTasks groupTask);

// The group task row (empty when there is none) and its step rows; steps waiting for input
// carry the inputs typed so far and the user who holds the lock.
GetGroupTaskStepsResponse GetGroupTaskSteps(const std::string& groupTaskId);

// The group of that category and id (both compared exactly), or an empty Group.
Group GetCategoryGroupTaskByCategoryAndGroupId(const std::string& category, const std::string& groupId);

// Number of pages of a category's group tasks.
std::int64_t GetGroupTasksTotalPages(const std::string& category);

// One page of a category's group tasks that pass `filter`, newest start first, and the number
// of pages of all that pass it (at the filter's page size). Failed reads give [] and 0.
struct GroupTasksPage {
  std::vector<store::GroupTasks> GroupTasks;
  std::int64_t TotalPages = 0;
};
GroupTasksPage GetFilteredGroupTasks(const std::string& category, std::int64_t page, const GroupTasksFilter& filter);

// What needs attention across several categories: the runs in progress, those waiting for
// someone (inputs or a pause), and the recent failures, each newest first and capped.
inline constexpr std::int64_t kOverviewListLimit = 50;
inline constexpr std::int64_t kOverviewFailedLimit = 20;
inline constexpr std::chrono::hours kOverviewFailedWindow{24 * 7};
struct RunsOverviewSection {
  std::vector<store::GroupTasks> GroupTasks;  // at most the section's limit
  std::int64_t Total = 0;                     // all rows of the section
};
struct RunsOverview {
  RunsOverviewSection Running;  // status 2
  RunsOverviewSection Waiting;  // status 5 and 6
  RunsOverviewSection Failed;   // status 4, started since FailedSince
  util::Time FailedSince;
};
// A failed read is an error (the caller answers it as a fault). No categories: all empty.
util::Result<RunsOverview> GetRunsOverview(const std::vector<std::string>& categories, util::Time now);

}  // namespace grouptasks
