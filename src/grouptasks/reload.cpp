/*
 * Brings the in-memory group catalogue in line with the groups folder, either for one category or
 * for the whole folder. Reloading one category empties it, refills it from disk and broadcasts the
 * result to the category's topic. The whole-folder check first drops categories without an entry
 * of their name, then loads folders not yet known as a category, and ends with the master role; it
 * broadcasts nothing itself and reports failure through its status.
 */
#include "grouptasks/reload.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/catalogue_cache.hpp"
#include "grouptasks/runner.hpp"
#include "permissions/master_role.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"

namespace grouptasks {
namespace {

// Prefix of ReadGroupFolder's index.json failure; the caller gets the bare error text.
constexpr std::string_view kReadFileFailed = "Failed to read file content, error: ";

// A failed listing is logged and comes back as an empty list, so the caller goes on as if the
// folder had no entries. ReloadCategoryGroups lists the folder itself because it has to stop in
// that case.
std::vector<FolderEntry> listGroupsFolderOrEmpty(const std::string& groupsFolder, const FolderAccess& fs) {
  auto entries = fs.ListFolder(groupsFolder);
  if (!entries) {
    spdlog::error("Error reading group tasks groups folder {}", entries.error().message);
    return {};
  }
  // The explicit move is needed: `*entries` is not a plain local variable, so returning it without
  // the move would copy the vector.
  return std::move(*entries);
}

}  // namespace

void ReloadCategoryGroups(const std::string& category, const FolderAccess& fs) {
  const std::string& groupsFolder = config::Cfg().FolderPaths.GroupTasksGroups;
  auto entries = fs.ListFolder(groupsFolder);
  if (!entries) {
    spdlog::error("Failed to reload groups of category {}, err: {}", category, entries.error().message);
    return;
  }
  // Must come after the listing succeeded, or an unreadable folder would cost the category its
  // groups.
  cache::RemoveAllCategoryGroupsByCategory(category);

  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  for (const auto& entry : *entries) {
    if (!entry.IsDir) continue;
    auto group = ReadGroupFolder(groupsFolder, entry.Name, fs);
    if (!group) {
      // Same lines as at start-up; the groups found so far stay in the catalogue.
      spdlog::error("{}", group.error().message);
      return;
    }
    if (!*group || (*group)->Category != category) continue;
    // The JSON copy has to be taken before the next line moves the group into the catalogue.
    found.push_back(**group);
    cache::AddCategoryGroup(std::move(**group));
  }

  std::string topic = kGroupTasksTopicPrefix + category;
  nlohmann::ordered_json body;
  if (!found.empty()) {
    body = {{"Category", category}, {"CategoryGroups", std::move(found)}};
  } else {
    // Permissions are taken away only in this branch, as a side effect of building the message.
    body = {{"RemovedCategory", category},
            {"RemovedPermissions", permissions::RemoveDynamicGroupTasksPermissionsByCategory(category)}};
  }
  realtime::BroadcastMessageToTopic(
      topic, realtime::SendSocketMessage{static_cast<int>(realtime::SentCmd::CategoryReloaded), std::move(body)});
}

util::Status CheckWhichCategoriesAreAvailable(const FolderAccess& fs) {
  const std::string& groupsFolder = config::Cfg().FolderPaths.GroupTasksGroups;
  std::vector<FolderEntry> entries = listGroupsFolderOrEmpty(groupsFolder, fs);

  // Categories are kept only while an entry of the groups folder bears their name.
  for (const auto& categoryGroup : cache::GetCategoryGroups()) {
    // Listed anew for each group, so a folder that appears or goes during the loop is noticed.
    // Plain files count as well, since only the name is compared.
    std::vector<FolderEntry> current = listGroupsFolderOrEmpty(groupsFolder, fs);
    bool named = std::any_of(current.begin(), current.end(),
                             [&](const FolderEntry& e) { return e.Name == categoryGroup.Category; });
    if (!named) cache::RemoveCategory(categoryGroup.Category);
  }

  for (const auto& entry : entries) {
    // Compares the folder name with category names. If folder "a1" holds the only group of
    // category "net", the loop above drops "net" and this one reads "a1" and adds the group again.
    if (!entry.IsDir || cache::ExistsCategory(entry.Name)) continue;
    auto listed = fs.ListFolder(groupsFolder + entry.Name);
    if (!listed) {
      spdlog::error("Error reading group tasks groups folder {}", listed.error().message);
      return util::Fail(listed.error().message);
    }
    auto group = ReadGroupFolder(groupsFolder, entry.Name, fs);
    if (!group) {
      // The folder was listable a moment ago, so this is the index.json (or a race with a delete).
      spdlog::error("{}", group.error().message);
      std::string error = group.error().message;
      // "Failed to read file content, error: no such file" is returned as "no such file"; other
      // messages pass unchanged.
      if (error.starts_with(kReadFileFailed)) error.erase(0, kReadFileFailed.size());
      return util::Fail(std::move(error));
    }
    if (*group) cache::AddCategoryGroup(std::move(**group));
  }

  // Reached only when no folder failed, as the returns above skip the role update.
  if (auto master = permissions::HandleMasterRolePermissions(); !master) {
    return util::Fail(master.error().message);
  }
  return {};
}

}  // namespace grouptasks
