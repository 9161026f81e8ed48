/*
 * Keeps cron schedules in the database and starts their group tasks when they fall due. Creating
 * and updating check the user's permission, validate the input, write the row, tell the category's
 * clients and wake the scheduler, a single detached thread per process that reads the due rows and
 * passes each to fireIfDue. The two sides share the row itself: next_run_at and enabled say what
 * is due, and takeDueTime changes them only while they are still as read, so several processes can
 * work on one table. The row must therefore be written before the scheduler is woken, and a due
 * time taken before its run starts.
 */
#include "grouptasks/schedules.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/global_inputs.hpp"
#include "grouptasks/catalogue_cache.hpp"
#include "grouptasks/group_tasks.hpp"
#include "grouptasks/runner.hpp"
#include "log/log.hpp"
#include "notifications/notifications.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/checks.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/uuid.hpp"

namespace grouptasks::schedules {
namespace {

using std::chrono::seconds;

// The scheduler looks at the table at least this often, so a schedule changed by another
// process (which cannot wake this one) is seen soon.
constexpr std::chrono::seconds kMaxSleep{5};
// Due schedules handled per look; more wait for the next look, a moment later.
constexpr std::int64_t kDuePerLook = 100;
constexpr std::chrono::milliseconds kBusyPause{100};
// Notification type of the server's own schedule notices.
constexpr std::uint8_t kNotificationType = 1;
// Counted in bytes, as size() counts them, not in characters.
constexpr std::size_t kTitleLimit = 255;

// For refusals that name a field of the input; the 401, 500 and 503 refusals carry an empty
// message instead.
Refusal bad(std::string message) { return Refusal{400, std::move(message)}; }

// The same permission decides whether the creator may still run the schedule, who receives its
// messages and who is told when the creator is gone, so all of these build it here.
std::string permissionFor(const std::string& category) {
  return permissions::ConvertXYPermission(kNewTaskPermission, category);
}

bool mayUse(const std::string& userId, const std::string& category) {
  return permissions::HasXYPermission(userId, kNewTaskPermission, category);
}

// Searches from the start of the current second in the server's zone and widens the result to the
// milliseconds that the records use. Empty when no later date matches; callers store that as
// kZeroTime.
std::optional<util::Time> nextAfter(const cron::Expression& expr, util::Time after) {
  auto next = cron::Next(expr, std::chrono::floor<seconds>(after), cron::LocalZone());
  if (!next) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::milliseconds>(*next);
}

// Empty both for an unknown category, which the cache reports as an entry with an empty Category,
// and for a group id that the category lacks. The group is returned as a copy because `entry` ends
// with this call.
std::optional<Group> findGroup(const std::string& category, const std::string& groupId) {
  CategoryGroup entry = cache::GetCategoryGroupByCategory(category);
  if (entry.Category.empty()) return std::nullopt;
  for (const auto& g : entry.Groups) {
    if (g.Id == groupId) return g;
  }
  return std::nullopt;
}

// Checks the input and fills the fields of `s` that it decides.
std::optional<Refusal> applyInput(const ScheduleInput& input, store::GroupTaskSchedules& s) {
  // All checks come before the first assignment to `s`, so a refusal leaves the record as the
  // caller passed it. CheckCron has to pass first for another reason too: the parse result is
  // dereferenced without a test further down.
  if (auto refused = CheckCron(input.Cron)) return refused;
  std::string policy = input.OverlapPolicy.empty() ? kOverlapSkip : input.OverlapPolicy;
  if (policy != kOverlapSkip && policy != kOverlapAllow) return bad("OverlapPolicy: must be \"skip\" or \"allow\"");
  CategoryGroup entry = cache::GetCategoryGroupByCategory(input.Category);
  if (entry.Category.empty()) return bad("Category: not found");
  auto group = findGroup(input.Category, input.GroupId);
  if (!group) return bad("GroupId: not found in the category");
  auto inputs = DecodeBodyGlobalInputs(input.GlobalInputs);
  if (!inputs) return bad("GlobalInputs: " + inputs.error().message);
  // From here on the request is well formed but the group cannot be started as asked, hence 422
  // instead of 400. fireIfDue repeats both checks at each run, since the catalogue can change
  // after the schedule is stored.
  if (!group->Tasks || group->Tasks->empty()) return Refusal{422, "GroupId: the group has no tasks"};
  if (!GlobalInputsComplete(*group, *inputs)) return Refusal{422, "GlobalInputs: a global input has no value"};

  s.Category = util::ToValidUtf8(input.Category);
  s.GroupId = util::ToValidUtf8(input.GroupId);
  s.Description = util::ToValidUtf8(input.Description);
  s.GlobalInputs = StoredGlobalInputs(*group, *inputs);
  s.Cron = input.Cron;
  s.Enabled = input.Enabled;
  s.OverlapPolicy = policy;
  // A disabled schedule keeps the zero time. Enabling it again computes the due time from now, so
  // nothing that passed while it was off is started.
  s.NextRunAt = util::kZeroTime;
  if (s.Enabled) s.NextRunAt = nextAfter(*cron::Parse(s.Cron), util::Now()).value_or(util::kZeroTime);
  return std::nullopt;
}

// Permission and topic both come from the record's present category, so a schedule that moved
// needs a separate message to its old one; UpdateSchedule sends that.
void announceChanged(const store::GroupTaskSchedules& s) {
  realtime::BroadcastMessageToUsersWithPermissionAndTopic(
      permissionFor(s.Category), kGroupTasksTopicPrefix + s.Category,
      realtime::SendSocketMessage{kSentScheduleChanged, store::ToJson(s)});
}

// The scheduler holds the row as it was before the due time was taken, so it reads the row again
// to send the new next_run_at. When the row cannot be read, for instance because it was deleted
// meanwhile, nothing is sent.
void announceChangedById(const std::string& id) {
  if (auto row = store::DB().First<store::GroupTaskSchedules>("id = ?", {id})) announceChanged(*row);
}

// The row is read before the permission is checked because the category to check is the stored
// one. An unknown id gives 404, a failed read 503 and a category the user may not use 401.
Outcome<store::GroupTaskSchedules> loadForUser(const std::string& userId, const std::string& id) {
  auto row = store::DB().First<store::GroupTaskSchedules>("id = ?", {id});
  if (!row) {
    if (store::IsNotFound(row.error())) return std::unexpected(Refusal{404, "Id: no such schedule"});
    return std::unexpected(Refusal{503, ""});
  }
  if (!mayUse(userId, row->Category)) return std::unexpected(Refusal{401, ""});
  return std::move(*row);
}

// ---- firing ----

enum class CreatorState { kOk, kLostPermission, kGone, kUnknown };

// Fills `reason` only for kGone and kLostPermission, worded to follow "its creator". A failed read
// gives kUnknown, never a verdict, so that a database outage cannot disable a schedule.
CreatorState creatorState(const store::GroupTaskSchedules& s, std::string* reason) {
  auto user = store::DB().First<store::User>("id = ?", {s.CreatorUserId}, {"id", "deactivated"});
  if (!user) {
    if (!store::IsNotFound(user.error())) return CreatorState::kUnknown;
    *reason = "was deleted";
    return CreatorState::kGone;
  }
  if (user->Deactivated) {
    *reason = "is deactivated";
    return CreatorState::kGone;
  }
  // Uses CheckPermission rather than mayUse because its result keeps a failed check apart from a
  // plain no.
  auto holds = permissions::CheckPermission(s.CreatorUserId, permissionFor(s.Category));
  if (!holds) return CreatorState::kUnknown;
  if (!*holds) {
    *reason = "no longer holds " + permissionFor(s.Category);
    return CreatorState::kLostPermission;
  }
  return CreatorState::kOk;
}

// Takes the due time `s.NextRunAt` for this process: true when this update changed the row.
bool takeDueTime(const store::GroupTaskSchedules& s, std::vector<store::Assignment> assignments) {
  assignments.push_back({"updated_at", store::Expr{"`updated_at`"}});  // the scheduler is not an edit
  // The row must still be enabled and hold the due time that was read. Suppose two processes read
  // 12:00 and the first moves the row to 13:00: the second update then matches no row, returns 0
  // and its caller stops. An edit that moves the due time has the same effect.
  auto taken = store::DB().Update<store::GroupTaskSchedules>("id = ? AND next_run_at = ? AND enabled = ?",
                                                            {s.Id, s.NextRunAt, true}, assignments);
  if (!taken) {
    spdlog::error("Failed to take the due time of schedule {}, err: {}", s.Id, taken.error().message);
    return false;
  }
  return *taken == 1;
}

// Taking the due time together with the disabling lets only one process log and notify, however
// many saw the same row.
void disableForCreator(const store::GroupTaskSchedules& s, CreatorState state, const std::string& reason) {
  if (!takeDueTime(s, {{"enabled", false}, {"next_run_at", util::kZeroTime}})) return;
  logging::AddSystemLog("Schedule {} of category {} was disabled, because its creator {} {}", s.Id, s.Category,
                        s.CreatorUserId, reason);
  notifications::AddNotificationRequest notice;
  notice.Type = kNotificationType;
  // A schedule without a description is named by its group id. The cuts count bytes and can split
  // a character, which ToValidUtf8 repairs. Name and category bring the fixed text to at most 182
  // bytes (10 + 80 + 5 + 60 + 27) before that repair, but the reason can contain a whole
  // permission, so the title is cut once more below.
  std::string what = s.Description.empty() ? s.GroupId : s.Description;
  notice.Title = util::ToValidUtf8("Schedule \"" + what.substr(0, 80) + "\" of " + s.Category.substr(0, 60) +
                                   " was disabled: its creator " + reason);
  if (notice.Title.size() > kTitleLimit) notice.Title = util::ToValidUtf8(notice.Title.substr(0, kTitleLimit));
  // A creator who is deleted or deactivated cannot act on a notice, so it goes to those who hold
  // the category's permission. One who only lost the permission is told directly.
  if (state == CreatorState::kGone) {
    notice.NeededPermission = permissionFor(s.Category);
  } else {
    notice.UserIds = {s.CreatorUserId};
  }
  (void)notifications::AddNotification(notice);
  announceChangedById(s.Id);
}

// Looks only at the latest run recorded for the schedule. No recorded run, a missing row and a
// failed read all count as not running, so the new run goes ahead.
bool previousRunStillRuns(const store::GroupTaskSchedules& s) {
  if (s.LastGroupTaskId.empty()) return false;
  auto row = store::DB().First<store::GroupTasks>("id = ?", {s.LastGroupTaskId}, {"id", "status"});
  return row && row->Status == kStatusRunning;
}

// Handles one due row to its end: disable it, log a missed or skipped run, or start the group
// task. Each of these first takes the due time and stops if that fails; only an unreadable creator
// leaves the row untouched. `now` is the time of the whole look, so a slow row before this one
// does not make it count as missed.
void fireIfDue(const store::GroupTaskSchedules& s, util::Time now, seconds grace) {
  auto expr = cron::Parse(s.Cron);
  if (!expr) {
    if (takeDueTime(s, {{"enabled", false}, {"next_run_at", util::kZeroTime}})) {
      logging::AddSystemLog("Schedule {} of category {} was disabled, because its expression does not parse: {}", s.Id,
                            s.Category, expr.error().message);
      announceChangedById(s.Id);
    }
    return;
  }
  // The next due time counts from now: due times missed meanwhile are not made up one by one.
  std::optional<util::Time> following = nextAfter(*expr, now);
  std::vector<store::Assignment> next{{"next_run_at", following.value_or(util::kZeroTime)}};
  // Without a later date the schedule is switched off in the same update, but the run that is due
  // now still goes on.
  if (!following) next.push_back({"enabled", false});

  // The comparison is strict. With a grace of 60 s, a run due at 12:00:00 still starts when the
  // look is at 12:01:00 and counts as missed a moment later. This also bounds how long an
  // unreadable creator is retried.
  const bool missed = now - s.NextRunAt > grace;
  if (missed) {
    if (takeDueTime(s, next)) {
      logging::AddSystemLog("Schedule {} of category {} missed its run due at {}", s.Id, s.Category,
                            util::FormatRfc3339(s.NextRunAt));
      announceChangedById(s.Id);
    }
    return;
  }

  // Checked before the due time is taken, because a due time once taken is not tried again.
  std::string reason;
  CreatorState state = creatorState(s, &reason);
  if (state == CreatorState::kUnknown) return;  // the due time stays: tried again at the next look
  if (state != CreatorState::kOk) {
    disableForCreator(s, state, reason);
    return;
  }
  if (!takeDueTime(s, next)) return;  // another process took it, or the schedule changed

  // These checks come after the taking, so just one process reports the skip and the schedule
  // waits for its next date instead of trying again at every look.
  auto group = findGroup(s.Category, s.GroupId);
  std::string problem;
  BodyGlobalInputs inputs = BodyGlobalInputsFromStored(s.GlobalInputs);
  if (!group) problem = "its group is not in the catalogue";
  else if (!group->Tasks || group->Tasks->empty()) problem = "its group has no tasks";
  else if (!GlobalInputsComplete(*group, inputs)) problem = "a global input of its group has no value";
  else if (s.OverlapPolicy != kOverlapAllow && previousRunStillRuns(s)) problem = "its previous run still runs";
  if (!problem.empty()) {
    logging::AddSystemLog("Schedule {} of category {} skipped its run due at {}, because {}", s.Id, s.Category,
                          util::FormatRfc3339(s.NextRunAt), problem);
    announceChangedById(s.Id);
    return;
  }

  store::GroupTasks record;
  record.Category = s.Category;
  record.GroupId = s.GroupId;
  record.GroupName = group->Name;
  record.Description = s.Description;
  record.NumberOfSteps = static_cast<std::uint8_t>(group->Tasks->size());
  // Encoded anew against the group as the catalogue has it now, not copied from the schedule's own
  // text.
  record.GlobalInputs = StoredGlobalInputs(*group, inputs);
  std::string groupTaskId = StartGroupTask(s.CreatorUserId, std::move(record));
  logging::AddSystemLog("Schedule {} of category {} has started group task groupTaskId {} for user {}", s.Id,
                        s.Category, groupTaskId, s.CreatorUserId);
  // last_group_task_id is what previousRunStillRuns reads at the next due time, so it is written
  // as soon as the run has its id. The due time was already moved on, so a failure here is only
  // logged.
  auto recorded = store::DB().Update<store::GroupTaskSchedules>(
      "id = ?", {s.Id},
      {{"last_run_at", now}, {"last_group_task_id", groupTaskId}, {"updated_at", store::Expr{"`updated_at`"}}});
  if (!recorded) spdlog::error("Failed to record the run of schedule {}, err: {}", s.Id, recorded.error().message);
  announceChangedById(s.Id);
}

// Owns the scheduler thread. Requests reach it only through Wake; the reading and firing happen on
// the thread itself, one row after another.
class Scheduler {
 public:
  static Scheduler& Instance() {
    static Scheduler* scheduler = new Scheduler();  // never destroyed: its thread runs to the end
    return *scheduler;
  }

