#pragma once
// Starting a group task and reading one back with its steps.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grouptasks/catalogue.hpp"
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

}  // namespace grouptasks
