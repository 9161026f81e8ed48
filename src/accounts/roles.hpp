#pragma once
// Role administration: the role list with permissions and users for the role page, and the hub
// commands that update, move and delete roles. The hub checks the sender's permission before it
// calls a command function.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "realtime/commands.hpp"
#include "store/records.hpp"

namespace accounts {

inline constexpr const char* kTopicAdminAreaRoles = "/admin-area/roles";
inline constexpr const char* kTopicUsers = "/users";

// Display names are 3 to 30 bytes.
inline constexpr std::size_t kRoleDisplayNameMin = 3;
inline constexpr std::size_t kRoleDisplayNameMax = 30;

struct RolePermissions {
  std::string RoleId;
  std::vector<std::string> Permissions;  // built name by name: null in JSON when empty
};

struct AdminAreaUserInfo {
  std::string Id;
  std::string RoleId;
};

struct AdminAreaRolesResponse {
  std::vector<store::Role> Roles;
  std::vector<RolePermissions> RolesPermissions;
  std::vector<AdminAreaUserInfo> Users;
};

void to_json(nlohmann::ordered_json& j, const RolePermissions& v);
void to_json(nlohmann::ordered_json& j, const AdminAreaUserInfo& v);
void to_json(nlohmann::ordered_json& j, const AdminAreaRolesResponse& v);

// All roles by sorting order; empty when the read fails.
std::vector<store::Role> GetAllRoles();
// The role's permission names in database order; empty when it has none or the read fails.
std::vector<std::string> GetPermissionsByRoleId(const std::string& roleId);
// One entry per role, in GetAllRoles order.
std::vector<RolePermissions> GetAdminAreaRolesPermissions();
// The catalogue's category names for an "AvailableCategories" key: null when there are none.
nlohmann::ordered_json AvailableCategoriesJson();
// No role has this display name (the database's comparison).
bool isRoleDisplayNameAvailable(const std::string& displayName);

// GET /v1/adminarea/roles, behind the access validation.
http::Response GetRoles(http::Request& c);

// The frame of a sent command that repeats a received Body unchanged (21 for command 9, 22 for
// command 10), from the Body as the client wrote it: the text goes out byte for byte, so numbers
// keep their spelling (1.0, 1e0) and keys their order. Null when the text is not a JSON object
// in valid UTF-8 (or not given); the decoded Body is then sent encoded anew.
std::shared_ptr<const std::string> ReceivedBodyFrame(realtime::SentCmd cmd, std::string_view receivedBodyText);

// Command 8: {"RoleId", "Changes": {"DisplayName", "Description", "AddedPermissions",
// "RemovedPermissions"}}. Sends 20 and 24. A sender without the master role is refused as a whole
// (command 25, audit line, nothing changed) any change of the master role, a change of his own
// role's permissions, and added permissions his own role does not hold.
void AdminAreaUpdateRole(const realtime::CommandContext& ctx, const nlohmann::json& body);
// Command 9: {"RoleId", "Direction"}; 1 moves the role one place down, anything else one place
// up. Sends 21 with the received Body (see ReceivedBodyFrame for `receivedBodyText`). A swap that
// moves the master role is refused to a sender without it.
void AdminAreaMoveRoleToSortingOrder(const realtime::CommandContext& ctx, const nlohmann::json& body,
                                     std::string_view receivedBodyText = {});
// Command 10: {"RoleId"}. Sends 22 with the received Body. The master role is deleted only by a
// holder of it.
void AdminAreaDeleteRole(const realtime::CommandContext& ctx, const nlohmann::json& body,
                         std::string_view receivedBodyText = {});

}  // namespace accounts
