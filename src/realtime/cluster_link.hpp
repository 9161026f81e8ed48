#pragma once
// The hub's side of several processes on one Redis (cluster/): what other processes publish is
// delivered to this process's tabs, the presence of the others is kept in the counts tabs are
// shown, and the tabs are told whether they share the other processes' messages (command 53).
#include <string>

#include "realtime/socket_client.hpp"
#include "util/result.hpp"

namespace realtime {

inline constexpr int kSentCmdClusterState = 53;

// Starts the cluster module for REDIS_URL and plugs the fan-out and presence in. Fails only for
// an unreadable URL; a Redis that cannot be reached is retried in the background.
util::Status StartCluster(const std::string& redisUrl);

// Command 53 {Shared} to this tab: sent when it registers and to every tab when the state
// changes; only with REDIS_URL set.
void SendClusterState(SocketClient& client);

}  // namespace realtime
