#pragma once
// Start-up repair of what an earlier process left behind when it ended during a run, and the
// sweep of working folders that failed group tasks leave behind.
#include <chrono>
#include <cstddef>

namespace grouptasks {

inline constexpr const char* kInterruptedLine = "Interrupted: the server stopped while this step ran";

// Group tasks, steps and step attempts left at status 2 become failed (status 4, so command 2 can
// run them again), each such step and attempt log with the last line kInterruptedLine (the attempt
// ending "interrupted"), and the working folders of those group tasks are removed. Only those whose
// chain no live process runs: a group task whose lease another process holds is left alone (an
// earlier process of this instance counts as ended). Call once the database is open and before
// anything can start a chain.
void RecoverInterruptedGroupTasks();

// Removes from the running-tasks folder the working folders of group tasks that failed (status 4)
// and were not touched for `keepFailedDays` days, of finished group tasks (status 1), and of
// folders that belong to no stored group task once they are that old. Folders of group tasks whose
// chain runs, or that wait for a user (5, 6, 7), stay. A database error keeps the folder. Returns
// the number removed.
std::size_t SweepWorkingFolders(int keepFailedDays, std::chrono::system_clock::time_point now);

// Also starts the sweep for leases that ran out: every lease::RenewInterval(), the group tasks whose
// lease another process held and stopped renewing are repaired as at a start, and the tabs of this
// process are told of each changed row (commands 5, 50 and 6).
// SweepWorkingFolders with config::GroupTasksKeepFailedDays() and SweepAttemptLogs with
// config::GroupTasksLogRetentionDays() now and then once a day, on a thread of its own.
void StartWorkingFolderSweep();

}  // namespace grouptasks
