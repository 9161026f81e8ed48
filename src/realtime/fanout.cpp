/*
 * Selects connected clients from a registry snapshot and queues one shared encoded frame, or a
 * session-closed message, to those that match. The public send functions mostly reduce to a
 * predicate over snapshot entries, plus a small JSON header describing the same choice for other
 * processes. Encoding comes first, then local delivery through FrameFanout, then publishing if the
 * cluster is enabled. DeliverClusterFanout is the receiving end: it rebuilds the choice from the
 * header and runs the same local helpers without publishing again. A change to the header keys
 * must therefore be made on both sides.
 */
#include "realtime/fanout.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "cluster/cluster.hpp"
#include "realtime/delivery.hpp"

namespace realtime {
namespace {

// The recipients of one frame, grouped by the IO thread that writes them, so that each thread
// gets one hand-off per frame rather than one per tab. Connections without a batch queue are
// sent to at once.
class FrameFanout {
 public:
  explicit FrameFanout(std::shared_ptr<const std::string> frame) : frame_(std::move(frame)) {}

  // Connections with a batch queue are only collected here and receive nothing until Flush runs.
  // Connections without one are sent to during the call, so they can get the frame ahead of
  // clients added earlier.
  void Add(const SocketClient& client) {
    auto conn = client.ConnForSend();
    // No connection to send to means the client is skipped, and the fan-out goes on with the
    // others.
    if (!conn) return;
    BatchQueue* batch = conn->Batch();
    if (batch == nullptr) {
      (void)conn->QueueText(frame_);
      return;
    }
    // Queues are matched by pointer identity. With clients on queues A, B, A the loop builds two
    // groups, A with two connections and B with one, keeping the order of adding within each
    // group.
    for (auto& group : groups_) {
      if (group.batch == batch) {
        group.conns.push_back(std::move(conn));
        return;
      }
    }
    groups_.push_back(Group{batch, {std::move(conn)}});
  }

  // Must be called after the last Add, because no destructor does it and collected connections
  // would be dropped unsent. The connection lists are moved out, so the groups are cleared and
  // cannot be handed off twice.
  void Flush() {
    for (auto& group : groups_) group.batch->QueueTextToAll(std::move(group.conns), frame_);
    groups_.clear();
  }

