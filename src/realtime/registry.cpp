/*
 * Keeps the list of connected clients behind one mutex and publishes it as a ready-made vector
 * that fan-outs read. Each change to the list, a topic or a role slot happens under the exclusive
 * lock and ends by building a new vector, so readers see a change only once it is complete. The
 * free functions wrap the single process-wide registry: they look up the user's role in the
 * database before taking the lock, and when clustering is enabled they announce added and removed
 * clients and role changes to the other processes.
 */
#include "realtime/registry.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "cluster/cluster.hpp"
#include "permissions/role_cache.hpp"
#include "store/database.hpp"

namespace realtime {

// Starts with an empty vector rather than a null pointer, so a reader can walk the snapshot before
// the first client is added.
Registry::Registry() : snapshot_(std::make_shared<const std::vector<SocketClientEntry>>()) {}

// Copies the topic and role slot out of each client, since those fields may only be read under mu_
// while a fan-out walks its entries unlocked. A fan-out still holding the previous vector keeps
// it, and its clients, alive through the shared pointers.
void Registry::rebuildSnapshot() {
  std::vector<SocketClientEntry> entries;
  entries.reserve(socketClients_.size());
  for (const auto& client : socketClients_) {
    entries.push_back({client, client->SessionId, client->UserId, client->subscribedTopic_, client->roleSlot_});
  }
  snapshot_ = std::make_shared<const std::vector<SocketClientEntry>>(std::move(entries));
}

void Registry::AddSocketClient(const std::string& /*sessionId*/,
                               std::shared_ptr<SocketClient> client, int roleSlot) {
  if (!client) return;
  std::unique_lock lock(mu_);
  // Must be set before the rebuild, which copies the slot into the client's entry.
  client->roleSlot_ = roleSlot;
  socketClients_.push_back(std::move(client));
  rebuildSnapshot();
}

// Compares connection addresses only and never dereferences `conn`. The removed client is handed
// back so that the caller can still read its user and session ids after the lock is released.
std::shared_ptr<SocketClient> Registry::DeleteClientByConn(ConnHandle conn) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(socketClients_.begin(), socketClients_.end(),
                         [conn](const auto& client) { return client->Conn() == conn; });
  if (it == socketClients_.end()) return nullptr;
  std::shared_ptr<SocketClient> removed = std::move(*it);
  socketClients_.erase(it);
  rebuildSnapshot();
  return removed;
}

SocketClientsSnapshot Registry::GetSocketClients() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

void Registry::SubscribeSocketClientToTopic(const std::string& sessionId,
                                            const std::string& topic) {
  std::unique_lock lock(mu_);
  // The session id is a bearer token: only the topic goes to the log.
  spdlog::info("Subscribed client to topic: {}", topic);
  auto it = std::find_if(socketClients_.begin(), socketClients_.end(),
                         [&](const auto& client) { return client->SessionId == sessionId; });
  if (it == socketClients_.end()) return;
  (*it)->subscribedTopic_ = topic;
  rebuildSnapshot();
}

// Matches by address, not session id, so the right tab is subscribed when several tabs share one
// session.
void Registry::SubscribeClient(const SocketClient& client, const std::string& topic) {
  std::unique_lock lock(mu_);
  spdlog::info("Subscribed client to topic: {}", topic);
  auto it = std::find_if(socketClients_.begin(), socketClients_.end(),
                         [&](const auto& listed) { return listed.get() == &client; });
  if (it == socketClients_.end()) return;
  (*it)->subscribedTopic_ = topic;
  rebuildSnapshot();
}

void Registry::SetUserRoleSlot(const std::string& userId, int roleSlot) {
  std::unique_lock lock(mu_);
  // Avoids a rebuild when no slot differs. With two tabs in slots 3 and 5 and a new slot of 5,
  // only the first is written and one rebuild follows; repeating the call rebuilds nothing.
  bool changed = false;
  for (const auto& client : socketClients_) {
    if (client->UserId != userId || client->roleSlot_ == roleSlot) continue;
    client->roleSlot_ = roleSlot;
    changed = true;
  }
  if (changed) rebuildSnapshot();
}

namespace {

// kNoRoleSlot for a user that does not exist or whose row cannot be read.
int roleSlotOfUser(const std::string& userId) {
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "role_id"});
  if (!user) {
    if (!store::IsNotFound(user.error())) {
      spdlog::error("Failed to read the role of user {}, err: {}", userId, user.error().message);
    }
    return permissions::kNoRoleSlot;
  }
  // The store matches ids without regard to case: only the user's own row counts.
  if (user->Id != userId) return permissions::kNoRoleSlot;
  return permissions::RoleSlotOf(user->RoleId);
}

}  // namespace

Registry& SocketClients() {
  static Registry registry;
  return registry;
}

void AddSocketClient(const std::string& sessionId, std::shared_ptr<SocketClient> client) {
  if (!client) return;
  // Runs before the registry lock is taken, so a slow database read does not hold up fan-outs. It
  // also has to precede the std::move below, which empties `client`.
  const int roleSlot = roleSlotOfUser(client->UserId);
  AddSocketClient(sessionId, std::move(client), roleSlot);
}
void AddSocketClient(const std::string& sessionId, std::shared_ptr<SocketClient> client, int roleSlot) {
  if (!client) return;
  // Several processes: the presence the others count (the hub thread is the only caller, so the
  // changes are published in registry order).
  if (cluster::Enabled()) cluster::LocalClientAdded(client->UserId, client->SessionId);
  SocketClients().AddSocketClient(sessionId, std::move(client), roleSlot);
}
void RefreshUserRole(const std::string& userId) {
  // The other processes' tabs of the user too, before any later fan-out of this process.
  if (cluster::Enabled() && !ApplyingClusterRefresh()) {
    cluster::Publish("roles", nlohmann::json{{"user", userId}}.dump());
  }
  // Reads the role back from the database, so the new role must be stored before this function is
  // called.
  SocketClients().SetUserRoleSlot(userId, roleSlotOfUser(userId));
}

namespace {
// One flag per thread, so applying a remote refresh on one thread does not silence announcements
// made by others.
thread_local bool applyingClusterRefresh = false;
}
bool ApplyingClusterRefresh() { return applyingClusterRefresh; }
ClusterRefreshScope::ClusterRefreshScope() { applyingClusterRefresh = true; }
// Clears the flag outright instead of restoring its earlier value, so scopes must not be nested on
// a thread: the inner one's end would turn announcing back on for the outer.
ClusterRefreshScope::~ClusterRefreshScope() { applyingClusterRefresh = false; }
void DeleteClientByConn(ConnHandle conn) {
  auto removed = SocketClients().DeleteClientByConn(conn);
  // `removed` is null for a connection that was never registered or is already gone, so the other
  // processes hear of a removal at most once per registered client.
  if (removed && cluster::Enabled()) cluster::LocalClientRemoved(removed->UserId, removed->SessionId);
}
SocketClientsSnapshot GetSocketClients() { return SocketClients().GetSocketClients(); }
void SubscribeSocketClientToTopic(const std::string& sessionId, const std::string& topic) {
  SocketClients().SubscribeSocketClientToTopic(sessionId, topic);
}
void SubscribeClient(const SocketClient& client, const std::string& topic) {
  SocketClients().SubscribeClient(client, topic);
}

}  // namespace realtime
