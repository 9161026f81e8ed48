#pragma once
// Pushing messages to clients of the registry. Each call takes one registry snapshot, encodes the
// message once and queues the shared frame to every selected client in registration order. A
// failed send has been logged by the connection; the walk goes on with the next client.
// Every send to a topic also passes the topic's delivery rule (realtime/delivery.hpp): the
// subscription chooses what a tab wants, its user's role what it may receive.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/message.hpp"
#include "realtime/registry.hpp"

namespace realtime {

void BroadcastMessage(const SendSocketMessage& sendSocketMessage);
void BroadcastMessageExceptUserSessionId(const std::string& ignoreUserSessionId,
                                         const SendSocketMessage& sendSocketMessage);
void BroadcastMessageToTopic(const std::string& topic, const SendSocketMessage& sendSocketMessage);
void BroadcastMessageToTopicExceptUserSessionId(const std::string& topic,
                                                const std::string& ignoreUserSessionId,
                                                const SendSocketMessage& sendSocketMessage);
void BroadcastMessageToTopicExceptUserId(const std::string& topic, const std::string& ignoreUserId,
                                         const SendSocketMessage& sendSocketMessage);
// Once per topic in list order: a client matching several topics gets the message several times.
void BroadcastMessageToTopics(const std::vector<std::string>& topics,
                              const SendSocketMessage& sendSocketMessage);
// The same for a frame encoded already (e.g. one that carries a client's text as it was sent).
void BroadcastFrameToTopics(const std::vector<std::string>& topics, std::shared_ptr<const std::string> frame);
void BroadcastMessageToTopicsExceptUserSessionId(const std::vector<std::string>& topics,
                                                 const std::string& ignoreUserSessionId,
                                                 const SendSocketMessage& sendSocketMessage);
void BroadcastMessageToTopicsExceptUserId(const std::vector<std::string>& topics,
                                          const std::string& ignoreUserId,
                                          const SendSocketMessage& sendSocketMessage);
// An empty `ignoreUserSessionId` leaves no session out.
void SendMessageToUser(const std::string& userId, const std::string& ignoreUserSessionId,
                       const SendSocketMessage& sendSocketMessage);
void SendMessageToUserWithTopic(const std::string& userId, const std::string& topic,
                                const std::string& ignoreUserSessionId,
                                const SendSocketMessage& sendSocketMessage);
// SendMessageToUserWithTopic for each user in list order, encoded once (and, with several
// processes, published once).
void SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, const std::string& topic,
                                 const std::string& ignoreUserSessionId, const SendSocketMessage& sendSocketMessage);
// Every tab of the session.
void SendMessageOnlyToSessionId(const std::string& sessionId,
                                const SendSocketMessage& sendSocketMessage);
// Command 25 without body to the session.
void SendErrorMessageNoPermissions(const std::string& sessionId);

// Queues an already encoded frame on every client of `clients`, in their order, with one
// hand-off per IO thread (for messages whose body depends on the snapshot itself). This
// process's tabs only.
void SendEncodedToClients(const std::vector<SocketClientEntry>& clients,
                          std::shared_ptr<const std::string> frame);

// Close 4002 to every client of the session; nothing in the database changes.
void CloseAllUserSessionConnections(const std::string& sessionId);
// Close 4002 to every client of the user (the connection part of ending all of a user's sessions).
void CloseAllUserConnections(const std::string& userId);

// With several processes (REDIS_URL): every function above also publishes the fan-out once, and
// each other process hands it to this, which delivers it to its own matching tabs with the same
// per-recipient checks (`header` names the recipients, `frame` is the encoded message).
void DeliverClusterFanout(const nlohmann::json& header, std::shared_ptr<const std::string> frame);

// The client's topic equals `topic` or begins with it.
bool hasClientSubscribedToTopic(const std::string& topic, const std::string& clientTopic);
// A client of the user is in a fresh snapshot, or (several processes) connected to another one.
bool isUserGenerallyConnected(const std::string& userId);
// A client of the session is in `socketClients`.
bool isUserSessionConnected(const std::string& userSessionId,
                            const std::vector<SocketClientEntry>& socketClients);

inline constexpr int kSentCmdNoPermissions = 25;

}  // namespace realtime
