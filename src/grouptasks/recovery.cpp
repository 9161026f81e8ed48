#include "grouptasks/recovery.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/attempt_log.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/files.hpp"
#include "grouptasks/lease.hpp"
#include "grouptasks/process.hpp"
#include "grouptasks/runner.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"
#include "util/time.hpp"

namespace grouptasks {

namespace {

struct Repaired {
  std::size_t tasks = 0;
  std::size_t steps = 0;
};

void announce(const std::string& category, int cmd, nlohmann::ordered_json body) {
  realtime::BroadcastMessageToTopic(kGroupTasksTopicPrefix + category,
                                    realtime::SendSocketMessage{cmd, std::move(body)});
}

// Fails what the chain of `groupTaskId` left at status 2: its steps and their open attempts, each
// log ending in kInterruptedLine, and the group task (its working folder here removed). With
// `tell`, the tabs of the category hear of each row as they would of a failure.
void markInterrupted(const std::string& groupTaskId, bool tell, Repaired& count) {
  const std::int64_t running = kStatusRunning;
  store::Query steps;
  steps.where = "group_tasks_id = ? AND status = ?";
  steps.args = {groupTaskId, running};
  auto interruptedSteps = store::DB().Find<store::GroupTaskSteps>(steps);
  if (!interruptedSteps) {
    spdlog::error("Failed to read interrupted group task steps, err: {}", interruptedSteps.error().message);
  } else {
    for (store::GroupTaskSteps& step : *interruptedSteps) {
      store::GroupTaskSteps changes;
      changes.Id = step.Id;
      changes.Status = kStatusFailed;
      changes.EndedAt = util::Now();
      // The end of the log is kept when it is long, so the line is always there.
      changes.Log = KeepTail(step.Log.empty() ? std::string(kInterruptedLine) : step.Log + "\n" + kInterruptedLine,
                             kMaxTextColumnBytes);
      if (auto r = store::DB().UpdateNonEmpty(changes); !r) {
        spdlog::error("Failed to mark step {} as interrupted, err: {}", step.Id, r.error().message);
        step.Id.clear();
      } else {
        step.Status = changes.Status;
        step.EndedAt = changes.EndedAt;
        step.Log = std::move(changes.Log);
        ++count.steps;
      }
      logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", changes.Id, step.GroupTasksId, "failed");
    }
  }

  // Their open attempts end as interrupted, with the same last line in their logs.
  store::Query attempts;
  attempts.where = "group_tasks_id = ? AND status = ?";
  attempts.args = {groupTaskId, running};
  auto open = store::DB().Find<store::GroupTaskStepAttempts>(attempts);
  if (!open) {
    spdlog::error("Failed to read interrupted step attempts, err: {}", open.error().message);
  } else {
    for (store::GroupTaskStepAttempts& attempt : *open) {
      store::GroupTaskStepAttempts changes;
      changes.Id = attempt.Id;
      changes.Status = kStatusFailed;
      changes.EndedAt = util::Now();
      changes.Ending = "interrupted";
      {
        AttemptLogWriter log(attempt.GroupTasksId, attempt.Id, UINT64_MAX);
        log.AppendLine(kInterruptedLine);
        struct stat st {};
        if (IsSafeGroupId(attempt.GroupTasksId) && IsSafeGroupId(attempt.Id) &&
            ::stat(AttemptLogPath(attempt.GroupTasksId, attempt.Id).c_str(), &st) == 0) {
          changes.LogBytes = static_cast<std::uint64_t>(st.st_size);
        }
      }
      if (auto r = store::DB().UpdateNonEmpty(changes); !r) {
        spdlog::error("Failed to mark step attempt {} as interrupted, err: {}", attempt.Id, r.error().message);
        attempt.Id.clear();
      } else {
        attempt.Status = changes.Status;
        attempt.EndedAt = changes.EndedAt;
        attempt.Ending = changes.Ending;
        if (changes.LogBytes != 0) attempt.LogBytes = changes.LogBytes;
      }
    }
  }

  auto task = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId});
  if (!task) {
    if (!store::IsNotFound(task.error())) {
      spdlog::error("Failed to read interrupted group task {}, err: {}", groupTaskId, task.error().message);
    }
    return;
  }
  bool taskChanged = false;
  if (task->Status == kStatusRunning) {
    store::GroupTasks changes;
    changes.Id = task->Id;
    changes.Status = kStatusFailed;
    if (auto r = store::DB().UpdateNonEmpty(changes); !r) {
      spdlog::error("Failed to mark group task {} as interrupted, err: {}", task->Id, r.error().message);
    } else {
      task->Status = kStatusFailed;
      taskChanged = true;
    }
    // Ids are ours (UUIDs), but the folder path is built from a stored value: only a plain name.
    if (IsSafeGroupId(task->Id)) {
      DeleteFolder(config::Cfg().FolderPaths.GroupTasksRunningTasks + task->Id + "/");
    }
    logging::AddGroupTasksLog("GroupTaskId {} status set to {}", task->Id, "failed");
    ++count.tasks;
  }
  if (!tell) return;
  if (interruptedSteps) {
    for (const auto& step : *interruptedSteps) {
      if (!step.Id.empty()) announce(task->Category, static_cast<int>(realtime::SentCmd::GroupTaskStepChanged), store::ToJson(step));
    }
  }
  if (open) {
    for (const auto& attempt : *open) {
      if (!attempt.Id.empty()) announce(task->Category, kStepAttemptChangedCmd, store::ToJson(attempt));
    }
  }
  if (taskChanged) announce(task->Category, static_cast<int>(realtime::SentCmd::GroupTaskChanged), store::ToJson(*task));
}

