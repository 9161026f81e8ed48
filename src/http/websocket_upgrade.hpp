#pragma once
// The hand-over from the HTTP server to the WebSocket endpoint. Only the files that run
// WebSocket sessions include this header (it pulls in Beast).
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes over a connection whose upgrade request passed the access check. Called on the
// connection's IO thread; `buffer` holds any bytes read past the request. The callee
// performs the WebSocket handshake (websocket::stream::async_accept(request)) and keeps `held`
// (the connection's place under the server's connection caps; may be null) for as long as the
// connection lives.
using WebSocketUpgrade =
    std::function<void(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                       BeastRequest request, std::unordered_map<std::string, std::string> locals,
                       std::shared_ptr<void> held)>;

}  // namespace http

namespace http {

class Server;

// Sets the callback that takes over GET "/ws" connections whose access check answered with
// upgradeWebSocket. Call before Server::Listen.
void SetWebSocketUpgrade(Server& server, WebSocketUpgrade upgrade);

}  // namespace http
