#pragma once
// Changes of the group catalogue while the server runs. Both run in the hub thread, so they
// never overlap each other; readers of the catalogue may see a category briefly missing or
// partly filled meanwhile.
#include <string>

#include "grouptasks/catalogue.hpp"
#include "util/result.hpp"

namespace grouptasks {

// Reads the group folders of `category` again and sends command 8 to "/group-tasks/" + category:
// {Category, CategoryGroups} when groups were found, otherwise {RemovedCategory,
// RemovedPermissions} after the category's four permissions were taken from every role.
// An unreadable groups folder leaves the catalogue as it is; an unreadable group folder or
// index.json ends the reload there without a message.
void ReloadCategoryGroups(const std::string& category, const FolderAccess& fs = RealFolderAccess());

// Drops categories that no entry of the groups folder is named after, loads every group folder
// not named after a category of the catalogue, then brings the master role up to date. Fails
// when a group folder or its index.json cannot be read (groups added before stay) or the master
// role cannot be updated.
util::Status CheckWhichCategoriesAreAvailable(const FolderAccess& fs = RealFolderAccess());

// Several processes (REDIS_URL): each keeps its own catalogue, so a reload, a re-scan or a
// finished package installation on one process is announced and every other process reads its
// groups folder again, without a message of its own (the announcing process's messages reach
// every tab). Without Redis these do nothing.
void AnnounceCategoryReload(const std::string& category);
void AnnounceCategoriesRescan();
// Plugs the handler of those announcements in (once, at start-up).
void RegisterCatalogueAnnouncements();

}  // namespace grouptasks
