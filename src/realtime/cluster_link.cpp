/*
 * Connects the cluster module to this process's tabs and role cache. Messages arriving on "fanout"
 * are parsed and delivered to local tabs, and those on "roles" make the local copies read the
 * database again; in the other direction, local role refreshes are published on "roles".
 * StartCluster registers these callbacks before it starts the module, so that they are in place
 * when the first message comes.
 */
#include "realtime/cluster_link.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cluster/cluster.hpp"
#include "permissions/role_cache.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "realtime/registry.hpp"

namespace realtime {
namespace {

SendSocketMessage stateMessage(bool shared) {
  return SendSocketMessage{kSentCmdClusterState, nlohmann::ordered_json{{"Shared", shared}}};
}

void deliverFanout(const cluster::Message& m) {
  // With exceptions turned off, bad JSON gives a discarded value, which the object test below
  // refuses.
  auto header = nlohmann::json::parse(m.Header, nullptr, false);
  if (!header.is_object()) {
    spdlog::error("Failed to read a fan-out of another process, err: its header is not a JSON object");
    return;
  }
  auto frame = std::make_shared<const std::string>(m.Payload);
  const auto kind = header.value("k", std::string());
  if (kind == "count") {
    auto n = header.find("n");
    // The count is noted and the frame is then still delivered, unlike a role message, which
    // returns early.
    if (n != header.end() && n->is_number_integer()) NoteConnectedCount(n->get<std::int64_t>());
  } else if (kind == "role") {
    DeliverClusterRoleMessage(header.value("r", std::string()), std::move(frame));
    return;
  }
  DeliverClusterFanout(header, std::move(frame));
}

// A role or a user's role changed on another process: the copies here are read again before
// anything that process published later is delivered.
void refreshRoles(const cluster::Message& m) {
  auto header = nlohmann::json::parse(m.Header, nullptr, false);
  if (!header.is_object()) return;
  ClusterRefreshScope scope;
  if (auto user = header.find("user"); user != header.end() && user->is_string()) {
    RefreshUserRole(user->get<std::string>());
  } else if (auto role = header.find("role"); role != header.end() && role->is_string()) {
    // An empty id stands for every role, as RefreshCachedRoles announces it.
    if (role->get<std::string>().empty()) {
      permissions::RefreshCachedRoles();
    } else {
      permissions::RefreshCachedRole(role->get<std::string>());
    }
  }
}

// Stays silent while a refresh from another process is being applied; publishing it again would
// make the processes trigger each other without end.
void announceRoleRefresh(const std::string& roleId) {
  if (ApplyingClusterRefresh()) return;
  cluster::Publish("roles", nlohmann::json{{"role", roleId}}.dump());
}

}  // namespace

util::Status StartCluster(const std::string& redisUrl) {
  cluster::OnMessage("fanout", deliverFanout);
  cluster::OnMessage("roles", refreshRoles);
  permissions::SetRoleRefreshListener(announceRoleRefresh);
  cluster::OnStateChange([](bool shared) {
    auto frame = EncodeSendSocketMessage(stateMessage(shared));
    if (frame) DeliverClusterFanout(nlohmann::json{{"k", "all"}}, std::move(*frame));
  });
  cluster::OnRemotePresenceChanged([](const std::vector<std::string>& usersGone) {
    ResendConnectedCountIfChanged();
    for (const auto& user : usersGone) SendUserOfflineToOwnTabs(user);
  });
  return cluster::Start(redisUrl);
}

void SendClusterState(SocketClient& client) {
  if (!cluster::Enabled()) return;
  (void)client.SendMessage(stateMessage(cluster::Shared()));
}

}  // namespace realtime