// Takes the lease of a group task whose chain nobody runs any more, fails what it left running
// and gives the lease up again. Skipped while another live process holds the lease; rows of a
// group task that is not stored at all have no lease to take and are failed as they are.
void repairGroupTask(const std::string& groupTaskId, bool tell, Repaired& count) {
  lease::TakeResult claimed = lease::TakeForRepair(groupTaskId);
  if (claimed.outcome == lease::Outcome::Failed) {
    spdlog::error("Failed to take the lease of groupTaskId {} for its repair, err: {}", groupTaskId, claimed.error);
    return;
  }
  if (claimed.outcome == lease::Outcome::Held) {
    auto stored = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId}, {"id"});
    if (stored || !store::IsNotFound(stored.error())) return;
  }
  markInterrupted(groupTaskId, tell, count);
  if (claimed.outcome == lease::Outcome::Taken) {
    if (auto released = lease::Release(groupTaskId); !released) {
      spdlog::error("Failed to release the lease of groupTaskId {}, err: {}", groupTaskId, released.error().message);
    }
  }
}

// The ids of group tasks with rows at status 2 in `T` (`column` names the group task).
template <class T>
void collectRunning(const char* what, const std::string& column, std::set<std::string>& ids) {
  store::Query q;
  q.where = "status = ?";
  q.args = {static_cast<std::int64_t>(kStatusRunning)};
  q.columns = {column};
  auto rows = store::DB().Find<T>(q);
  if (!rows) {
    spdlog::error("Failed to read interrupted {}, err: {}", what, rows.error().message);
    return;
  }
  for (const T& row : *rows) {
    if constexpr (requires { row.GroupTasksId; }) {
      ids.insert(row.GroupTasksId);
    } else {
      ids.insert(row.Id);
    }
  }
}

void sweepExpiredLeases() {
  auto expired = lease::ExpiredElsewhere();
  if (!expired) {
    spdlog::error("Failed to read the group tasks whose lease ran out, err: {}", expired.error().message);
    return;
  }
  for (const std::string& id : *expired) {
    Repaired count;
    repairGroupTask(id, true, count);
    if (count.tasks != 0 || count.steps != 0) {
      spdlog::info("Marked groupTaskId {} and {} steps as failed: the process that ran its chain stopped", id,
                   count.steps);
    }
  }
}

}  // namespace

void RecoverInterruptedGroupTasks() {
  std::set<std::string> ids;
  collectRunning<store::GroupTaskSteps>("group task steps", "group_tasks_id", ids);
  collectRunning<store::GroupTaskStepAttempts>("step attempts", "group_tasks_id", ids);
  collectRunning<store::GroupTasks>("group tasks", "id", ids);
  Repaired count;
  for (const std::string& id : ids) repairGroupTask(id, false, count);
  if (count.tasks != 0 || count.steps != 0) {
    spdlog::info("Marked {} group tasks and {} steps that an earlier run left running as failed", count.tasks,
                 count.steps);
  }
}

namespace {

// The newest change inside a working folder that shows on its own entries: files created at its
// top or moved into oldFiles.
std::chrono::system_clock::time_point lastChange(const std::string& folder) {
  std::chrono::system_clock::time_point newest{};
  for (const std::string& path : {folder, folder + "/" + kOldFilesFolder}) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (t > newest) newest = t;
  }
  return newest;
}

}  // namespace

std::size_t SweepWorkingFolders(int keepFailedDays, std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  const std::string root = config::Cfg().FolderPaths.GroupTasksRunningTasks;
  const auto keep = std::chrono::hours(24) * keepFailedDays;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    spdlog::error("Failed to read running tasks folder {}, err: {}", root, ec.message());
    return 0;
  }
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (!it->is_directory(typeError) || it->is_symlink(typeError) || !IsSafeGroupId(name)) continue;
    if (IsGroupTaskRunning(name)) continue;
    const std::string folder = root + name;
    auto stored = store::DB().First<store::GroupTasks>("id = ?", {name}, {"id", "status"});
    bool old = now - lastChange(folder) > keep;
    bool remove = false;
    if (stored) {
      // The lookup ignores letter case; only the folder of that very id is its working folder.
      bool same = stored->Id == name;
      remove = (same && stored->Status == kStatusFinished) || (same && stored->Status == kStatusFailed && old) ||
               (!same && old);
    } else if (store::IsNotFound(stored.error())) {
      remove = old;
    }
    if (remove && DeleteFolder(folder + "/")) {
      spdlog::info("Removed the working folder of groupTaskId {}", name);
      ++removed;
    }
  }
  return removed;
}

void StartWorkingFolderSweep() {
  try {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(lease::RenewInterval());
        sweepExpiredLeases();
      }
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::error("Failed to start the sweep for group tasks whose lease ran out, err: {}", e.what());
  }
  try {
    std::thread([] {
      for (;;) {
        SweepWorkingFolders(config::GroupTasksKeepFailedDays(), std::chrono::system_clock::now());
        SweepAttemptLogs(config::GroupTasksLogRetentionDays(), std::chrono::system_clock::now());
        std::this_thread::sleep_for(std::chrono::hours(24));
      }
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::error("Failed to start the working folder sweep, err: {}", e.what());
  }
}

}  // namespace grouptasks
