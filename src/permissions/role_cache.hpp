#pragma once
// The permission sets of roles, in memory, for decisions taken per message and recipient (who
// receives a topic message) and for the hub's command checks, so that a stalled database does not
// hold commands that need nothing from it. The database stays the truth for the route checks;
// this copy is refreshed wherever a role's permissions or a user's role are stored.
//
// Each cached role has a slot: a small number that stays the role's for the life of the
// process. Registry entries carry their user's slot, so a fan-out evaluates its rule once per
// role and then tests one number per recipient.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace permissions {

inline constexpr int kNoRoleSlot = -1;

using PermissionSet = std::unordered_set<std::string>;
// Indexed by slot; a slot is never removed, a deleted role holds nothing.
using RolePermissionTable = std::vector<std::shared_ptr<const PermissionSet>>;

// The slot of `roleId`, reading its permissions from the database the first time (and again
// while the last read failed). kNoRoleSlot for an empty id.
int RoleSlotOf(const std::string& roleId);

// Replaces the cached permissions of `roleId` (creating its slot) and returns the slot.
int SetCachedRolePermissions(const std::string& roleId, PermissionSet permissions);

// Reads the role's permissions again; nothing when the role has no slot (no connected user
// holds it, so nothing needs it yet).
void RefreshCachedRole(const std::string& roleId);
// Reads every cached role again (a change that touched many roles at once).
void RefreshCachedRoles();
// RefreshCachedRoles once the hub has finished the command it is running: for a change whose
// announcement must still reach those who held the permission until now.
void RefreshCachedRolesAfterCurrentCommand();
// Runs a refresh asked for by RefreshCachedRolesAfterCurrentCommand; cheap when none is.
void RunDeferredRoleRefresh();

// Told of every refresh above (the role's id, empty for every role), whether or not this process
// had the role cached, so that other processes can refresh their copies too. Set once at start-up.
using RoleRefreshListener = void (*)(const std::string& roleId);
void SetRoleRefreshListener(RoleRefreshListener listener);

// Whether the role in `slot` holds `permission`, as the cache knows it: nothing for kNoRoleSlot,
// an unknown slot, or a role whose last read failed (the caller then asks the database).
std::optional<bool> CachedRoleHolds(int slot, const std::string& permission);

// The current table: one shared_ptr copy under a shared lock.
std::shared_ptr<const RolePermissionTable> CachedRolePermissions();

}  // namespace permissions
