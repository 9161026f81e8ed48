#pragma once
// One WebSocket client (one browser tab). Sending never waits for the network: frames go onto
// the connection's own outbound queue and the connection writes them one at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "realtime/message.hpp"
#include "util/result.hpp"

namespace realtime {

// The connection's locals as the access check left them: "sessionId" and "userId", or neither.
using Locals = std::unordered_map<std::string, std::string>;

inline constexpr std::uint16_t kCloseUnauthorized = 4001;
inline constexpr std::uint16_t kCloseSessionClosed = 4002;

class Connection;

// Hands one frame to many connections that are written by the same IO thread in a single
// hand-off to that thread, instead of one per connection (fan-outs to thousands of tabs).
class BatchQueue {
 public:
  virtual ~BatchQueue() = default;
  // Queues `frame` on each of `conns` (whose Batch() is this) as QueueText would, each under
  // its own queue cap; a connection that refuses logs its failure as QueueText does.
  virtual void QueueTextToAll(std::vector<std::shared_ptr<Connection>> conns,
                              std::shared_ptr<const std::string> frame) = 0;
};

// The writing side of one connection, implemented by the WebSocket session. Both calls only
// queue and return; they may be called from any thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one text frame. Fails when the connection has failed, is closing, or its queue is
  // over the cap (which closes the connection).
  virtual util::Status QueueText(std::shared_ptr<const std::string> frame) = 0;
  // Queues a close frame carrying only `code`, written after the frames queued before it.
  virtual util::Status QueueClose(std::uint16_t code) = 0;
  // The batch queue of the IO thread that writes this connection; null when it has none.
  virtual BatchQueue* Batch() { return nullptr; }
};

// Identity of a connection, for DeleteClientByConn and the hub's unregister.
using ConnHandle = const Connection*;

class SocketClient {
 public:
  // `conn` may be empty (a client without connection fails every send).
  SocketClient(std::weak_ptr<Connection> conn, Locals locals);
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Written by the hub before the client is added to the registry; never changed afterwards.
  std::string SessionId;
  std::string UserId;

  ConnHandle Conn() const { return connId_; }
  const Locals& ConnLocals() const { return locals_; }

  util::Status SendMessage(const SendSocketMessage& message);
  // An already encoded envelope, shared between the recipients of a fan-out.
  util::Status SendEncoded(std::shared_ptr<const std::string> frame);
  // The connection to send on, for batched fan-outs; null (and logged) when it is gone.
  std::shared_ptr<Connection> ConnForSend() const;
  util::Status SendUnauthorizedCloseMessage();
  util::Status SendSessionClosedMessage();

  // True once a close frame has been queued: the reader hands no further messages to the hub.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class Registry;

  util::Status sendClose(std::uint16_t code);

  std::weak_ptr<Connection> conn_;
  ConnHandle connId_;
  const Locals locals_;
  std::string subscribedTopic_;  // guarded by Registry::mu_
  int roleSlot_ = -1;            // the user's role (permissions::RoleSlotOf); guarded by Registry::mu_
  std::atomic<bool> closed_{false};
};

}  // namespace realtime
