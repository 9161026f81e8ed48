/*
 * Keeps one role in step with the permission catalogue and makes the first account. At start-up
 * CreateMasterRoleIfNotExist runs HandleMasterRolePermissions, which finds or inserts the role,
 * compares its stored rows with the catalogue, adds what is lacking, deletes what has left and
 * then has the cached roles read again. The role id it returns goes into the account that
 * createDefaultAdminUser inserts when the users table is empty. The database rows are the shared
 * state: they are changed first and the cache follows, either at once or, when a category is
 * removed, after the current command.
 */
#include "permissions/master_role.hpp"

#include <algorithm>
#include <unordered_set>

#include "log/log.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/role_cache.hpp"
#include "store/database.hpp"
#include "util/password.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace permissions {
namespace {

// Both limits are inclusive and count bytes, not characters: three two-byte characters make 6 and
// pass.
constexpr std::size_t kMinPasswordBytes = 6;
constexpr std::size_t kMaxPasswordBytes = 64;

// Like GetMasterRoleId, but tells "no master role" apart from a failed read, so that a
// database hiccup never leads to a second master role.
util::Result<std::string> findMasterRoleId() {
  auto role = store::DB().First<store::Role>("master = ?", {true}, {"id"});
  if (role) return role->Id;
  if (store::IsNotFound(role.error())) return std::string();
  return std::unexpected(role.error());
}

bool hasPermission(const std::vector<store::RolePermission>& rows, const std::string& name) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.PermissionId == name; });
}

bool isPermissionOutdated(const std::unordered_set<std::string>& catalogue, const std::string& name) {
  return !catalogue.contains(name);
}

// All rows in one transaction, so the master role never ends up with half of them.
void insertPermissions(const std::string& roleId, const std::vector<std::string>& names) {
  auto st = store::DB().WithTransaction([&](store::Executor& tx) -> util::Status {
    for (const auto& name : names) {
      if (auto r = tx.Insert(store::RolePermission{roleId, name}); !r) return r;
    }
    return {};
  });
  // The error is only logged. The names stay missing from the role's rows, so the next
  // HandleMasterRolePermissions finds them lacking and tries again.
  if (!st) spdlog::error("Failed to insert master role permissions, err: {}", st.error().message);
}

void deletePermissionFromAllRoles(const std::string& name) {
  auto r = store::DB().Delete<store::RolePermission>("permission_id = ?", {name});
  if (!r) spdlog::error("Failed to delete permission {}, err: {}", name, r.error().message);
}

}  // namespace

// A failed read and a missing role both give an empty id here, so code that creates a role on an
// empty id needs findMasterRoleId instead.
std::string GetMasterRoleId() {
  auto id = findMasterRoleId();
  return id ? *id : std::string();
}

namespace {

util::Result<std::string> reconcileMasterRole() {
  store::Role prepared;
  prepared.Id = util::NewUuidV4();
  prepared.Master = true;
  prepared.DisplayName = kMasterRoleDisplayName;
  prepared.Description = kMasterRoleDescription;
  prepared.SortingOrder = 0;
  prepared.CreatedAt = util::Now();

  auto found = findMasterRoleId();
  if (!found) return std::unexpected(found.error());
  std::string masterRoleId = *found;
  if (masterRoleId.empty()) {
    if (auto st = store::DB().Insert(prepared); !st) return std::unexpected(st.error());
    masterRoleId = prepared.Id;
  }

  auto rows = store::DB().Find<store::RolePermission>({"role_id = ?", {masterRoleId}});
  if (!rows) {
    // Reconciling against an unread list would add duplicates; leave it for the next call.
    spdlog::error("Failed to read master role permissions, err: {}", rows.error().message);
    return masterRoleId;
  }

  std::vector<std::string> catalogue = getSystemPermissions();
  if (rows->empty()) {
    insertPermissions(masterRoleId, catalogue);
    return masterRoleId;
  }

  std::vector<std::string> added;
  // With stored rows {a, b} and the catalogue {b, c}, c lands in `added` here and a is deleted
  // from all roles by the loop further down.
  for (const auto& name : catalogue) {
    if (!hasPermission(*rows, name)) added.push_back(name);
  }
  if (!added.empty()) insertPermissions(masterRoleId, added);

  std::unordered_set<std::string> current(catalogue.begin(), catalogue.end());
  // `rows` was read before the insert above, which adds only catalogue names, so no outdated name
  // is missed.
  for (const auto& row : *rows) {
    if (isPermissionOutdated(current, row.PermissionId)) deletePermissionFromAllRoles(row.PermissionId);
  }
  return masterRoleId;
}

}  // namespace

