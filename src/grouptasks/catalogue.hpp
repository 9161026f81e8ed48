#pragma once
// Group definitions read from the groups folder (one folder per group, described by its
// index.json) and the start-up load into the catalogue (grouptasks/catalogue_cache.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace grouptasks {

// Lists are optional so that a list absent from index.json goes out as null while an
// empty array in the file stays [].
struct GlobalInputs {
  std::string ParameterName;
  std::string Type;
  std::string DisplayName;
  nlohmann::json Options;  // as decoded; null when absent
  bool operator==(const GlobalInputs&) const = default;
};

struct TaskParameter {
  std::string ParameterName;
  std::string Type;
  std::string DisplayName;
  bool Global = false;
  nlohmann::json Options;
  bool operator==(const TaskParameter&) const = default;
};

// Upper bounds of the per-task limits: a memory limit of 1 PiB, and more processes than Linux can
// number (pid_max is at most 2^22).
inline constexpr std::uint64_t kMaxTaskMemoryLimitMB = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxTaskProcesses = std::uint64_t{1} << 22;

struct Task {
  std::string Name;
  std::string OnFinish;  // "pause" stops the runner after this step
  bool UndoPossible = false;
  bool RepeatPossible = false;
  std::string ScriptPath;
  std::optional<std::vector<TaskParameter>> Parameters;
  // "timeoutSeconds": the step's own time limit (a number > 0), over the server-wide default.
  // Not sent to clients.
  std::optional<double> TimeoutSeconds;
  // "memoryLimitMB" (MiB) and "maxProcesses": the step's own limits (whole numbers > 0), over the
  // server-wide defaults. Not sent to clients.
  std::optional<std::uint64_t> MemoryLimitMB;
  std::optional<std::uint64_t> MaxProcesses;
  bool operator==(const Task&) const = default;
};

struct Group {
  std::string Category;
  std::string Id;  // always the folder name
  std::string Name;
  std::optional<std::vector<grouptasks::GlobalInputs>> GlobalInputs;
  std::optional<std::vector<Task>> Tasks;
  bool operator==(const Group&) const = default;
};

// Groups are only ever appended, so an empty list means "no entry" and goes out as null.
struct CategoryGroup {
  std::string Category;
  std::vector<Group> Groups;
  bool operator==(const CategoryGroup&) const = default;
};

// JSON form sent to clients (keys "category", "id", "name", "globalInputs", "tasks", ...).
void to_json(nlohmann::ordered_json& j, const GlobalInputs& v);
void to_json(nlohmann::ordered_json& j, const TaskParameter& v);
void to_json(nlohmann::ordered_json& j, const Task& v);
void to_json(nlohmann::ordered_json& j, const Group& v);
void to_json(nlohmann::ordered_json& j, const CategoryGroup& v);

// Decodes an index.json text. Keys match exactly first, otherwise ignoring ASCII case;
// unknown keys are ignored; a field whose value has the wrong type is skipped and the rest
// is kept. Text that is not valid JSON (or nested deeper than kMaxIndexJsonDepth) gives an
// empty group. Never throws.
inline constexpr int kMaxIndexJsonDepth = 64;
Group DecodeGroup(std::string_view text);

// File system access used by the folder reader; tests substitute failures that cannot be
// produced for real when running as root.
struct FolderEntry {
  std::string Name;
  bool IsDir = false;  // a real directory, not a symlink to one
};
struct FolderAccess {
  // Entries sorted by name; the error text names the path and the reason.
  std::function<util::Result<std::vector<FolderEntry>>(const std::string& path)> ListFolder;
  std::function<util::Result<std::string>(const std::string& path)> ReadFile;
};
const FolderAccess& RealFolderAccess();

// Reads one group folder: nullopt when it has no entry named exactly "index.json", or when its
// name is no safe group id (IsSafeGroupId; an error line says so). On a
// read failure the error message is the complete log line ("Failed to read groups directory
// files, error: ..." or "Failed to read file content, error: ..."); the caller logs it and
// stops loading. groupsFolder ends with "/".
util::Result<std::optional<Group>> ReadGroupFolder(const std::string& groupsFolder,
                                                   const std::string& folderName,
                                                   const FolderAccess& fs = RealFolderAccess());

// Fills the catalogue from the groups folder, folders in name order. Fails only when the
// groups folder itself cannot be listed; an unreadable group folder or index.json is logged
// and ends the load early with the groups read so far.
util::Status InitLoadCategoryGroups(const std::string& groupsFolder,
                                    const FolderAccess& fs = RealFolderAccess());

// For group ids that arrive from clients and end up in paths, and for the folder names that
// become group ids: one plain path component in UTF-8.
bool IsSafeGroupId(std::string_view id);

}  // namespace grouptasks
