/*
 * Holds the permission sets of roles in memory and answers questions about them by slot number.
 * RoleSlotOf reads a role's rows on first use and gives it a slot; refreshes read the rows again
 * and replace the set, while the slot stays the same. Readers take a shared lock and see a table
 * that is not altered once published, because storeRole copies it, changes the copy and swaps the
 * pointer. Writers hold refreshMu across the database read and the store, but mu only for the
 * short store, so lookups of loaded roles do not wait for the database.
 */
#include "permissions/role_cache.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

#include "store/database.hpp"

namespace permissions {
namespace {

struct Cache {
  // Serializes whole refreshes (read, then store), so an older read never overwrites a newer one.
  std::mutex refreshMu;
  // Taken after refreshMu when both are needed, and not held during a database read.
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, int> slots;  // guarded by mu
  std::vector<std::string> roleIds;            // by slot; guarded by mu
  std::vector<bool> loaded;                    // by slot: the last read succeeded; guarded by mu
  std::shared_ptr<const RolePermissionTable> table = std::make_shared<const RolePermissionTable>();  // guarded by mu
  std::atomic<bool> deferred{false};
};

Cache& cache() {
  static Cache c;
  return c;
}

// No value means the read failed; an empty set means the role has no rows, as for a deleted role.
std::optional<PermissionSet> readRole(const std::string& roleId) {
  auto rows = store::DB().Find<store::RolePermission>({"role_id = ?", {roleId}});
  if (!rows) {
    spdlog::error("Failed to read the permissions of role {}, err: {}", roleId, rows.error().message);
    return std::nullopt;
  }
  PermissionSet names;
  for (auto& row : *rows) {
    // The store compares without regard to case; only the exact role holds its rows.
    if (row.RoleId == roleId) names.insert(std::move(row.PermissionId));
  }
  return names;
}

// Caller holds refreshMu. Creates the slot when needed; `loaded` says whether the set is real.
int storeRole(const std::string& roleId, PermissionSet permissions, bool loaded) {
  Cache& c = cache();
  std::unique_lock lock(c.mu);
  // Copies the pointers, not the sets, so a reader that still holds the old table keeps it
  // unchanged.
  auto next = std::make_shared<RolePermissionTable>(*c.table);
  int slot;
  if (auto it = c.slots.find(roleId); it != c.slots.end()) {
    slot = it->second;
  } else {
    // Slots are dense: with three roles known, the next gets 3, and roleIds, loaded and the table
    // each grow by one element to stay aligned.
    slot = static_cast<int>(c.roleIds.size());
    c.slots.emplace(roleId, slot);
    c.roleIds.push_back(roleId);
    c.loaded.push_back(false);
    next->push_back(nullptr);
  }
  (*next)[static_cast<std::size_t>(slot)] = std::make_shared<const PermissionSet>(std::move(permissions));
  c.loaded[static_cast<std::size_t>(slot)] = loaded;
  c.table = std::move(next);
  return slot;
}

// Caller holds refreshMu.
void reload(const std::string& roleId) {
  auto names = readRole(roleId);
  // A failed read keeps what was known and is tried again at the next registration.
  if (!names) {
    Cache& c = cache();
    std::unique_lock lock(c.mu);
    if (auto it = c.slots.find(roleId); it != c.slots.end()) c.loaded[static_cast<std::size_t>(it->second)] = false;
    return;
  }
  (void)storeRole(roleId, std::move(*names), true);
}

// A copy, because reload takes mu exclusively for each role and would deadlock if the caller still
// held it shared while looping.
std::vector<std::string> cachedRoleIds() {
  Cache& c = cache();
  std::shared_lock lock(c.mu);
  return c.roleIds;
}

}  // namespace

int RoleSlotOf(const std::string& roleId) {
  if (roleId.empty()) return kNoRoleSlot;
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    auto it = c.slots.find(roleId);
    if (it != c.slots.end() && c.loaded[static_cast<std::size_t>(it->second)]) return it->second;
  }
  std::lock_guard refresh(c.refreshMu);
  {
    // Another thread may have loaded the role while this one waited for refreshMu, so the check is
    // repeated before a second read.
    std::shared_lock lock(c.mu);
    auto it = c.slots.find(roleId);
    if (it != c.slots.end() && c.loaded[static_cast<std::size_t>(it->second)]) return it->second;
  }
  auto names = readRole(roleId);
  // On failure the role still gets its slot, with an empty set and `loaded` false: CachedRoleHolds
  // then gives no answer and the next call reads again.
  return storeRole(roleId, names ? std::move(*names) : PermissionSet{}, names.has_value());
}

int SetCachedRolePermissions(const std::string& roleId, PermissionSet permissions) {
  std::lock_guard refresh(cache().refreshMu);
  return storeRole(roleId, std::move(permissions), true);
}

namespace {
std::atomic<RoleRefreshListener> refreshListener{nullptr};
void tellListener(const std::string& roleId) {
  if (auto listener = refreshListener.load(std::memory_order_acquire)) listener(roleId);
}
}  // namespace

void SetRoleRefreshListener(RoleRefreshListener listener) { refreshListener.store(listener, std::memory_order_release); }

void RefreshCachedRole(const std::string& roleId) {
  Cache& c = cache();
  tellListener(roleId);
  {
    std::shared_lock lock(c.mu);
    if (!c.slots.contains(roleId)) return;
  }
  std::lock_guard refresh(c.refreshMu);
  reload(roleId);
}

void RefreshCachedRoles() {
  Cache& c = cache();
  c.deferred.store(false, std::memory_order_relaxed);
  tellListener("");
  std::lock_guard refresh(c.refreshMu);
  for (const auto& roleId : cachedRoleIds()) reload(roleId);
}

void RefreshCachedRolesAfterCurrentCommand() { cache().deferred.store(true, std::memory_order_relaxed); }

void RunDeferredRoleRefresh() {
  // The exchange reads and clears the flag in one step, so one request leads to one refresh even
  // if two threads call this.
  if (cache().deferred.exchange(false, std::memory_order_acq_rel)) RefreshCachedRoles();
}

std::optional<bool> CachedRoleHolds(int slot, const std::string& permission) {
  if (slot < 0) return std::nullopt;
  Cache& c = cache();
  std::shared_lock lock(c.mu);
  const auto index = static_cast<std::size_t>(slot);
  if (index >= c.loaded.size() || !c.loaded[index] || index >= c.table->size() || !(*c.table)[index]) {
    return std::nullopt;
  }
  return (*c.table)[index]->contains(permission);
}

std::shared_ptr<const RolePermissionTable> CachedRolePermissions() {
  Cache& c = cache();
  std::shared_lock lock(c.mu);
  return c.table;
}

}  // namespace permissions
