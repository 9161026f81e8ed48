#include "grouptasks/recovery.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/attempt_log.hpp"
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

  // Their open attempts end as interrupted, with the same last line in their logs.
  store::Query attempts;
  attempts.where = "status = ?";
  attempts.args = running;
  if (auto open = store::DB().Find<store::GroupTaskStepAttempts>(attempts); !open) {
    spdlog::error("Failed to read interrupted step attempts, err: {}", open.error().message);
  } else {
    for (const store::GroupTaskStepAttempts& attempt : *open) {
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
      }
    }
  }

  store::Query tasks;
  tasks.where = "status = ?";
  tasks.args = running;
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
  if (!interruptedSteps || !interruptedSteps->empty() || !interruptedTasks->empty()) {
    spdlog::info("Marked {} group tasks and {} steps that an earlier run left running as failed",
                 interruptedTasks->size(), interruptedSteps ? interruptedSteps->size() : 0);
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
