/*
 * Turns rows still stored as running into failed ones, first the steps, then the group tasks, and
 * deletes the working folders of those group tasks. The passes do not depend on each other: when
 * the steps cannot be read, the group tasks are still handled. Both queries go by the stored
 * status alone, so a row just written by a live chain would match too, which is why no chain may
 * start before this is done.
 */
#include "grouptasks/recovery.hpp"

#include <string>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/files.hpp"
#include "grouptasks/process.hpp"
#include "grouptasks/runner.hpp"
#include "log/log.hpp"
#include "store/database.hpp"
#include "util/time.hpp"

namespace grouptasks {

void RecoverInterruptedGroupTasks() {
  const store::Args running{static_cast<std::int64_t>(kStatusRunning)};
  store::Query steps;
  steps.where = "status = ?";
  steps.args = running;
  auto interruptedSteps = store::DB().Find<store::GroupTaskSteps>(steps);
  if (!interruptedSteps) {
    spdlog::error("Failed to read interrupted group task steps, err: {}", interruptedSteps.error().message);
  } else {
    for (store::GroupTaskSteps& step : *interruptedSteps) {
      // Holds just the id and the fields to change, so the update leaves the rest of the row
      // alone. A log "abc" becomes "abc", a newline and kInterruptedLine; an empty log becomes
      // that line alone.
      store::GroupTaskSteps changes;
      changes.Id = step.Id;
      changes.Status = kStatusFailed;
      changes.EndedAt = util::Now();
      // The end of the log is kept when it is long, so the line is always there.
      changes.Log = KeepTail(step.Log.empty() ? std::string(kInterruptedLine) : step.Log + "\n" + kInterruptedLine,
                             kMaxTextColumnBytes);
      if (auto r = store::DB().UpdateNonEmpty(changes); !r) {
        spdlog::error("Failed to mark step {} as interrupted, err: {}", step.Id, r.error().message);
      }
      logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, step.GroupTasksId, "failed");
    }
  }

  store::Query tasks;
  tasks.where = "status = ?";
  tasks.args = running;
  // The loop below needs only the id, so the other columns are not fetched.
  tasks.columns = {"id"};
  auto interruptedTasks = store::DB().Find<store::GroupTasks>(tasks);
  if (!interruptedTasks) {
    spdlog::error("Failed to read interrupted group tasks, err: {}", interruptedTasks.error().message);
    return;
  }
  for (const store::GroupTasks& task : *interruptedTasks) {
    store::GroupTasks changes;
    changes.Id = task.Id;
    changes.Status = kStatusFailed;
    if (auto r = store::DB().UpdateNonEmpty(changes); !r) {
      spdlog::error("Failed to mark group task {} as interrupted, err: {}", task.Id, r.error().message);
    }
    // Ids are ours (UUIDs), but the folder path is built from a stored value: only a plain name.
    if (IsSafeGroupId(task.Id)) {
      DeleteFolder(config::Cfg().FolderPaths.GroupTasksRunningTasks + task.Id + "/");
    }
    logging::AddGroupTasksLog("GroupTaskId {} status set to {}", task.Id, "failed");
  }
  // A failed read of the steps also leads to this summary, with 0 as the step count.
  if (!interruptedSteps || !interruptedSteps->empty() || !interruptedTasks->empty()) {
    spdlog::info("Marked {} group tasks and {} steps that an earlier run left running as failed",
                 interruptedTasks->size(), interruptedSteps ? interruptedSteps->size() : 0);
  }
}

}  // namespace grouptasks
