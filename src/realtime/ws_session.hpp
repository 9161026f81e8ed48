#pragma once
// The /ws endpoint behind the HTTP upgrade: the WebSocket handshake and, per connection, the
// reader that hands the client and its text messages to the hub, and the outbound queue that
// SocketClient sends go through. Everything runs on the connection's IO thread without blocking.
#include <chrono>
#include <cstddef>

#include "http/websocket_upgrade.hpp"
#include "realtime/hub_queue.hpp"

namespace realtime {

// A single message larger than this ends the connection (close 1009) instead of exhausting memory.
inline constexpr std::size_t kMaxReadMessageBytes = 16 * 1024 * 1024;
// Frames waiting to be written to one peer; past this the peer is not keeping up and is dropped.
inline constexpr std::size_t kMaxOutboundQueueBytes = 4 * 1024 * 1024;
// One frame write that takes longer than this means the peer stopped reading.
inline constexpr std::chrono::milliseconds kWriteTimeLimit{10'000};
// The opening handshake.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30'000};
// A close handshake, whoever started it: from our close frame, or the peer's, until the peer has
// closed its TCP side. A peer that answers (or sends) a close frame but keeps the connection
// open is cut off after this and unregistered.
inline constexpr std::chrono::milliseconds kCloseHandshakeTimeout{5'000};
// Beast bounds our close handshake by the handshake timeout too, and its timer must never win.
static_assert(kCloseHandshakeTimeout < kHandshakeTimeout);

struct WebSocketLimits {
  std::size_t maxReadMessageBytes = kMaxReadMessageBytes;
  std::size_t maxOutboundQueueBytes = kMaxOutboundQueueBytes;
  std::chrono::milliseconds writeTimeLimit = kWriteTimeLimit;
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  std::chrono::milliseconds closeHandshakeTimeout = kCloseHandshakeTimeout;  // < handshakeTimeout
};

// Fan-out work the IO threads have not done yet: recipients of hand-offs not yet run, plus the
// frames waiting in each connection's queue, at most kFanoutBacklogPerConnection of them. The
// hub runs ahead of the IO threads in a connect burst (each registration sends the count to
// every tab); unchecked, the queues and hand-offs grew by up to 200 MiB, freed afterwards but
// kept by the allocator, scattered between the new tabs' memory. Past kMaxFanoutBacklog the hub
// waits (WaitForFanoutBacklog) until half of it is done.
inline constexpr std::size_t kMaxFanoutBacklog = 128 * 1024;
inline constexpr std::size_t kFanoutBacklogPerConnection = 64;
// How long one wait lasts at most: it is a brake, never a stop (a context that is shutting down
// drops its hand-offs, and they count down as they are destroyed).
inline constexpr std::chrono::milliseconds kFanoutBacklogWait{250};

// For the hub thread, before each event: waits while the backlog is above kMaxFanoutBacklog,
// until half of it is done or kFanoutBacklogWait has passed.
// Never call it on an IO thread (it would wait for itself).
void WaitForFanoutBacklog();
// The backlog now (for tests).
std::size_t FanoutBacklog();

// The upgrade callback: performs the handshake (any Origin, no compression, no subprotocol) and
// runs the connection, handing its events to `hub`, which must outlive every connection.
http::WebSocketUpgrade MakeWebSocketUpgrade(HubQueue& hub, WebSocketLimits limits = {});

// Mounts the endpoint on the server (GET "/ws" connections that passed the access check).
void WebSocketServer(http::Server& server, HubQueue& hub);

}  // namespace realtime