 private:
  // The queue is borrowed, not owned. The shared pointers keep the collected connections alive
  // between Add and the hand-off.
  struct Group {
    BatchQueue* batch;
    std::vector<std::shared_ptr<Connection>> conns;
  };
  std::shared_ptr<const std::string> frame_;
  std::vector<Group> groups_;  // one per IO thread: a handful
};

// Sends the shared frame to every entry of one snapshot that `selected` picks.
template <class Pred>
void sendFrameToSelected(const std::shared_ptr<const std::string>& frame, Pred selected) {
  FrameFanout fanout(frame);
  // Holding the snapshot in a local keeps its entries valid for the whole walk.
  const auto snapshot = GetSocketClients();
  for (const auto& entry : *snapshot) {
    if (selected(entry)) fanout.Add(*entry.Client);
  }
  fanout.Flush();
}

// Returns null after logging when encoding fails. Callers stop on null before sending or
// publishing, so a message that cannot be encoded reaches no one in any process.
std::shared_ptr<const std::string> encodeOrLog(const SendSocketMessage& message) {
  auto frame = EncodeSendSocketMessage(message);
  if (!frame) {
    spdlog::error("Failed to marshal ws message, err: {}", frame.error().message);
    return nullptr;
  }
  return std::move(*frame);
}

// With several processes, the same fan-out for the other processes' tabs: one message on Redis,
// which each of them delivers by DeliverClusterFanout. This process has delivered already and
// skips its own echo, so its tabs never wait for Redis and keep working without it.
void publish(const nlohmann::json& header, const std::string& frame) {
  cluster::Publish("fanout", header.dump(), frame);
}

nlohmann::json withExcept(nlohmann::json header, const std::string& ignoreUserSessionId,
                          const std::string& ignoreUserId = {}) {
  // An empty id adds no key. The receiver reads a missing key as an empty string and then excludes
  // nobody, so "leave no one out" survives the trip without a special value.
  if (!ignoreUserSessionId.empty()) header["xs"] = ignoreUserSessionId;
  if (!ignoreUserId.empty()) header["xu"] = ignoreUserId;
  return header;
}

// Encodes once and sends the shared frame to every entry of one snapshot that `selected` picks;
// `header` (built only with several processes) names the same recipients for the others.
template <class Pred, class Header>
void sendToSelected(const SendSocketMessage& message, Pred selected, Header header) {
  auto frame = encodeOrLog(message);
  if (!frame) return;
  sendFrameToSelected(frame, selected);
  // Publishing does not depend on whether a local client matched, since the recipients may all be
  // connected to other processes. The header callback runs before this function returns, which is
  // why callers may capture their parameters by reference.
  if (cluster::Enabled()) publish(header(), *frame);
}

template <class Pred>
void sendFrameToTopics(const std::vector<std::string>& topics, const std::shared_ptr<const std::string>& frame,
                       Pred selected) {
  for (const auto& topic : topics) {
    // A fresh snapshot per topic, as a sequence of single-topic broadcasts would take. The
    // roles are read after it, so every tab in it has its role in the table.
    const auto snapshot = GetSocketClients();
    const DeliveryFilter delivery = DeliveryFilter::ForTopic(topic, false);
    // Only this topic is skipped; later topics in the list have their own rule and are still
    // tried.
    if (!delivery.AllowsAnyone()) continue;
    // One fan-out per topic, flushed before the next topic starts, keeps the sends in list order.
    // It also lets a client that matches two topics be queued the frame twice: a client on
    // "orders/7" matches both "orders" and "orders/7".
    FrameFanout fanout(frame);
    for (const auto& entry : *snapshot) {
      if (hasClientSubscribedToTopic(topic, entry.SubscribedTopic) && delivery.Allows(entry) && selected(entry)) {
        fanout.Add(*entry.Client);
      }
    }
    fanout.Flush();
  }
}

// The exclusion is passed twice: `selected` applies it to local clients, while the two ids only go
// into the header for other processes. They must describe the same exclusion, or local and remote
// tabs would be treated differently.
template <class Pred>
void sendToTopics(const std::vector<std::string>& topics, const SendSocketMessage& message,
                  Pred selected, const std::string& ignoreUserSessionId = {}, const std::string& ignoreUserId = {}) {
  auto frame = encodeOrLog(message);
  if (!frame) return;
  sendFrameToTopics(topics, frame, selected);
  if (cluster::Enabled()) publish(withExcept({{"k", "topics"}, {"t", topics}}, ignoreUserSessionId, ignoreUserId), *frame);
}

// Each user in list order, as one SendMessageToUserWithTopic per user would.
void sendFrameToUsersWithTopic(const std::vector<std::string>& userIds, const std::string& topic,
                               const std::string& ignoreUserSessionId, const std::shared_ptr<const std::string>& frame) {
  // A single snapshot and a single delivery filter serve all users, because the topic is the same
  // for each of them. The snapshot is taken before the filter, as in sendFrameToTopics.
  const auto snapshot = GetSocketClients();
  const DeliveryFilter delivery = DeliveryFilter::ForTopic(topic, true);
  if (!delivery.AllowsAnyone()) return;
  // Flushing per user keeps list order. A user id listed twice gets the frame twice.
  for (const auto& userId : userIds) {
    FrameFanout fanout(frame);
    for (const auto& entry : *snapshot) {
      if (entry.UserId == userId && hasClientSubscribedToTopic(topic, entry.SubscribedTopic) &&
          entry.SessionId != ignoreUserSessionId && delivery.Allows(entry)) {
        fanout.Add(*entry.Client);
      }
    }
    fanout.Flush();
  }
}

template <class Pred>
void closeSelected(Pred selected) {
  const auto snapshot = GetSocketClients();
  for (const auto& entry : *snapshot) {
    // The result is dropped on purpose, so a failed close does not stop the walk over the
    // remaining clients.
    if (selected(entry)) (void)entry.Client->SendSessionClosedMessage();
  }
}

// A missing key or a value of another type gives an empty string. Checking the type first matters
// because get<std::string>() throws on a non-string value.
std::string headerString(const nlohmann::json& header, const char* key) {
  auto it = header.find(key);
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tolerant in the same way: anything but an array gives an empty list, and elements that are not
// strings are skipped.
std::vector<std::string> headerList(const nlohmann::json& header, const char* key) {
  std::vector<std::string> out;
  auto it = header.find(key);
  if (it == header.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// The match runs one way. Topic "orders" reaches a client subscribed to "orders/7", but topic
// "orders/7" does not reach a client subscribed to "orders". An empty topic matches every client.
bool hasClientSubscribedToTopic(const std::string& topic, const std::string& clientTopic) {
  return clientTopic.starts_with(topic);
}

void BroadcastMessage(const SendSocketMessage& sendSocketMessage) {
  sendToSelected(sendSocketMessage, [](const SocketClientEntry&) { return true; },
                 [] { return nlohmann::json{{"k", "all"}}; });
}

void BroadcastMessageExceptUserSessionId(const std::string& ignoreUserSessionId,
                                         const SendSocketMessage& sendSocketMessage) {
  sendToSelected(
      sendSocketMessage, [&](const SocketClientEntry& entry) { return entry.SessionId != ignoreUserSessionId; },
      [&] { return withExcept({{"k", "all"}}, ignoreUserSessionId); });
}

void BroadcastMessageToTopic(const std::string& topic, const SendSocketMessage& sendSocketMessage) {
  BroadcastMessageToTopics({topic}, sendSocketMessage);
}

void BroadcastMessageToTopicExceptUserSessionId(const std::string& topic,
                                                const std::string& ignoreUserSessionId,
                                                const SendSocketMessage& sendSocketMessage) {
  BroadcastMessageToTopicsExceptUserSessionId({topic}, ignoreUserSessionId, sendSocketMessage);
}

void BroadcastMessageToTopicExceptUserId(const std::string& topic, const std::string& ignoreUserId,
                                         const SendSocketMessage& sendSocketMessage) {
  BroadcastMessageToTopicsExceptUserId({topic}, ignoreUserId, sendSocketMessage);
}

void BroadcastFrameToTopics(const std::vector<std::string>& topics, std::shared_ptr<const std::string> frame) {
  if (!frame) return;
  sendFrameToTopics(topics, frame, [](const SocketClientEntry&) { return true; });
  // The frame is published as it is, without encoding again, under the same header kind that
  // sendToTopics uses.
  if (cluster::Enabled()) publish({{"k", "topics"}, {"t", topics}}, *frame);
}

void BroadcastMessageToTopics(const std::vector<std::string>& topics,
                              const SendSocketMessage& sendSocketMessage) {
  sendToTopics(topics, sendSocketMessage, [](const SocketClientEntry&) { return true; });
}

void BroadcastMessageToTopicsExceptUserSessionId(const std::vector<std::string>& topics,
                                                 const std::string& ignoreUserSessionId,
                                                 const SendSocketMessage& sendSocketMessage) {
  sendToTopics(
      topics, sendSocketMessage, [&](const SocketClientEntry& entry) { return entry.SessionId != ignoreUserSessionId; },
      ignoreUserSessionId);
}

void BroadcastMessageToTopicsExceptUserId(const std::vector<std::string>& topics,
                                          const std::string& ignoreUserId,
                                          const SendSocketMessage& sendSocketMessage) {
  // The empty braces fill the session id position, so only the user id ends up in the header.
  sendToTopics(
      topics, sendSocketMessage, [&](const SocketClientEntry& entry) { return entry.UserId != ignoreUserId; }, {},
      ignoreUserId);
}

void SendMessageToUser(const std::string& userId, const std::string& ignoreUserSessionId,
                       const SendSocketMessage& sendSocketMessage) {
  sendToSelected(
      sendSocketMessage,
      [&](const SocketClientEntry& entry) { return entry.UserId == userId && entry.SessionId != ignoreUserSessionId; },
      [&] { return withExcept({{"k", "user"}, {"u", userId}}, ignoreUserSessionId); });
}

void SendMessageToUserWithTopic(const std::string& userId, const std::string& topic,
                                const std::string& ignoreUserSessionId,
                                const SendSocketMessage& sendSocketMessage) {
  SendMessageToUsersWithTopic({userId}, topic, ignoreUserSessionId, sendSocketMessage);
}

void SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, const std::string& topic,
                                 const std::string& ignoreUserSessionId, const SendSocketMessage& sendSocketMessage) {
  // Returns before encoding, so an empty list costs neither an encode nor a publish.
  if (userIds.empty()) return;
  auto frame = encodeOrLog(sendSocketMessage);
  if (!frame) return;
  sendFrameToUsersWithTopic(userIds, topic, ignoreUserSessionId, frame);
  if (cluster::Enabled()) publish(withExcept({{"k", "users"}, {"u", userIds}, {"t", topic}}, ignoreUserSessionId), *frame);
}

void SendMessageOnlyToSessionId(const std::string& sessionId,
                                const SendSocketMessage& sendSocketMessage) {
  sendToSelected(
      sendSocketMessage, [&](const SocketClientEntry& entry) { return entry.SessionId == sessionId; },
      [&] { return nlohmann::json{{"k", "session"}, {"s", sessionId}}; });
}

void SendErrorMessageNoPermissions(const std::string& sessionId) {
  SendMessageOnlyToSessionId(sessionId, SendSocketMessage{kSentCmdNoPermissions, nullptr});
}

// The caller's list is final: no topic, delivery rule or exclusion is applied here, and an entry
// listed twice is queued twice.
void SendEncodedToClients(const std::vector<SocketClientEntry>& clients,
                          std::shared_ptr<const std::string> frame) {
  FrameFanout fanout(std::move(frame));
  for (const auto& entry : clients) fanout.Add(*entry.Client);
  fanout.Flush();
}

void CloseAllUserSessionConnections(const std::string& sessionId) {
  closeSelected([&](const SocketClientEntry& entry) { return entry.SessionId == sessionId; });
  // The frame is empty because the header kind alone tells the receiver to close connections.
  if (cluster::Enabled()) publish({{"k", "close_session"}, {"s", sessionId}}, {});
}

void CloseAllUserConnections(const std::string& userId) {
  closeSelected([&](const SocketClientEntry& entry) { return entry.UserId == userId; });
  if (cluster::Enabled()) publish({{"k", "close_user"}, {"u", userId}}, {});
}

void DeliverClusterFanout(const nlohmann::json& header, std::shared_ptr<const std::string> frame) {
  // This check covers the close kinds too, although they never use the frame's text. They need a
  // non-null pointer, and an empty string is enough.
  if (!frame) return;
  const std::string kind = headerString(header, "k");
  const std::string xs = headerString(header, "xs");
  const std::string xu = headerString(header, "xu");
  // An empty exclusion has to be tested explicitly, as it means that no one is left out. When both
  // ids are present, matching either one excludes the client.
  auto notIgnored = [&](const SocketClientEntry& entry) {
    return (xs.empty() || entry.SessionId != xs) && (xu.empty() || entry.UserId != xu);
  };
  if (kind == "all" || kind == "count") {
    sendFrameToSelected(frame, notIgnored);
  } else if (kind == "topics") {
    // Here "t" is a list of topics, while for "users" it is a single string. In the same way "u"
    // is a string for "user" and a list for "users".
    sendFrameToTopics(headerList(header, "t"), frame, notIgnored);
  } else if (kind == "user") {
    const std::string u = headerString(header, "u");
    sendFrameToSelected(frame, [&](const SocketClientEntry& entry) { return entry.UserId == u && notIgnored(entry); });
  } else if (kind == "users") {
    // Only the session exclusion is passed on, matching the header that
    // SendMessageToUsersWithTopic builds, which carries no excluded user.
    sendFrameToUsersWithTopic(headerList(header, "u"), headerString(header, "t"), xs, frame);
  } else if (kind == "session") {
    const std::string s = headerString(header, "s");
    sendFrameToSelected(frame, [&](const SocketClientEntry& entry) { return entry.SessionId == s; });
  } else if (kind == "close_session") {
    const std::string s = headerString(header, "s");
    closeSelected([&](const SocketClientEntry& entry) { return entry.SessionId == s; });
  } else if (kind == "close_user") {
    const std::string u = headerString(header, "u");
    closeSelected([&](const SocketClientEntry& entry) { return entry.UserId == u; });
  } else {
    // A missing or non-string "k" also ends here, as an empty kind. The message is logged and
    // dropped, and no client is touched.
    spdlog::error("Failed to deliver a fan-out of another process, err: unknown kind {}", kind);
  }
}

bool isUserGenerallyConnected(const std::string& userId) {
  const auto snapshot = GetSocketClients();
  // Local clients are checked first, and the cluster is asked only when none of them belongs to
  // the user.
  return std::any_of(snapshot->begin(), snapshot->end(),
                     [&](const SocketClientEntry& entry) { return entry.UserId == userId; }) ||
         cluster::RemoteUserConnected(userId);
}

// Answers from the list passed in and takes no new snapshot, so several checks against one list
// agree with each other.
bool isUserSessionConnected(const std::string& userSessionId,
                            const std::vector<SocketClientEntry>& socketClients) {
  return std::any_of(socketClients.begin(), socketClients.end(), [&](const SocketClientEntry& e) {
    return e.SessionId == userSessionId;
  });
}

}  // namespace realtime
