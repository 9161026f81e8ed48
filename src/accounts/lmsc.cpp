/*
 * Keeps the stored list of log manager connections and sends clients the refresh after a category
 * re-scan. Adding or removing a connection changes the database first, then tells the two pages
 * that show the list, then writes the system log. The refresh brings the master role up to date
 * before it reads that role's permissions, so the messages carry the new state. Reading the list
 * over HTTP needs a permission, since it returns the addresses.
 */
#include "accounts/lmsc.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "accounts/roles.hpp"
#include "log/log.hpp"
#include "http/request_user.hpp"
#include "permissions/audiences.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/checks.hpp"
#include "permissions/master_role.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace accounts {

using realtime::SentCmd;

namespace {

using nlohmann::ordered_json;

// Read from the database, so an empty list goes out as [].
ordered_json permissionNamesOfRole(const std::string& roleId) {
  // A default-made JSON value would be null and would go out as null when the loop adds nothing.
  ordered_json names = ordered_json::array();
  for (auto& name : GetPermissionsByRoleId(roleId)) names.push_back(std::move(name));
  return names;
}

}  // namespace

// The four messages share one command number and differ only in Body and audience, so a client
// that belongs to several audiences receives several of them. Their order and their keys are what
// clients can tell them apart by.
void HandleCheckWhichCategoriesAreAvailable() {
  auto masterRoleId = permissions::HandleMasterRolePermissions();
  if (!masterRoleId) {
    spdlog::error("Failed to handle master role permissions, err: {}", masterRoleId.error().message);
    return;
  }
  // Read only after HandleMasterRolePermissions has succeeded; reading earlier could send the list
  // from before the re-scan.
  ordered_json masterPermissions = permissionNamesOfRole(*masterRoleId);

  ordered_json userPermissions = ordered_json::object();
  // Copied here and moved only into the last message, which needs the same list again.
  userPermissions["UserPermissions"] = masterPermissions;
  realtime::SendMessageToUsersByRoleId(
      *masterRoleId, {std::to_underlying(SentCmd::CategoriesAvailabilityRefreshed), std::move(userPermissions)});

  realtime::BroadcastMessageToTopic(kTopicAdminAreaManage,
                                    {std::to_underlying(SentCmd::CategoriesAvailabilityRefreshed), nullptr});

  ordered_json categories = ordered_json::object();
  // The value is null, not [], when no category is available.
  categories["AvailableCategories"] = AvailableCategoriesJson();
  realtime::BroadcastMessage({std::to_underlying(SentCmd::CategoriesAvailabilityRefreshed), std::move(categories)});

  ordered_json masterRole = ordered_json::object();
  masterRole["MasterRoleId"] = *masterRoleId;
  masterRole["MasterRolePermissions"] = std::move(masterPermissions);
  realtime::BroadcastMessageToTopic(
      kTopicAdminAreaRoles, {std::to_underlying(SentCmd::CategoriesAvailabilityRefreshed), std::move(masterRole)});
}

void AddLogManagerServerConnection(const std::string& userId, const std::string& displayName,
                                   const std::string& address) {
  store::LogManagerServerConnection connection;
  // The id is made here and not by the database, so the broadcast can carry it; clients need it to
  // remove the connection later.
  connection.Id = util::NewUuidV4();
  connection.DisplayName = displayName;
  connection.Address = address;
  connection.CreatedAt = util::Now();
  (void)store::DB().Insert(connection);

  realtime::BroadcastMessageToTopics(
      {kTopicAdminAreaManage, kTopicConsoles},
      {std::to_underlying(SentCmd::LogManagerConnectionAdded), store::ToJson(connection)});
  logging::AddSystemLog(
      "User {} has added log manager server connection with id {}, display name {} and address {}", userId,
      connection.Id, displayName, address);
}

void DeleteLogManagerServerConnection(const std::string& userId, const std::string& id) {
  (void)store::DB().Delete<store::LogManagerServerConnection>("id = ?", {id});
  // The Body is the bare id, while the message for an added connection carries the whole record.
  realtime::BroadcastMessageToTopics({kTopicAdminAreaManage, kTopicConsoles},
                                     {std::to_underlying(SentCmd::LogManagerConnectionRemoved), id});
  logging::AddSystemLog("User {} has removed log manager server connection with id {}", userId, id);
}

http::Response GetConnectedLogManagerServers(http::Request& c) {
  // The addresses can hold keys: the management page and the consoles page may read them.
  auto permitted = permissions::CheckOnePermission(http::ActingUserId(c),
                                                   permissions::Names(permissions::kLogManagerConnectionReaders));
  // The result has two layers: a failed check answers 503, and only a check that worked and said
  // no answers 401. Testing just one layer would report a database fault as a missing right, or
  // let a refusal pass as success.
  if (!permitted) {
    spdlog::error("Failed to check the permission to read log manager connections, err: {}", permitted.error().message);
    return http::Response::Status(503);
  }
  if (!*permitted) return http::Response::Status(401);
  ordered_json list = ordered_json::array();
  // When the rows cannot be read the list stays empty, and the answer is 200 with [].
  if (auto rows = store::DB().Find<store::LogManagerServerConnection>({}); rows) {
    for (const auto& row : *rows) list.push_back(store::ToJson(row));
  }
  return http::Response::Json(200, util::SafeDump(list));
}

}  // namespace accounts
