#pragma once
// Which process runs a group task's chain: a lease on the group task's row (columns lease_owner
// and lease_expires_at), so that of several server processes on one database exactly one runs a
// chain. It is taken and renewed by one conditional UPDATE and counts when that changed the row;
// every time in it is the database's own clock, so no two processes need to agree on one.
#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace grouptasks::lease {

// This process's owner id, "<instance>.<random UUID>", made at its start. The instance (16 hex
// digits) stands for the host name and the running-tasks folder; while a process runs, it holds
// a lock (flock) on that folder, so a later process of the same instance knows that leases of
// its instance held by another owner were left by an earlier process that ended.
const std::string& Owner();

enum class Outcome {
  Taken,   // this process holds the lease now
  Held,    // another live process holds it (or there is no such row)
  Failed,  // the database could not answer; `error` says why
};
struct TakeResult {
  Outcome outcome = Outcome::Failed;
  std::string error;
};

// Takes (or renews) the lease when nobody holds it, this process holds it, or it has run out.
TakeResult Take(const std::string& groupTaskId);

// How long a start waits for another process's chain that only announces its final state.
inline constexpr std::chrono::seconds kFinishingWait{5};

// Take; while another process holds the lease although the row is no longer at status 2 (its
// chain has stored its final state and only announces it), tries again until `wait` has passed.
// A group task that is not stored counts as Taken: there is nothing to guard.
TakeResult TakeWhenFinished(const std::string& groupTaskId, std::chrono::milliseconds wait);

// Take for the repair of an interrupted chain: also takes a lease that an earlier process of
// this instance left behind, before it has run out.
TakeResult TakeForRepair(const std::string& groupTaskId);

// Gives the lease up if this process holds it.
util::Status Release(const std::string& groupTaskId);

// Group tasks whose lease has run out while another process held it.
util::Result<std::vector<std::string>> ExpiredElsewhere();

// How often a holder renews and the sweep looks for leases that ran out: a third of the lease.
std::chrono::milliseconds RenewInterval();

}  // namespace grouptasks::lease
