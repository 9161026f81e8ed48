#pragma once
// The registry of connected clients, in order of registration. The hub adds and removes
// clients; fan-outs read snapshots.
//
// Snapshots are immutable vectors rebuilt on every change (registrations, unregistrations and
// subscriptions are rare next to fan-outs), so GetSocketClients is one shared_ptr copy under the
// shared lock and a fan-out walks its snapshot without any lock.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "realtime/socket_client.hpp"

namespace realtime {

struct SocketClientEntry {
  std::shared_ptr<SocketClient> Client;  // for writing
  std::string SessionId;
  std::string UserId;
  std::string SubscribedTopic;  // as it stood when the snapshot was made
  int RoleSlot = -1;            // the user's role as the registry knows it (permissions/role_cache.hpp)
};

using SocketClientsSnapshot = std::shared_ptr<const std::vector<SocketClientEntry>>;

class Registry {
 public:
  Registry();

  // Appends the client; `sessionId` is the client's own SessionId, `roleSlot` its user's role.
  void AddSocketClient(const std::string& sessionId, std::shared_ptr<SocketClient> client, int roleSlot);
  // Removes the first client on `conn`, keeping the order of the others; returns it (nullptr
  // when none was registered).
  std::shared_ptr<SocketClient> DeleteClientByConn(ConnHandle conn);
  SocketClientsSnapshot GetSocketClients() const;
  // Subscribes the first client (in registry order) of the session.
  void SubscribeSocketClientToTopic(const std::string& sessionId, const std::string& topic);
  // Subscribes this very client; does nothing when it is not registered.
  void SubscribeClient(const SocketClient& client, const std::string& topic);
  // Gives every client of the user the role `roleSlot`.
  void SetUserRoleSlot(const std::string& userId, int roleSlot);

 private:
  void rebuildSnapshot();  // caller holds mu_ exclusively

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<SocketClient>> socketClients_;  // guarded by mu_
  SocketClientsSnapshot snapshot_;                            // guarded by mu_
};

// The process-wide registry.
Registry& SocketClients();

// Reads the user's role from the database (and its permissions, when no client held it yet), so
// that topic messages reach the client as its role allows. A failed read leaves the client
// without a role until the next role refresh: it then receives no permission-bound topic.
void AddSocketClient(const std::string& sessionId, std::shared_ptr<SocketClient> client);
// With the role slot known already (permissions::RoleSlotOf).
void AddSocketClient(const std::string& sessionId, std::shared_ptr<SocketClient> client, int roleSlot);
// Reads the user's role again and gives it to the user's clients: call it where a user's role
// is stored, so the next message is delivered by the new role.
void RefreshUserRole(const std::string& userId);
void DeleteClientByConn(ConnHandle conn);
// While a refresh that another process announced is applied (on this thread), nothing is
// announced again.
bool ApplyingClusterRefresh();
struct ClusterRefreshScope {
  ClusterRefreshScope();
  ~ClusterRefreshScope();
  ClusterRefreshScope(const ClusterRefreshScope&) = delete;
  ClusterRefreshScope& operator=(const ClusterRefreshScope&) = delete;
};
SocketClientsSnapshot GetSocketClients();
void SubscribeSocketClientToTopic(const std::string& sessionId, const std::string& topic);
void SubscribeClient(const SocketClient& client, const std::string& topic);

}  // namespace realtime
