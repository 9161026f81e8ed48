/*
 * Tells browser tabs who is online, how many tabs are connected and which sessions a user has.
 * Connection state comes from registry snapshots plus what the cluster reports for other
 * processes, while names, roles and times come from the database. Each change is turned into a
 * JSON body, encoded into a shared frame where this code does the sending itself, and passed to
 * the fan-out. The registry must already reflect a connect or disconnect before the update
 * functions run, because they read it afresh.
 */
#include "realtime/presence.hpp"

#include <algorithm>
#include <atomic>

#include "cluster/cluster.hpp"
#include "log/log.hpp"
#include "realtime/fanout.hpp"
#include "realtime/registry.hpp"
#include "store/database.hpp"

namespace realtime {
namespace {

// Encodes once for every recipient; an envelope that cannot be encoded is logged and dropped.
std::shared_ptr<const std::string> encode(const SendSocketMessage& message) {
  auto frame = EncodeSendSocketMessage(message);
  if (!frame) {
    spdlog::error("Failed to marshal ws message, err: {}", frame.error().message);
    return nullptr;
  }
  return *frame;
}

// The last count of command 2 this process's tabs were sent (several processes: it can change
// without a tab of ours changing, when another process stops counting).
std::atomic<std::int64_t> lastConnectedCount{-1};

}  // namespace

// Records a count that went out by another path, so that the next ResendConnectedCountIfChanged
// compares against it.
void NoteConnectedCount(std::int64_t count) { lastConnectedCount.store(count); }

void ResendConnectedCountIfChanged() {
  SocketClientsSnapshot clients = GetSocketClients();
  const std::int64_t count = static_cast<std::int64_t>(clients->size()) + cluster::RemoteConnectionCount();
  // The exchange stores the new count and returns the old one in a single step, so of two callers
  // with the same count only one sends. With 5 recorded, 3 tabs here and 1 elsewhere give 4, which
  // is sent; a repeat finds 4 and stops.
  if (lastConnectedCount.exchange(count) == count) return;
  if (auto frame = encode({kSentCmdConnectedClients, count})) SendEncodedToClients(*clients, std::move(frame));
}

void SendUserOfflineToOwnTabs(const std::string& userId) {
  // A user with another tab still open must not be shown as offline.
  if (isUserGenerallyConnected(userId)) return;
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "last_online"});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["UserId"] = userId;
  body["ConnectionStatus"] = kNotConnected;
  body["LastOnline"] = util::FormatRfc3339(user ? user->LastOnline : util::kZeroTime);
  if (auto frame = encode({kSentCmdUserPresence, std::move(body)})) {
    DeliverClusterFanout({{"k", "topics"}, {"t", nlohmann::json::array({kTopicUsers})}}, std::move(frame));
  }
}

// Found by nlohmann's argument-dependent lookup when a whole vector is converted. The ordered
// object keeps the keys as inserted, and AppendUserSessionsJson writes the same keys in the same
// order, so a field added here has to be added there too.
void to_json(nlohmann::ordered_json& j, const UserSessionSocket& v) {
  j = nlohmann::ordered_json::object();
  j["IdForDeletion"] = v.IdForDeletion;
  j["UserAgent"] = v.UserAgent;
  j["ConnectionStatus"] = v.ConnectionStatus;
  j["LastUsed"] = util::FormatRfc3339(v.LastUsed);
  j["ExpiresAt"] = util::FormatRfc3339(v.ExpiresAt);
}

void to_json(nlohmann::ordered_json& j, const AllUsers& v) {
  j = nlohmann::ordered_json::object();
  j["Id"] = v.Id;
  j["RoleId"] = v.RoleId;
  j["Avatar"] = v.Avatar;
  j["Username"] = v.Username;
  j["ConnectionStatus"] = v.ConnectionStatus;
  j["Deactivated"] = v.Deactivated;
  j["LastOnline"] = util::FormatRfc3339(v.LastOnline);
}

// No sessions become JSON null, not an empty array; AppendUserSessionsJson does the same.
nlohmann::ordered_json UserSessionsToJson(const std::vector<UserSessionSocket>& sessions) {
  if (sessions.empty()) return nullptr;
  return sessions;
}

