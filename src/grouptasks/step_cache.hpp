#pragma once
// What users have typed into steps that wait for input (step inputs) and who is typing in which
// group task (step locks). One process alone keeps both lists in memory (empty after a restart);
// each list has its own reader-writer lock, held for one list operation only; readers get copies.
// With several processes (REDIS_URL) both live in Redis, shared by every process, in the same
// order and with the same rules; while Redis is unavailable each process falls back to its own
// memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace grouptasks::cache {

// One typed value; at most one entry per (GroupTaskId, Step, ParameterName).
struct GroupTaskStepsInput {
  std::string GroupTaskId;
  std::uint8_t Step = 0;
  std::string ParameterName;
  nlohmann::json Value;  // as the client sent it
};

// One lock; at most one entry per (GroupTaskId, LockedByUserId): the step is not part of the key.
struct LockedGroupTaskSteps {
  std::string LockedByUserId;
  std::string GroupTaskId;
  std::uint8_t Step = 0;
  util::Time LockedAt;
  std::string RememberId;  // chosen by the client, echoed when the lock is released
  std::string Category;    // topic of the release message
};

// Element of the typed-inputs text handed to clients.
struct InputParameters {
  std::string ParameterName;
  nlohmann::json Value;
};
void to_json(nlohmann::ordered_json& j, const InputParameters& v);

// Replaces the value of the entry with the same key in place, or appends the record.
void AddGroupTaskStepsInput(GroupTaskStepsInput input);
std::vector<GroupTaskStepsInput> GetGroupTaskStepsInputs();

// JSON list of {"parameterName","value"} for that group task and step, in list order; "" when
// there is none. Works on the copy it is given, so it takes no lock.
std::string GetGroupTaskStepsInputsValue(const std::vector<GroupTaskStepsInput>& inputs,
                                         const std::string& groupTaskId, std::uint8_t step);

// Refreshes the entry of the same group task and user (LockedAt and RememberId; its Step and
// Category stay), or appends the record.
void AddLockedGroupTaskStep(LockedGroupTaskSteps lock);
// Removes the entry at `position`, keeping the order of the others; nothing when out of range.
void RemoveLockedGroupTaskStep(std::size_t position);
std::vector<LockedGroupTaskSteps> GetLockedGroupTaskSteps();
// Removes every lock not renewed for more than `lifetime` at `now` and returns them, in list
// order. With several processes each expired lock is returned to one process only (the one that
// removed it), so its release is announced once.
std::vector<LockedGroupTaskSteps> TakeExpiredLockedGroupTaskSteps(util::Time now, std::chrono::milliseconds lifetime);

}  // namespace grouptasks::cache
