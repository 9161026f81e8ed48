#pragma once
// Several server processes on one Redis (REDIS_URL): every process publishes its fan-outs and
// announcements on one pub/sub channel and delivers what the others published to its own tabs;
// presence counts per process live in Redis with a heartbeat and an expiry; a command
// connection serves the shared step locks and inputs.
//
// Unset REDIS_URL: Enabled() is false, nothing here runs and no thread is started.
//
// Threads: one publisher (drains the publish queue, writes the heartbeat, reads the other
// processes' presence) and one subscriber (reads the channel, hands each message to its
// handler, in the order Redis delivered them). Both reconnect by themselves with back-off.
// While either is cut off the process serves its own tabs only (Shared() is false).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/redis.hpp"
#include "util/result.hpp"

namespace cluster {

namespace detail {
extern std::atomic<bool> gEnabled;  // set once in Start, after the process id and address
}

// REDIS_URL was set and the module started (one load: the single-process paths stay as fast).
inline bool Enabled() { return detail::gEnabled.load(std::memory_order_acquire); }
// Publish and subscribe both work now.
bool Shared();
// This process's id, random at start (hex).
const std::string& ProcessId();

// Starts the two threads; the connection is made by them (an unreachable Redis is no error).
// Fails only for an unreadable URL. Call once, at start-up, after the handlers are set.
util::Status Start(const std::string& redisUrl);

// One message of another process.
struct Message {
  std::string_view Origin;   // the sender's process id
  std::string_view Type;     // e.g. "fanout"
  std::string_view Header;   // JSON text (one line)
  std::string_view Payload;  // raw bytes, e.g. an encoded frame
};
using Handler = std::function<void(const Message&)>;
// Handlers by type; run on the subscriber thread, one message at a time.
void OnMessage(const std::string& type, Handler handler);

// Queues one message for every other process; never blocks. Dropped (the sender has delivered
// to its own tabs already) while Redis is unavailable. `header` must hold no newline.
void Publish(std::string_view type, std::string_view header, std::string_view payload = {});

// Called (on a cluster thread) when Shared() changes.
void OnStateChange(std::function<void(bool shared)> handler);

// ---- Presence ----
// This process's tabs, kept in step by the registry.
void LocalClientAdded(const std::string& userId, const std::string& sessionId);
void LocalClientRemoved(const std::string& userId, const std::string& sessionId);
// The other live processes' tabs (0 / false while not shared).
std::int64_t RemoteConnectionCount();
bool RemoteUserConnected(const std::string& userId);
bool RemoteSessionConnected(const std::string& sessionId);
// Called (on the publisher thread) after the other processes' presence changed other than by a
// message (a process stopped counting, Redis lost or back): `usersGone` are the users no longer
// connected to any other process.
void OnRemotePresenceChanged(std::function<void(const std::vector<std::string>& usersGone)> handler);

// ---- Shared commands (step locks and inputs) ----
// One command on the shared command connection; an error while not shared or when Redis does
// not answer in time (the caller then works on its own memory).
util::Result<RedisReply> Command(const std::vector<std::string_view>& args);

// Key names: every key of the server starts with this.
inline constexpr std::string_view kKeyPrefix = "dashboard:";

}  // namespace cluster
