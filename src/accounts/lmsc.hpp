#pragma once
// The list of log manager servers kept for the front end (the server never connects to them),
// and what clients are told after the categories were re-scanned.
#include <string>

#include "http/message.hpp"

namespace accounts {

inline constexpr const char* kTopicAdminAreaManage = "/admin-area/manage";
inline constexpr const char* kTopicConsoles = "/consoles";

// After a successful re-scan: command 44 four times, in this order, told apart by their bodies:
// {UserPermissions} to the master role's users, no body to "/admin-area/manage",
// {AvailableCategories} to everybody, {MasterRoleId, MasterRolePermissions} to "/admin-area/roles".
// Sends nothing when the master role cannot be brought up to date.
void HandleCheckWhichCategoriesAreAvailable();

// Stores a new connection and sends command 45 with it to "/admin-area/manage", then "/consoles".
void AddLogManagerServerConnection(const std::string& userId, const std::string& displayName,
                                   const std::string& address);

// Deletes the connection and sends command 46 with `id` to "/admin-area/manage", then
// "/consoles", also when nothing matched.
void DeleteLogManagerServerConnection(const std::string& userId, const std::string& id);

// GET /v1/lmsc/: 200 with every connection as a JSON array ([] when there is none), for holders of
// one of permissions::kLogManagerConnectionReaders; 401 for others, 503 when that cannot be read.
http::Response GetConnectedLogManagerServers(http::Request& c);

}  // namespace accounts
