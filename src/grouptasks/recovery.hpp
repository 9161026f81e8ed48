#pragma once
// Start-up repair of what an earlier process left behind when it ended during a run.

namespace grouptasks {

inline constexpr const char* kInterruptedLine = "Interrupted: the server stopped while this step ran";

// Group tasks and steps left at status 2 become failed (status 4, so command 2 can run them
// again), each such step with the last log line kInterruptedLine, and the working folders of
// those group tasks are removed. Call once the database is open and before anything can start
// a chain.
void RecoverInterruptedGroupTasks();

}  // namespace grouptasks