void AppendUserSessionsJson(std::string& out, const std::vector<UserSessionSocket>& sessions) {
  if (sessions.empty()) {
    out += "null";
    return;
  }
  // Holds '[' for the first entry and ',' from then on, so two sessions give [{...},{...}] without
  // a trailing comma.
  char sep = '[';
  for (const auto& v : sessions) {
    out += sep;
    sep = ',';
    out += "{\"IdForDeletion\":";
    util::AppendJsonString(out, v.IdForDeletion);
    out += ",\"UserAgent\":";
    util::AppendJsonString(out, v.UserAgent);
    out += ",\"ConnectionStatus\":";
    out += std::to_string(v.ConnectionStatus);
    out += ",\"LastUsed\":";
    util::AppendJsonString(out, util::FormatRfc3339(v.LastUsed));
    out += ",\"ExpiresAt\":";
    util::AppendJsonString(out, util::FormatRfc3339(v.ExpiresAt));
    out += '}';
  }
  out += ']';
}

nlohmann::ordered_json AllUsersToJson(const std::vector<AllUsers>& users) {
  if (users.empty()) return nullptr;
  return users;
}

// Sends two messages: the connection count to every tab, then this user's presence to the users
// topic. A failed user lookup does not stop either; LastOnline then carries the zero time.
void UpdateConnectedUsers(const std::string& userId) {
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "last_online"});
  util::Time lastOnline = user ? user->LastOnline : util::kZeroTime;

  // Count and recipients come from the same snapshot, so every client sees the count it is part of.
  SocketClientsSnapshot clients = GetSocketClients();
  if (!cluster::Enabled()) {
    if (auto frame = encode({kSentCmdConnectedClients, clients->size()})) {
      SendEncodedToClients(*clients, std::move(frame));
    }
  } else {
    // The tabs of every process count; the other processes' tabs get the same number.
    const std::int64_t count = static_cast<std::int64_t>(clients->size()) + cluster::RemoteConnectionCount();
    if (auto frame = encode({kSentCmdConnectedClients, count})) {
      lastConnectedCount.store(count);
      // The frame is copied here, not moved, because Publish still needs its bytes.
      SendEncodedToClients(*clients, frame);
      cluster::Publish("fanout", nlohmann::json{{"k", "count"}, {"n", count}}.dump(), *frame);
    }
  }

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["UserId"] = userId;
  // Asked of the current state and not passed in by the caller, so the same function serves
  // connects and disconnects: closing one of two tabs still reports the user as connected.
  body["ConnectionStatus"] = isUserGenerallyConnected(userId) ? kConnected : kNotConnected;
  body["LastOnline"] = util::FormatRfc3339(lastOnline);
  BroadcastMessageToTopic(kTopicUsers, {kSentCmdUserPresence, std::move(body)});
}

// A failed read looks the same as a user without sessions: both give an empty list, which is sent
// as null.
std::vector<UserSessionSocket> GetUserSessions(const std::string& userId) {
  auto sessions = store::DB().Find<store::UserSession>({"user_id = ?", {userId}});
  if (!sessions) return {};
  return UserSessionSockets(*sessions);
}

// All rows are checked against one snapshot, so the list is consistent in itself even if tabs come
// and go meanwhile.
std::vector<UserSessionSocket> UserSessionSockets(const std::vector<store::UserSession>& sessions) {
  SocketClientsSnapshot clients = GetSocketClients();
  std::vector<UserSessionSocket> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    const bool connected = isUserSessionConnected(s.Id, *clients) || cluster::RemoteSessionConnected(s.Id);
    out.push_back({s.IdForDeletion, s.UserAgent, connected ? kConnected : kNotConnected,
                   s.LastUsed, s.ExpiresAt});
  }
  return out;
}

void UpdateUserSessionsForUser(const std::string& userId, const std::string& ignoreUserSessionId) {
  SendMessageToUserWithTopic(userId, kTopicUserProfile, ignoreUserSessionId,
                             {kSentCmdUserSessions, UserSessionsToJson(GetUserSessions(userId))});
}

