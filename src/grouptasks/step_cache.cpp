/*
 * Keeps two in-memory lists shared between threads: parameter values typed into steps, and the
 * locks users hold on steps. Each list has its own mutex and no function takes both, so work on
 * one does not block the other. Readers get copies and work on them without a lock.
 */
#include "grouptasks/step_cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "util/json.hpp"

namespace grouptasks::cache {
namespace {

std::shared_mutex gtsi;
std::vector<GroupTaskStepsInput> groupTaskStepsInputs;  // guarded by gtsi

std::shared_mutex lgtMu;
std::vector<LockedGroupTaskSteps> lockedGroupTaskSteps;  // guarded by lgtMu

}  // namespace

void to_json(nlohmann::ordered_json& j, const InputParameters& v) {
  j = nlohmann::ordered_json{{"parameterName", v.ParameterName},
                             {"value", nlohmann::ordered_json(v.Value)}};
}

void AddGroupTaskStepsInput(GroupTaskStepsInput input) {
  std::unique_lock lock(gtsi);
  for (auto& entry : groupTaskStepsInputs) {
    if (entry.GroupTaskId == input.GroupTaskId && entry.Step == input.Step &&
        entry.ParameterName == input.ParameterName) {
      // In place, so a retyped parameter keeps its position in the form.
      entry.Value = std::move(input.Value);
      return;
    }
  }
  groupTaskStepsInputs.push_back(std::move(input));
}

std::vector<GroupTaskStepsInput> GetGroupTaskStepsInputs() {
  std::shared_lock lock(gtsi);
  return groupTaskStepsInputs;
}

// Works on the caller's copy, so no lock is taken. Matches keep their list order; none gives an
// empty string, not "[]".
std::string GetGroupTaskStepsInputsValue(const std::vector<GroupTaskStepsInput>& inputs,
                                         const std::string& groupTaskId, std::uint8_t step) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : inputs) {
    if (entry.GroupTaskId == groupTaskId && entry.Step == step) {
      list.push_back(InputParameters{entry.ParameterName, entry.Value});
    }
  }
  if (list.empty()) return "";
  return util::SafeDump(list);
}

// A user has at most one entry per group task: a repeated lock refreshes its time in place, which
// restarts the lifetime the ticker checks.
void AddLockedGroupTaskStep(LockedGroupTaskSteps lock) {
  std::unique_lock guard(lgtMu);
  for (auto& entry : lockedGroupTaskSteps) {
    if (entry.GroupTaskId == lock.GroupTaskId && entry.LockedByUserId == lock.LockedByUserId) {
      entry.LockedAt = lock.LockedAt;
      entry.RememberId = std::move(lock.RememberId);
      return;
    }
  }
  lockedGroupTaskSteps.push_back(std::move(lock));
}

// Entries behind the erased one move down by one, so positions from an earlier copy must be
// corrected by the caller. A position past the end does nothing.
void RemoveLockedGroupTaskStep(std::size_t position) {
  std::unique_lock guard(lgtMu);
  if (position >= lockedGroupTaskSteps.size()) return;
  lockedGroupTaskSteps.erase(lockedGroupTaskSteps.begin() + static_cast<std::ptrdiff_t>(position));
}

std::vector<LockedGroupTaskSteps> GetLockedGroupTaskSteps() {
  std::shared_lock guard(lgtMu);
  return lockedGroupTaskSteps;
}

}  // namespace grouptasks::cache
