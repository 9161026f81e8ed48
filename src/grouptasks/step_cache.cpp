#include "grouptasks/step_cache.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "cluster/cluster.hpp"
#include "util/json.hpp"

namespace grouptasks::cache {
namespace {

// ---- Shared form (several processes) ----
// One hash per list; a field per key, its value "<order>:<JSON>". The order number is taken once,
// when the entry is added, so that a retyped input or a renewed lock keeps its place.
constexpr std::string_view kInputsKey = "dashboard:step-inputs";
constexpr std::string_view kLocksKey = "dashboard:step-locks";
constexpr std::string_view kOrderKey = "dashboard:step-order";
constexpr char kSep = '\x1f';

// KEYS: hash, order counter. ARGV: field, JSON of a new entry, JSON fields to replace in an
// existing entry (an object), "1" to replace the whole entry (inputs).
constexpr std::string_view kUpsertScript = R"lua(
local cur = redis.call('HGET', KEYS[1], ARGV[1])
if cur then
  local at = string.find(cur, ':', 1, true)
  local order = string.sub(cur, 1, at - 1)
  local value
  if ARGV[4] == '1' then
    value = ARGV[2]
  else
    local o = cjson.decode(string.sub(cur, at + 1))
    for k, v in pairs(cjson.decode(ARGV[3])) do o[k] = v end
    value = cjson.encode(o)
  end
  redis.call('HSET', KEYS[1], ARGV[1], order .. ':' .. value)
else
  local order = redis.call('INCR', KEYS[2])
  redis.call('HSET', KEYS[1], ARGV[1], order .. ':' .. ARGV[2])
end
return 1
)lua";

// Deletes the field only when it still holds what the caller read (it was not renewed since).
constexpr std::string_view kTakeScript = R"lua(
if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then return redis.call('HDEL', KEYS[1], ARGV[1]) end
return 0
)lua";

bool sharedCall(const std::vector<std::string_view>& args, cluster::RedisReply* out = nullptr) {
  if (!cluster::Enabled()) return false;
  auto reply = cluster::Command(args);
  if (!reply || reply->IsError()) {
    spdlog::error("Failed to use the shared step locks and inputs, err: {}; using this process's own",
                  reply ? reply->Str : reply.error().message);
    return false;
  }
  if (out != nullptr) *out = std::move(*reply);
  return true;
}

bool upsert(std::string_view key, const std::string& field, const std::string& created, const std::string& changes,
            bool replace) {
  return sharedCall({"EVAL", kUpsertScript, "2", key, kOrderKey, field, created, changes, replace ? "1" : "0"});
}

struct SharedEntry {
  long long order = 0;
  std::string field;
  std::string raw;  // the stored value as read
  nlohmann::json value;
};

// The hash's entries in their order; nullopt when Redis cannot be asked.
std::optional<std::vector<SharedEntry>> readShared(std::string_view key) {
  cluster::RedisReply reply;
  if (!sharedCall({"HGETALL", key}, &reply)) return std::nullopt;
  std::vector<SharedEntry> out;
  for (std::size_t i = 0; i + 1 < reply.Elements.size(); i += 2) {
    const std::string& raw = reply.Elements[i + 1].Str;
    auto colon = raw.find(':');
    if (colon == std::string::npos) continue;
    SharedEntry e;
    e.order = std::atoll(raw.substr(0, colon).c_str());
    e.field = reply.Elements[i].Str;
    e.raw = raw;
    e.value = nlohmann::json::parse(raw.substr(colon + 1), nullptr, false);
    if (!e.value.is_object()) continue;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const SharedEntry& a, const SharedEntry& b) { return a.order < b.order; });
  return out;
}

std::string field(std::initializer_list<std::string_view> parts) {
  std::string f;
  for (auto p : parts) {
    if (!f.empty()) f += kSep;
    f += p;
  }
  return f;
}

std::int64_t millis(util::Time t) { return t.time_since_epoch().count(); }