// The refresh comes after the reconcile, since an earlier one would cache the old rows, and it
// also runs when the reconcile failed.
util::Result<std::string> HandleMasterRolePermissions() {
  auto masterRoleId = reconcileMasterRole();
  // Rows of the master role and, for outdated names, of every role may have changed.
  RefreshCachedRoles();
  return masterRoleId;
}

util::Status CreateMasterRoleIfNotExist(const std::string& initialAdminPassword) {
  // The role comes first because the new account stores its id.
  auto masterRoleId = HandleMasterRolePermissions();
  if (!masterRoleId) return std::unexpected(masterRoleId.error());
  return createDefaultAdminUser(*masterRoleId, initialAdminPassword);
}

util::Status createDefaultAdminUser(const std::string& masterRoleId, const std::string& initialAdminPassword) {
  auto users = store::DB().Count<store::User>("", {});
  if (!users) {
    // Without knowing whether users exist, making an administrator could add a second one.
    spdlog::error("Failed to count users, err: {}", users.error().message);
    return {};
  }
  // One user of any role is enough to skip the rest, so the password setting has no effect while
  // accounts exist.
  if (*users > 0) return {};

  if (initialAdminPassword.size() < kMinPasswordBytes || initialAdminPassword.size() > kMaxPasswordBytes) {
    spdlog::error(
        "No users found, but INITIAL_ADMIN_PASSWORD is empty or not 6 to 64 bytes long: no administrator was "
        "created");
    return {};
  }

  spdlog::info("No users found. Master account was created:");
  auto hash = util::HashPassword(initialAdminPassword);
  if (!hash) return util::Fail("Failed to hash the initial administrator password, err: " + hash.error().message);

  store::User admin;
  admin.Id = util::NewUuidV4();
  admin.RoleId = masterRoleId;
  admin.Username = kDefaultAdminUsername;
  admin.Email = kDefaultAdminEmail;
  admin.Password = std::move(*hash);
  admin.CreatedAt = util::Now();
  if (auto st = store::DB().Insert(admin); !st) {
    spdlog::error("Failed to create the administrator account, err: {}", st.error().message);
  }
  spdlog::info("Username: {}", admin.Username);
  return {};
}

// The rows go at once but the cache follows later: until RunDeferredRoleRefresh runs,
// CachedRoleHolds still answers from the old sets, while CheckPermission already reads the changed
// rows.
std::vector<std::string> RemoveDynamicGroupTasksPermissionsByCategory(const std::string& category) {
  std::vector<std::string> removed;
  removed.reserve(DynamicGroupTasksPermissions.size());
  for (auto permissionTemplate : DynamicGroupTasksPermissions) {
    std::string name = ConvertXYPermission(permissionTemplate, category);
    deletePermissionFromAllRoles(name);
    removed.push_back(std::move(name));
  }
  // The caller announces the removal on the category's topic to those who could view it.
  RefreshCachedRolesAfterCurrentCommand();
  return removed;
}

std::int64_t GetRoleSortingOrder() {
  auto max = store::DB().AggregateInt<store::Role>("MAX(sorting_order)");
  if (!max) {
    spdlog::error("Error getting role sorting order {}", max.error().message);
    return 0;
  }
  // The read succeeded but gave no value, as MAX does over an empty table. This tests for
  // presence, not for zero: a highest order of 0 goes on and returns 1.
  if (!*max) {
    spdlog::error("Error getting role sorting order {}", "no role found");
    return 0;
  }
  return **max + 1;
}

}  // namespace permissions
