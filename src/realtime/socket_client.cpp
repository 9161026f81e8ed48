/*
 * Encodes messages and passes them to the connection, which is held weakly so that a client in the
 * registry or a snapshot does not keep it alive. Each send locks the pointer first and fails if
 * the connection is gone.
 */
#include "realtime/socket_client.hpp"

#include <spdlog/spdlog.h>

namespace realtime {

// connId_ is taken once and outlives the connection, so it serves only for comparison; it is null
// when conn is empty or expired.
SocketClient::SocketClient(std::weak_ptr<Connection> conn, Locals locals)
    : conn_(std::move(conn)), connId_(conn_.lock().get()), locals_(std::move(locals)) {}

util::Status SocketClient::SendMessage(const SendSocketMessage& message) {
  auto frame = EncodeSendSocketMessage(message);
  if (!frame) {
    spdlog::error("Failed to marshal ws message, err: {}", frame.error().message);
    return std::unexpected(frame.error());
  }
  return SendEncoded(std::move(*frame));
}

std::shared_ptr<Connection> SocketClient::ConnForSend() const {
  auto conn = conn_.lock();
  if (!conn) spdlog::error("Failed to ws message because conn is nil");
  return conn;
}

util::Status SocketClient::SendEncoded(std::shared_ptr<const std::string> frame) {
  auto conn = ConnForSend();
  if (!conn) return util::Fail("ws client conn is nil");
  // The connection logs its own write failures, once per connection.
  return conn->QueueText(std::move(frame));
}

util::Status SocketClient::SendUnauthorizedCloseMessage() { return sendClose(kCloseUnauthorized); }

util::Status SocketClient::SendSessionClosedMessage() { return sendClose(kCloseSessionClosed); }

util::Status SocketClient::sendClose(std::uint16_t code) {
  auto conn = conn_.lock();
  if (!conn) {
    spdlog::error("Failed to ws message because conn is nil");
    return util::Fail("ws client conn is nil");
  }
  auto status = conn->QueueClose(code);
  // Set only after the close was accepted, so a refused close leaves the flag as it was.
  if (status) closed_.store(true, std::memory_order_release);
  return status;
}

}  // namespace realtime
