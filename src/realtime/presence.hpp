#pragma once
// Who is connected: presence messages, a user's session list with connection states, the user
// list, and the fan-outs whose recipients are chosen by what the database says at send time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/message.hpp"
#include "util/time.hpp"

namespace store {
struct UserSession;
}

namespace realtime {

inline constexpr std::uint8_t kNotConnected = 0;
inline constexpr std::uint8_t kConnected = 1;

inline constexpr int kSentCmdConnectedClients = 2;
inline constexpr int kSentCmdUserSessions = 9;
inline constexpr int kSentCmdUserPresence = 39;

inline constexpr const char* kTopicUsers = "/users";
inline constexpr const char* kTopicUserProfile = "/user-profile";

// One entry of a user's session list. The session's own id is deliberately absent.
struct UserSessionSocket {
  std::string IdForDeletion;
  std::string UserAgent;
  std::uint8_t ConnectionStatus = kNotConnected;
  util::Time LastUsed;
  util::Time ExpiresAt;
};

// One entry of the user list; no e-mail, no password.
struct AllUsers {
  std::string Id;
  std::string RoleId;
  std::string Avatar;
  std::string Username;
  std::uint8_t ConnectionStatus = kNotConnected;
  bool Deactivated = false;
  util::Time LastOnline;
};

void to_json(nlohmann::ordered_json& j, const UserSessionSocket& v);
void to_json(nlohmann::ordered_json& j, const AllUsers& v);
// The text util::SafeDump gives for UserSessionsToJson(sessions), appended to `out`.
void AppendUserSessionsJson(std::string& out, const std::vector<UserSessionSocket>& sessions);
// Both lists are built entry by entry, so an empty one is sent as null.
nlohmann::ordered_json UserSessionsToJson(const std::vector<UserSessionSocket>& sessions);
nlohmann::ordered_json AllUsersToJson(const std::vector<AllUsers>& users);

// Command 2 (number of connections) to everybody, then command 39 ({UserId, ConnectionStatus,
// LastOnline}) to the "/users" topic.
void UpdateConnectedUsers(const std::string& userId);

// The user's sessions in database order, each marked connected when a client of it is registered.
std::vector<UserSessionSocket> GetUserSessions(const std::string& userId);
// The same list from session rows already read.
std::vector<UserSessionSocket> UserSessionSockets(const std::vector<store::UserSession>& sessions);

// Command 9 with the user's session list to the user's "/user-profile" clients, except those
// of `ignoreUserSessionId` (empty: none left out).
void UpdateUserSessionsForUser(const std::string& userId, const std::string& ignoreUserSessionId);

// Every user in database order with its connection state.
std::vector<AllUsers> GetAllUsers();

// The clients on `topic` of every user whose role holds `neededPermission`.
void BroadcastMessageToUsersWithPermissionAndTopic(const std::string& neededPermission, const std::string& topic,
                                                   const SendSocketMessage& sendSocketMessage);

// Every client whose user has the role `roleId` now (read per client at send time).
void SendMessageToUsersByRoleId(const std::string& roleId, const SendSocketMessage& sendSocketMessage);

// Several processes: command 2 to this process's tabs when the count of every process's tabs
// differs from the one they were sent last (another process stopped counting); the count a
// fan-out of another process carried; command 39 "not connected" to this process's "/users"
// tabs for a user whose last tab was on a process that stopped counting; a role message of
// another process, delivered to this process's tabs.
void ResendConnectedCountIfChanged();
void NoteConnectedCount(std::int64_t count);
void SendUserOfflineToOwnTabs(const std::string& userId);
void DeliverClusterRoleMessage(const std::string& roleId, std::shared_ptr<const std::string> frame);

// Close 4002 to every client of the user, then delete all of the user's sessions, whether or
// not a client was connected.
void CloseAndDeleteAllUserConnections(const std::string& userId);

}  // namespace realtime
