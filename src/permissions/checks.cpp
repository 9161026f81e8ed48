#include "permissions/checks.hpp"

#include <algorithm>

#include "permissions/catalogue.hpp"
#include "store/database.hpp"

namespace permissions {
namespace {

// Empty when the user does not exist (a user that no longer exists holds nothing); an error
// when the row cannot be read.
util::Result<std::string> roleIdOfUser(const std::string& userId) {
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "role_id"});
  if (user) return user->RoleId;
  if (store::IsNotFound(user.error())) return std::string();
  return std::unexpected(user.error());
}

}  // namespace

bool HasPermission(const std::string& userId, const std::string& permission) {
  return CheckPermission(userId, permission).value_or(false);
}

util::Result<bool> CheckPermission(const std::string& userId, const std::string& permission) {
  auto roleId = roleIdOfUser(userId);
  if (!roleId) return std::unexpected(roleId.error());
  // A stray row with an empty role id must not grant anything to unknown users.
  if (roleId->empty()) return false;
  auto row = store::DB().First<store::RolePermission>("role_id = ? AND permission_id = ?", {*roleId, permission});
  if (!row) {
    if (store::IsNotFound(row.error())) return false;
    return std::unexpected(row.error());
  }
  return true;
}

bool HasOnePermission(const std::string& userId, const std::vector<std::string>& permissions) {
  return CheckOnePermission(userId, permissions).value_or(false);
}

util::Result<bool> CheckOnePermission(const std::string& userId, const std::vector<std::string>& permissions) {
  if (permissions.empty()) return false;
  auto roleId = roleIdOfUser(userId);
  if (!roleId) return std::unexpected(roleId.error());
  if (roleId->empty()) return false;
  auto rows = store::DB().Find<store::RolePermission>({"role_id = ?", {*roleId}});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& name : permissions) {
    if (std::any_of(rows->begin(), rows->end(), [&](const auto& r) { return r.PermissionId == name; })) return true;
  }
  return false;
}

bool HasXYPermission(const std::string& userId, std::string_view permissionTemplate, std::string_view category) {
  return HasPermission(userId, ConvertXYPermission(permissionTemplate, category));
}

}  // namespace permissions
