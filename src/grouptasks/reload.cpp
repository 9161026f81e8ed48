#include "grouptasks/reload.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cluster/cluster.hpp"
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

// The hub thread and (with several processes) the announcements of the others change the
// catalogue; one change at a time.
std::recursive_mutex reloadMu;

// Reads the category again; false when the groups folder or a group folder could not be read.
// `found` gets the groups of the category.
bool readCategory(const std::string& category, const FolderAccess& fs, nlohmann::ordered_json& found) {
  const std::string& groupsFolder = config::Cfg().FolderPaths.GroupTasksGroups;
  auto entries = fs.ListFolder(groupsFolder);
  if (!entries) {
    spdlog::error("Failed to reload groups of category {}, err: {}", category, entries.error().message);
    return false;
  }
  cache::RemoveAllCategoryGroupsByCategory(category);
  for (const auto& entry : *entries) {
    if (!entry.IsDir) continue;
    auto group = ReadGroupFolder(groupsFolder, entry.Name, fs);
    if (!group) {
      spdlog::error("{}", group.error().message);
      return false;
    }
    if (!*group || (*group)->Category != category) continue;
    found.push_back(**group);
    cache::AddCategoryGroup(std::move(**group));
  }
  return true;
}

constexpr const char* kCatalogueMessage = "catalogue";

void applyAnnouncement(const cluster::Message& m) {
  auto header = nlohmann::json::parse(m.Header, nullptr, false);
  if (!header.is_object()) return;
  std::lock_guard lock(reloadMu);
  if (auto category = header.find("category"); category != header.end() && category->is_string()) {
    nlohmann::ordered_json found = nlohmann::ordered_json::array();
    (void)readCategory(category->get<std::string>(), RealFolderAccess(), found);
  } else if (header.value("rescan", false)) {
    if (auto checked = CheckWhichCategoriesAreAvailable(); !checked) {
      spdlog::error("Check which categories are available failed: err {}", checked.error().message);
    }
  }
}

}  // namespace

void AnnounceCategoryReload(const std::string& category) {
  if (cluster::Enabled()) cluster::Publish(kCatalogueMessage, nlohmann::json{{"category", category}}.dump());
}

void AnnounceCategoriesRescan() {
  if (cluster::Enabled()) cluster::Publish(kCatalogueMessage, nlohmann::json{{"rescan", true}}.dump());
}

void RegisterCatalogueAnnouncements() { cluster::OnMessage(kCatalogueMessage, applyAnnouncement); }

void ReloadCategoryGroups(const std::string& category, const FolderAccess& fs) {
  std::lock_guard lock(reloadMu);
  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  // An unreadable folder ends the reload there without a message; the groups found so far stay.
  if (!readCategory(category, fs, found)) return;

  std::string topic = kGroupTasksTopicPrefix + category;
  nlohmann::ordered_json body;
  if (!found.empty()) {
    body = {{"Category", category}, {"CategoryGroups", std::move(found)}};
  } else {
    body = {{"RemovedCategory", category},
            {"RemovedPermissions", permissions::RemoveDynamicGroupTasksPermissionsByCategory(category)}};
  }
  realtime::BroadcastMessageToTopic(
      topic, realtime::SendSocketMessage{static_cast<int>(realtime::SentCmd::CategoryReloaded), std::move(body)});
}

util::Status CheckWhichCategoriesAreAvailable(const FolderAccess& fs) {
  std::lock_guard lock(reloadMu);
  const std::string& groupsFolder = config::Cfg().FolderPaths.GroupTasksGroups;
  std::vector<FolderEntry> entries = listGroupsFolderOrEmpty(groupsFolder, fs);

  // Categories are kept only while an entry of the groups folder bears their name.
  for (const auto& categoryGroup : cache::GetCategoryGroups()) {
    std::vector<FolderEntry> current = listGroupsFolderOrEmpty(groupsFolder, fs);
    bool named = std::any_of(current.begin(), current.end(),
                             [&](const FolderEntry& e) { return e.Name == categoryGroup.Category; });
    if (!named) cache::RemoveCategory(categoryGroup.Category);
  }

  for (const auto& entry : entries) {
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
      if (error.starts_with(kReadFileFailed)) error.erase(0, kReadFileFailed.size());
      return util::Fail(std::move(error));
    }
    if (*group) cache::AddCategoryGroup(std::move(**group));
  }

  if (auto master = permissions::HandleMasterRolePermissions(); !master) {
    return util::Fail(master.error().message);
  }
  return {};
}

}  // namespace grouptasks
