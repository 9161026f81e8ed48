#pragma once
// Whether the WebSocket handshake would accept an upgrade request. The server checks this
// before it hands a connection over, so that every refusal is its own error answer (426,
// plain text, cross-origin headers, logged with the status sent) and never the handshake
// library's.
#include "http/message.hpp"

namespace http {

// True for an HTTP/1.1 GET with a Host header, "Connection: upgrade", "Upgrade: websocket",
// a Sec-WebSocket-Key of 1 to 24 characters and "Sec-WebSocket-Version: 13". As in the
// handshake, the first occurrence of each header counts; a header list that is not a plain
// comma-separated list of tokens does not name the token.
bool IsAcceptableWebSocketUpgrade(const Request& request);

}  // namespace http