std::vector<AllUsers> GetAllUsers() {
  auto users = store::DB().Find<store::User>({});
  if (!users) return {};
  std::vector<AllUsers> out;
  out.reserve(users->size());
  for (const auto& u : *users) {
    out.push_back({u.Id, u.RoleId, u.Avatar, u.Username, isUserGenerallyConnected(u.Id) ? kConnected : kNotConnected,
                   u.Deactivated, u.LastOnline});
  }
  return out;
}

// Goes from the permission to its roles, then to their users. A user row holds one role, so
// distinct roles also give distinct users. A role whose users cannot be read is skipped and the
// others still get the message.
void BroadcastMessageToUsersWithPermissionAndTopic(const std::string& neededPermission, const std::string& topic,
                                                   const SendSocketMessage& sendSocketMessage) {
  auto rows = store::DB().Find<store::RolePermission>({"permission_id = ?", {neededPermission}});
  if (!rows) return;
  // The table allows the same pair twice; a role is asked for once so its users get one message.
  std::vector<std::string> roleIds;
  for (const auto& r : *rows) {
    // An empty role id would otherwise match the users who have no role.
    if (r.RoleId.empty() || std::find(roleIds.begin(), roleIds.end(), r.RoleId) != roleIds.end()) continue;
    roleIds.push_back(r.RoleId);
  }
  std::vector<std::string> userIds;
  for (const auto& roleId : roleIds) {
    auto users = store::DB().Find<store::User>({"role_id = ?", {roleId}, {"id"}});
    if (!users) continue;
    for (const auto& u : *users) userIds.push_back(u.Id);
  }
  SendMessageToUsersWithTopic(userIds, topic, "", sendSocketMessage);
}

namespace {

// Reads the role from the database once per connected tab, so a user with three tabs costs three
// queries. A tab whose user cannot be read is left out, and an empty roleId selects nobody.
void sendFrameToUsersByRoleId(const std::string& roleId, const std::shared_ptr<const std::string>& frame) {
  SocketClientsSnapshot clients = GetSocketClients();
  std::vector<SocketClientEntry> selected;
  for (const auto& c : *clients) {
    auto user = store::DB().First<store::User>("id = ?", {c.UserId}, {"id", "role_id"});
    if (!user || user->RoleId.empty() || user->RoleId != roleId) continue;
    selected.push_back(c);
  }
  if (!selected.empty()) SendEncodedToClients(selected, frame);
}

}  // namespace

void DeliverClusterRoleMessage(const std::string& roleId, std::shared_ptr<const std::string> frame) {
  if (frame) sendFrameToUsersByRoleId(roleId, frame);
}

void SendMessageToUsersByRoleId(const std::string& roleId, const SendSocketMessage& sendSocketMessage) {
  if (cluster::Enabled()) {
    // Every process picks its own tabs by the role stored now.
    auto frame = encode(sendSocketMessage);
    // Encoded before any recipient is known, since other processes may have matching tabs when
    // this one has none. Without a cluster, encoding waits until someone is selected.
    if (!frame) return;
    sendFrameToUsersByRoleId(roleId, frame);
    cluster::Publish("fanout", nlohmann::json{{"k", "role"}, {"r", roleId}}.dump(), *frame);
    return;
  }
  SocketClientsSnapshot clients = GetSocketClients();
  std::vector<SocketClientEntry> selected;
  for (const auto& c : *clients) {
    auto user = store::DB().First<store::User>("id = ?", {c.UserId}, {"id", "role_id"});
    if (!user || user->RoleId.empty() || user->RoleId != roleId) continue;
    selected.push_back(c);
  }
  if (selected.empty()) return;
  if (auto frame = encode(sendSocketMessage)) SendEncodedToClients(selected, std::move(frame));
}

void CloseAndDeleteAllUserConnections(const std::string& userId) {
  // Closing comes first and does not depend on the delete: if that fails, the tabs are still told
  // to close, but the session rows stay and only the log shows it.
  CloseAllUserConnections(userId);
  auto deleted = store::DB().Delete<store::UserSession>("user_id = ?", {userId});
  if (!deleted) spdlog::error("Failed to delete user sessions, err: {}", deleted.error().message);
}

}  // namespace realtime
