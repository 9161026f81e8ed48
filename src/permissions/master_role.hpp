#pragma once
// The master role, which always holds the whole permission catalogue, and the first
// administrator account made on an empty users table.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace permissions {

inline constexpr const char* kMasterRoleDisplayName = "Admin";
inline constexpr const char* kMasterRoleDescription = "Management board";
inline constexpr const char* kDefaultAdminUsername = "admin";
// Only ever given to the first account, which is made on an empty users table, so it
// cannot collide with another user's address.
inline constexpr const char* kDefaultAdminEmail = "admin@localhost";

// Id of the first master role (ordered by id); empty when there is none or it cannot be read.
std::string GetMasterRoleId();

// Creates the master role when it is missing, gives it every catalogue name it lacks and
// removes names that left the catalogue from every role. Fails only when the master role
// cannot be found or created; failures while adding or removing names are logged.
util::Result<std::string> HandleMasterRolePermissions();

// Start-up: HandleMasterRolePermissions, then createDefaultAdminUser. A failure aborts the start.
util::Status CreateMasterRoleIfNotExist(const std::string& initialAdminPassword);

// Makes the account "admin" with the master role while no user exists. A password that is
// empty or not 6 to 64 bytes long creates no account (it could never sign in); a later start
// with a valid setting does. Fails only when hashing fails.
util::Status createDefaultAdminUser(const std::string& masterRoleId, const std::string& initialAdminPassword);

// Deletes the category's four names from every role; returns them in template order.
std::vector<std::string> RemoveDynamicGroupTasksPermissionsByCategory(const std::string& category);

// MAX(sorting_order) + 1 over all roles; 0 (with an error line) when it cannot be read or no role exists.
std::int64_t GetRoleSortingOrder();

}  // namespace permissions