LockedGroupTaskSteps lockOf(const nlohmann::json& v) {
  LockedGroupTaskSteps l;
  l.LockedByUserId = v.value("user", std::string());
  l.GroupTaskId = v.value("task", std::string());
  l.Step = v.value("step", std::uint8_t{0});
  l.LockedAt = util::Time(std::chrono::milliseconds(std::atoll(v.value("at", std::string("0")).c_str())));
  l.RememberId = v.value("remember", std::string());
  l.Category = v.value("category", std::string());
  return l;
}

// ---- This process's own form ----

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
  if (cluster::Enabled()) {
    const std::string step = std::to_string(input.Step);
    const std::string entry = nlohmann::json{{"task", input.GroupTaskId}, {"step", input.Step},
                                             {"name", input.ParameterName}, {"value", input.Value}}
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (upsert(kInputsKey, field({input.GroupTaskId, step, input.ParameterName}), entry, "{}", true)) return;
  }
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
  if (cluster::Enabled()) {
    if (auto shared = readShared(kInputsKey)) {
      std::vector<GroupTaskStepsInput> out;
      out.reserve(shared->size());
      for (auto& e : *shared) {
        GroupTaskStepsInput in;
        in.GroupTaskId = e.value.value("task", std::string());
        in.Step = e.value.value("step", std::uint8_t{0});
        in.ParameterName = e.value.value("name", std::string());
        if (auto v = e.value.find("value"); v != e.value.end()) in.Value = std::move(*v);
        out.push_back(std::move(in));
      }
      return out;
    }
  }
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

void AddLockedGroupTaskStep(LockedGroupTaskSteps lock) {
  if (cluster::Enabled()) {
    const std::string at = std::to_string(millis(lock.LockedAt));
    const nlohmann::json created{{"user", lock.LockedByUserId}, {"task", lock.GroupTaskId}, {"step", lock.Step},
                                 {"at", at}, {"remember", lock.RememberId}, {"category", lock.Category}};
    const nlohmann::json changes{{"at", at}, {"remember", lock.RememberId}};
    auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    if (upsert(kLocksKey, field({lock.GroupTaskId, lock.LockedByUserId}), dump(created), dump(changes), false)) return;
  }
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
  if (cluster::Enabled()) {
    if (auto shared = readShared(kLocksKey)) {
      std::vector<LockedGroupTaskSteps> out;
      out.reserve(shared->size());
      for (const auto& e : *shared) out.push_back(lockOf(e.value));
      return out;
    }
  }
  std::shared_lock guard(lgtMu);
  return lockedGroupTaskSteps;
}

std::vector<LockedGroupTaskSteps> TakeExpiredLockedGroupTaskSteps(util::Time now, std::chrono::milliseconds lifetime) {
  std::vector<LockedGroupTaskSteps> taken;
  if (cluster::Enabled()) {
    if (auto shared = readShared(kLocksKey)) {
      for (const auto& e : *shared) {
        LockedGroupTaskSteps lock = lockOf(e.value);
        if (now - lock.LockedAt <= lifetime) continue;
        cluster::RedisReply removed;
        // Another process took it first, or its user renewed it meanwhile: not ours to release.
        if (!sharedCall({"EVAL", kTakeScript, "1", kLocksKey, e.field, e.raw}, &removed) || removed.Int != 1) continue;
        taken.push_back(std::move(lock));
      }
    }
  }
  // This process's own list: it holds locks only from times Redis could not be reached (or
  // always, with one process).
  std::unique_lock guard(lgtMu);
  for (std::size_t i = 0; i < lockedGroupTaskSteps.size();) {
    if (now - lockedGroupTaskSteps[i].LockedAt > lifetime) {
      taken.push_back(std::move(lockedGroupTaskSteps[i]));
      lockedGroupTaskSteps.erase(lockedGroupTaskSteps.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return taken;
}

}  // namespace grouptasks::cache
