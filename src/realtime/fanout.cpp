#include "realtime/fanout.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "realtime/delivery.hpp"

namespace realtime {
namespace {

// The recipients of one frame, grouped by the IO thread that writes them, so that each thread
// gets one hand-off per frame rather than one per tab. Connections without a batch queue are
// sent to at once.
class FrameFanout {
 public:
  explicit FrameFanout(std::shared_ptr<const std::string> frame) : frame_(std::move(frame)) {}

  void Add(const SocketClient& client) {
    auto conn = client.ConnForSend();
    if (!conn) return;
    BatchQueue* batch = conn->Batch();
    if (batch == nullptr) {
      (void)conn->QueueText(frame_);
      return;
    }
    for (auto& group : groups_) {
      if (group.batch == batch) {
        group.conns.push_back(std::move(conn));
        return;
      }
    }
    groups_.push_back(Group{batch, {std::move(conn)}});
  }

  void Flush() {
    for (auto& group : groups_) group.batch->QueueTextToAll(std::move(group.conns), frame_);
    groups_.clear();
  }

 private:
  struct Group {
    BatchQueue* batch;
    std::vector<std::shared_ptr<Connection>> conns;
  };
  std::shared_ptr<const std::string> frame_;
  std::vector<Group> groups_;  // one per IO thread: a handful
};

// Encodes once and sends the shared frame to every entry of one snapshot that `selected` picks.
template <class Pred>
void sendToSelected(const SendSocketMessage& message, Pred selected) {
  auto frame = EncodeSendSocketMessage(message);
  if (!frame) {
    spdlog::error("Failed to marshal ws message, err: {}", frame.error().message);
    return;
  }
  FrameFanout fanout(std::move(*frame));
  const auto snapshot = GetSocketClients();
  for (const auto& entry : *snapshot) {
    if (selected(entry)) fanout.Add(*entry.Client);
  }
  fanout.Flush();
}

template <class Pred>
void sendFrameToTopics(const std::vector<std::string>& topics, const std::shared_ptr<const std::string>& frame,
                       Pred selected) {
  for (const auto& topic : topics) {
    // A fresh snapshot per topic, as a sequence of single-topic broadcasts would take. The
    // roles are read after it, so every tab in it has its role in the table.
    const auto snapshot = GetSocketClients();
    const DeliveryFilter delivery = DeliveryFilter::ForTopic(topic, false);
    if (!delivery.AllowsAnyone()) continue;
    FrameFanout fanout(frame);
    for (const auto& entry : *snapshot) {
      if (hasClientSubscribedToTopic(topic, entry.SubscribedTopic) && delivery.Allows(entry) && selected(entry)) {
        fanout.Add(*entry.Client);
      }
    }
    fanout.Flush();
  }
}

template <class Pred>
void sendToTopics(const std::vector<std::string>& topics, const SendSocketMessage& message,
                  Pred selected) {
  auto frame = EncodeSendSocketMessage(message);
  if (!frame) {
    spdlog::error("Failed to marshal ws message, err: {}", frame.error().message);
    return;
  }
  sendFrameToTopics(topics, *frame, selected);
}

template <class Pred>
void closeSelected(Pred selected) {
  const auto snapshot = GetSocketClients();
  for (const auto& entry : *snapshot) {
    if (selected(entry)) (void)entry.Client->SendSessionClosedMessage();
  }
}

}  // namespace

bool hasClientSubscribedToTopic(const std::string& topic, const std::string& clientTopic) {
  return clientTopic.starts_with(topic);
}

void BroadcastMessage(const SendSocketMessage& sendSocketMessage) {
  sendToSelected(sendSocketMessage, [](const SocketClientEntry&) { return true; });
}

void BroadcastMessageExceptUserSessionId(const std::string& ignoreUserSessionId,
                                         const SendSocketMessage& sendSocketMessage) {
  sendToSelected(sendSocketMessage, [&](const SocketClientEntry& entry) {
    return entry.SessionId != ignoreUserSessionId;
  });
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
  sendFrameToTopics(topics, frame, [](const SocketClientEntry&) { return true; });
}

void BroadcastMessageToTopics(const std::vector<std::string>& topics,
                              const SendSocketMessage& sendSocketMessage) {
  sendToTopics(topics, sendSocketMessage, [](const SocketClientEntry&) { return true; });
}

void BroadcastMessageToTopicsExceptUserSessionId(const std::vector<std::string>& topics,
                                                 const std::string& ignoreUserSessionId,
                                                 const SendSocketMessage& sendSocketMessage) {
  sendToTopics(topics, sendSocketMessage, [&](const SocketClientEntry& entry) {
    return entry.SessionId != ignoreUserSessionId;
  });
}

void BroadcastMessageToTopicsExceptUserId(const std::vector<std::string>& topics,
                                          const std::string& ignoreUserId,
                                          const SendSocketMessage& sendSocketMessage) {
  sendToTopics(topics, sendSocketMessage,
               [&](const SocketClientEntry& entry) { return entry.UserId != ignoreUserId; });
}

void SendMessageToUser(const std::string& userId, const std::string& ignoreUserSessionId,
                       const SendSocketMessage& sendSocketMessage) {
  sendToSelected(sendSocketMessage, [&](const SocketClientEntry& entry) {
    return entry.UserId == userId && entry.SessionId != ignoreUserSessionId;
  });
}

void SendMessageToUserWithTopic(const std::string& userId, const std::string& topic,
                                const std::string& ignoreUserSessionId,
                                const SendSocketMessage& sendSocketMessage) {
  auto frame = EncodeSendSocketMessage(sendSocketMessage);
  if (!frame) {
    spdlog::error("Failed to marshal ws message, err: {}", frame.error().message);
    return;
  }
  const auto snapshot = GetSocketClients();
  const DeliveryFilter delivery = DeliveryFilter::ForTopic(topic, true);
  if (!delivery.AllowsAnyone()) return;
  FrameFanout fanout(std::move(*frame));
  for (const auto& entry : *snapshot) {
    if (entry.UserId == userId && hasClientSubscribedToTopic(topic, entry.SubscribedTopic) &&
        entry.SessionId != ignoreUserSessionId && delivery.Allows(entry)) {
      fanout.Add(*entry.Client);
    }
  }
  fanout.Flush();
}

void SendMessageOnlyToSessionId(const std::string& sessionId,
                                const SendSocketMessage& sendSocketMessage) {
  sendToSelected(sendSocketMessage,
                 [&](const SocketClientEntry& entry) { return entry.SessionId == sessionId; });
}

void SendErrorMessageNoPermissions(const std::string& sessionId) {
  SendMessageOnlyToSessionId(sessionId, SendSocketMessage{kSentCmdNoPermissions, nullptr});
}

void SendEncodedToClients(const std::vector<SocketClientEntry>& clients,
                          std::shared_ptr<const std::string> frame) {
  FrameFanout fanout(std::move(frame));
  for (const auto& entry : clients) fanout.Add(*entry.Client);
  fanout.Flush();
}

void CloseAllUserSessionConnections(const std::string& sessionId) {
  closeSelected([&](const SocketClientEntry& entry) { return entry.SessionId == sessionId; });
}

void CloseAllUserConnections(const std::string& userId) {
  closeSelected([&](const SocketClientEntry& entry) { return entry.UserId == userId; });
}

bool isUserGenerallyConnected(const std::string& userId) {
  const auto snapshot = GetSocketClients();
  return std::any_of(snapshot->begin(), snapshot->end(),
                     [&](const SocketClientEntry& entry) { return entry.UserId == userId; });
}

bool isUserSessionConnected(const std::string& userSessionId,
                            const std::vector<SocketClientEntry>& socketClients) {
  return std::any_of(socketClients.begin(), socketClients.end(), [&](const SocketClientEntry& e) {
    return e.SessionId == userSessionId;
  });
}

}  // namespace realtime
