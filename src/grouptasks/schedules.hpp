#pragma once
// Schedules: group tasks started on a calendar. A schedule names a group, a description, global
// inputs and a cron expression; at each due time it starts an ordinary group task on behalf of
// its creator. Several server processes may share one database: a due time is taken by one
// atomic update of the schedule's row, and only the process whose update changed the row starts
// the run.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grouptasks/cron.hpp"
#include "store/records.hpp"
#include "util/time.hpp"

namespace grouptasks::schedules {

// Sent commands, to the holders of the category's new_task permission on its topic.
inline constexpr int kSentScheduleChanged = 51;  // a schedule was created or changed: the record
inline constexpr int kSentScheduleDeleted = 52;  // a schedule was deleted: {Id, Category}

inline constexpr const char* kNewTaskPermission = "group_tasks.overview.XY.new_task";
inline constexpr const char* kOverlapSkip = "skip";
inline constexpr const char* kOverlapAllow = "allow";

// What a client asks for when it creates or changes a schedule.
struct ScheduleInput {
  std::string Category;
  std::string GroupId;
  std::string Description;
  nlohmann::json GlobalInputs;  // as the HTTP start takes them: [{"name": "value", ...}, ...]
  std::string Cron;
  bool Enabled = false;
  std::string OverlapPolicy;  // "skip" (also when empty) or "allow"
};

// A refused request: the HTTP status and, for 400, a message naming the field.
struct Refusal {
  int Status = 400;
  std::string Message;
};

template <class T>
using Outcome = std::expected<T, Refusal>;

// The schedules of `category` (all categories when empty) whose category the user may start
// group tasks of, oldest first. A category given that the user may not use is refused with 401.
Outcome<std::vector<store::GroupTaskSchedules>> ListSchedules(const std::string& userId, const std::string& category);
// Stores a new schedule of the user (its first due time computed from now when enabled).
Outcome<store::GroupTaskSchedules> CreateSchedule(const std::string& userId, const ScheduleInput& input);
// Replaces what the schedule does; the user needs the permission for the stored category and
// the new one, and becomes the user on whose behalf it runs. 404 when there is no such schedule.
Outcome<store::GroupTaskSchedules> UpdateSchedule(const std::string& userId, const std::string& id,
                                                   const ScheduleInput& input);
Outcome<store::GroupTaskSchedules> DeleteSchedule(const std::string& userId, const std::string& id);

// "Cron: ..." refusal for an expression that does not parse or never fires.
std::optional<Refusal> CheckCron(const std::string& text);

// The expression read, in plain words, with its next `count` fire times after `after` in the
// server's zone.
struct Preview {
  std::string Description;
  std::vector<util::Time> NextRuns;
};
Outcome<Preview> PreviewCron(const std::string& text, util::Time after, int count);

// The scheduler thread of this process: wakes at the earliest due time, when a schedule changes
// and at least every few seconds; starts the runs that are due.
void StartScheduler();
// Makes the scheduler look at the table again now (after a change).
void WakeScheduler();

}  // namespace grouptasks::schedules