  // Further calls do nothing, so a process has at most one such thread.
  void Start() {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }

  void Wake() {
    {
      std::lock_guard lock(mu_);
      // The flag, not the notification, carries the request. A wake that arrives while LookOnce is
      // busy finds nobody waiting, but the flag makes the following wait return at once. Several
      // wakes before that wait lead to a single look.
      wake_ = true;
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    // Read once when the thread starts and used for every look after that.
    const seconds grace = config::SchedulesMissedGrace();
    while (true) {
      std::chrono::milliseconds sleep = LookOnce(grace);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, sleep, [this] { return wake_; });
      // Cleared while the lock is still held, so a wake set after this point belongs to the next
      // wait.
      wake_ = false;
    }
  }

  // Starts what is due; returns how long to sleep until the earliest due time (at most kMaxSleep).
  std::chrono::milliseconds LookOnce(seconds grace) {
    // Both queries use this one time, so an enabled row is either due or upcoming. Rows left due
    // because their creator was unreadable do not appear among the upcoming ones and so cannot
    // shorten the sleep to nothing.
    util::Time now = util::Now();
    store::Query due;
    due.where = "enabled = ? AND next_run_at <= ?";
    due.args = {true, now};
    // The longest overdue come first, so a backlog larger than one look is worked off in order.
    due.orderBy = "next_run_at";
    due.limit = kDuePerLook;
    auto rows = store::DB().Find<store::GroupTaskSchedules>(due);
    if (!rows) {
      // Once per outage: the scheduler looks again every few seconds until the database answers.
      if (!readFailing_) spdlog::error("Failed to read due schedules, err: {}", rows.error().message);
      readFailing_ = true;
      return kMaxSleep;
    }
    if (readFailing_) spdlog::info("Schedules are read again");
    readFailing_ = false;
    for (const auto& s : *rows) fireIfDue(s, now, grace);
    // More may be due: look again soon, but not at once (rows whose creator could not be read stay due).
    if (static_cast<std::int64_t>(rows->size()) == kDuePerLook) return kBusyPause;

    store::Query upcoming;
    upcoming.where = "enabled = ? AND next_run_at > ?";
    upcoming.args = {true, now};
    upcoming.columns = {"id", "next_run_at"};
    upcoming.orderBy = "next_run_at";
    upcoming.limit = 1;
    std::chrono::milliseconds sleep = kMaxSleep;
    if (auto next = store::DB().Find<store::GroupTaskSchedules>(upcoming); next && !next->empty()) {
      // Measured against a fresh clock, since the firing above took time. A date 30 s away gives 5
      // s of sleep, one 1.2 s away gives 1200 ms, and one that passed during the look gives 0
      // instead of a negative time.
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next->front().NextRunAt - util::Now());
      sleep = std::clamp(until, std::chrono::milliseconds{0}, std::chrono::milliseconds{kMaxSleep});
    }
    return sleep;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;     // guarded by mu_
  bool started_ = false;  // guarded by mu_
  bool readFailing_ = false;  // the scheduler thread's own
};

}  // namespace

std::optional<Refusal> CheckCron(const std::string& text) {
  auto expr = cron::Parse(text);
  if (!expr) return bad("Cron: " + expr.error().message);
  // An expression can parse and still name a date that does not exist, such as 30 February;
  // stored, it would never run.
  if (!cron::Next(*expr, std::chrono::floor<seconds>(util::Now()), cron::LocalZone())) {
    return bad("Cron: the expression matches no date");
  }
  return std::nullopt;
}

Outcome<Preview> PreviewCron(const std::string& text, util::Time after, int count) {
  // Once this has passed, the expression is known to parse and can be dereferenced below.
  if (auto refused = CheckCron(text)) return std::unexpected(*refused);
  auto expr = cron::Parse(text);
  Preview p;
  p.Description = cron::Describe(*expr);
  for (auto t : cron::NextTimes(*expr, std::chrono::floor<seconds>(after), cron::LocalZone(), count)) {
    p.NextRuns.push_back(std::chrono::time_point_cast<std::chrono::milliseconds>(t));
  }
  return p;
}

// A named category is refused outright when the user lacks it, while a list of all categories
// silently leaves out what the user may not see.
Outcome<std::vector<store::GroupTaskSchedules>> ListSchedules(const std::string& userId, const std::string& category) {
  store::Query q;
  if (!category.empty()) {
    if (!mayUse(userId, category)) return std::unexpected(Refusal{401, ""});
    q.where = "category = ?";
    q.args = {category};
  }
  q.orderBy = "created_at, id";
  auto rows = store::DB().Find<store::GroupTaskSchedules>(q);
  if (!rows) return std::unexpected(Refusal{503, ""});
  std::vector<store::GroupTaskSchedules> out;
  std::map<std::string, bool> allowed;  // per category, checked once
  for (auto& s : *rows) {
    if (!category.empty() && s.Category != category) continue;  // the column ignores case and trailing spaces
    auto it = allowed.find(s.Category);
    if (it == allowed.end()) it = allowed.emplace(s.Category, mayUse(userId, s.Category)).first;
    if (it->second) out.push_back(std::move(s));
  }
  return out;
}

Outcome<store::GroupTaskSchedules> CreateSchedule(const std::string& userId, const ScheduleInput& input) {
  // Comes before the validation, so a user without the permission gets 401 and no message about
  // the category's content.
  if (!mayUse(userId, input.Category)) return std::unexpected(Refusal{401, ""});
  store::GroupTaskSchedules s;
  if (auto refused = applyInput(input, s)) return std::unexpected(*refused);
  s.Id = util::NewUuidV4();
  s.CreatorUserId = userId;
  if (auto st = store::DB().Insert(s); !st) {
    spdlog::error("Failed to create schedule, err: {}", st.error().message);
    return std::unexpected(Refusal{500, ""});
  }
  logging::AddSystemLog("User {} has created schedule {} of category {} for groupId {} with cron {}", userId, s.Id,
                        s.Category, s.GroupId, s.Cron);
  // The row is stored by now: clients that reload and the scheduler that looks again both find it.
  announceChanged(s);
  WakeScheduler();
  return s;
}

Outcome<store::GroupTaskSchedules> UpdateSchedule(const std::string& userId, const std::string& id,
                                                   const ScheduleInput& input) {
  auto stored = loadForUser(userId, id);
  if (!stored) return stored;
  // A move needs the permission on both sides: loadForUser checked the stored category, this
  // checks the requested one.
  if (!mayUse(userId, input.Category)) return std::unexpected(Refusal{401, ""});
  store::GroupTaskSchedules s = *stored;
  // Saved here because applyInput overwrites the category.
  const std::string oldCategory = s.Category;
  if (auto refused = applyInput(input, s)) return std::unexpected(*refused);
  // It runs on behalf of whoever last decided what it runs.
  s.CreatorUserId = userId;
  // Names only the columns an edit decides. last_run_at and last_group_task_id are left out, so a
  // run that the scheduler records during the edit is not overwritten with older values.
  auto updated = store::DB().Update<store::GroupTaskSchedules>(
      "id = ?", {s.Id},
      {{"category", s.Category},
       {"group_id", s.GroupId},
       {"description", s.Description},
       {"global_inputs", s.GlobalInputs},
       {"cron", s.Cron},
       {"enabled", s.Enabled},
       {"overlap_policy", s.OverlapPolicy},
       {"creator_user_id", s.CreatorUserId},
       {"next_run_at", s.NextRunAt}});
  if (!updated) {
    spdlog::error("Failed to update schedule, err: {}", updated.error().message);
    return std::unexpected(Refusal{500, ""});
  }
  // Answer and broadcast should carry the row as stored; if it cannot be read back, the record
  // built here serves instead.
  auto row = store::DB().First<store::GroupTaskSchedules>("id = ?", {s.Id});
  if (row) s = std::move(*row);
  logging::AddSystemLog("User {} has updated schedule {} of category {} for groupId {} with cron {} enabled {}",
                        userId, s.Id, s.Category, s.GroupId, s.Cron, s.Enabled);
  if (oldCategory != s.Category) {  // gone from the old category's list
    realtime::BroadcastMessageToUsersWithPermissionAndTopic(
        permissionFor(oldCategory), kGroupTasksTopicPrefix + oldCategory,
        realtime::SendSocketMessage{kSentScheduleDeleted, nlohmann::ordered_json{{"Id", s.Id}, {"Category", oldCategory}}});
  }
  announceChanged(s);
  WakeScheduler();
  return s;
}

Outcome<store::GroupTaskSchedules> DeleteSchedule(const std::string& userId, const std::string& id) {
  auto stored = loadForUser(userId, id);
  if (!stored) return stored;
  // The scheduler needs no wake for this: each look reads the table anew and no longer finds the
  // row.
  auto deleted = store::DB().Delete<store::GroupTaskSchedules>("id = ?", {stored->Id});
  if (!deleted) {
    spdlog::error("Failed to delete schedule, err: {}", deleted.error().message);
    return std::unexpected(Refusal{500, ""});
  }
  logging::AddSystemLog("User {} has deleted schedule {} of category {}", userId, stored->Id, stored->Category);
  realtime::BroadcastMessageToUsersWithPermissionAndTopic(
      permissionFor(stored->Category), kGroupTasksTopicPrefix + stored->Category,
      realtime::SendSocketMessage{kSentScheduleDeleted,
                                  nlohmann::ordered_json{{"Id", stored->Id}, {"Category", stored->Category}}});
  return stored;
}

void StartScheduler() { Scheduler::Instance().Start(); }
void WakeScheduler() { Scheduler::Instance().Wake(); }

}  // namespace grouptasks::schedules
