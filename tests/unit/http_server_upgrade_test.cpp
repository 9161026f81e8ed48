/*
 * Checks which requests http::Server hands over to a WebSocket callback and which it answers
 * itself. The "/ws" handler only marks its response with upgradeWebSocket; the server then
 * examines the request and either moves the socket, the parsed request and the locals into the
 * callback given to SetWebSocketUpgrade, or sends a refusal. Each test sets up its routes and
 * callback before Listen. The callbacks answer on the raw socket with a status the client can
 * read, so the status tells which side took the request.
 */
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/server.hpp"
#include "http/websocket_upgrade.hpp"
#include "support/http_client.hpp"

namespace {

// The access check's upgrade answer hands the connection, with its locals, to the callback.
TEST(HttpServerUpgrade, HandsOverGetWsOnly) {
  http::Server server(http::ServerOptions{.address = "127.0.0.1:0", .ioThreads = 2, .workerThreads = 2});
  server.Routes().AddPrefix("/ws", [](http::Request&) {
    http::Response r;
    r.upgradeWebSocket = true;
    r.upgradeLocals = {{"userId", "u1"}};
    return r;
  });
  // Atomic because the callback can run on one of the server's threads while the test reads the
  // count on its own.
  std::atomic<int> calls{0};
  // The socket is passed by value, so the callback owns the connection, and it closes when the
  // callback returns.
  http::SetWebSocketUpgrade(server, [&](boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer,
                                        http::BeastRequest request,
                                        std::unordered_map<std::string, std::string> locals, std::shared_ptr<void>) {
    ++calls;
    // No other answer in this test has status 299, so it proves the callback wrote it. The body
    // joins the local and the target: "u1" and "/WS/?auth=abc" make 2 + 13 = 15 bytes, and show
    // that the target arrives with its case, slash and query unchanged.
    std::string answer = "HTTP/1.1 299 Taken\r\nContent-Length: " +
                         std::to_string(locals["userId"].size() + request.target().size()) + "\r\n\r\n" +
                         locals["userId"] + std::string(request.target());
    boost::system::error_code ec;
    // With the error code, a client that has already gone does not cause an exception here.
    boost::asio::write(socket, boost::asio::buffer(answer), ec);
  });
  ASSERT_TRUE(server.Listen().has_value());

  auto taken = test_support::Fetch(server.Port(), "GET", "/WS/?auth=abc",
                                   {{"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                    {"Sec-WebSocket-Version", "13"}});
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->status, 299);
  EXPECT_EQ(taken->body, "u1/WS/?auth=abc");

  // Neither of these may reach the callback: a POST gets 405, and a path below "/ws" gets 404
  // although the entry was added with AddPrefix. The count of 1 at the end confirms it.
  auto post = test_support::Fetch(server.Port(), "POST", "/ws");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto other = test_support::Fetch(server.Port(), "GET", "/ws/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "Cannot GET /ws/other");
  EXPECT_EQ(calls.load(), 1);
}

// Every upgrade the server hands over is one the handshake completes (101); every other one is
// refused by the server itself with its plain 426 and the cross-origin headers.
TEST(HttpServerUpgrade, RefusesHandshakesTheLibraryWouldRefuse) {
  http::Server server(http::ServerOptions{.address = "127.0.0.1:0", .ioThreads = 2, .workerThreads = 2});
  server.Routes().AddPrefix("/ws", [](http::Request&) {
    http::Response r;
    r.upgradeWebSocket = true;
    return r;
  });
  http::SetWebSocketUpgrade(server, [](boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer,
                                       http::BeastRequest request, std::unordered_map<std::string, std::string>,
                                       std::shared_ptr<void>) {
    // The server has already read the request from the socket, so accept is given the parsed
    // request and only writes the answer. If the server let a handshake through that the library
    // rejects, the library's own refusal would arrive in place of the expected 426.
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    ws.accept(request, ec);
    ws.next_layer().close(ec);  // ends the answer for the reading client
  });
  ASSERT_TRUE(server.Listen().has_value());

  // Each piece ends with its own line break, so a row can drop or replace one header and leave the
  // others intact. The blank line that ends the header is added when the request is sent.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::string host = "Host: localhost\r\n";
  // The rows change one part of a complete handshake at a time. A key stands for 16 bytes, which
  // take 24 base64 characters, so 25 is the first length too long. Token lists are matched without
  // regard to case, but "Upgrade" in a second Connection header does not count, and neither does a
  // version list that contains 13.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"complete", "GET /ws HTTP/1.1\r\n" + host + upgrade + key + version, 101},
      {"token lists", "GET /ws HTTP/1.1\r\n" + host + "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n" + key + version, 101},
      {"no key", "GET /ws HTTP/1.1\r\n" + host + upgrade + version, 426},
      {"empty key", "GET /ws HTTP/1.1\r\n" + host + upgrade + "Sec-WebSocket-Key:\r\n" + version, 426},
      {"oversized key", "GET /ws HTTP/1.1\r\n" + host + upgrade + "Sec-WebSocket-Key: " + std::string(25, 'a') + "\r\n" + version, 426},
      {"no version", "GET /ws HTTP/1.1\r\n" + host + upgrade + key, 426},
      {"wrong version", "GET /ws HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 8\r\n", 426},
      {"version list", "GET /ws HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 13, 8\r\n", 426},
      {"no host", "GET /ws HTTP/1.1\r\n" + upgrade + key + version, 426},
      {"HTTP/1.0", "GET /ws HTTP/1.0\r\n" + host + upgrade + key + version, 426},
      {"upgrade in a later Connection header", "GET /ws HTTP/1.1\r\n" + host + "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key + version, 426},
      {"malformed token list", "GET /ws HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade: websocket;x\r\n" + key + version, 426},
  };
  for (const auto& c : cases) {
    auto client = test_support::HttpClient::Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->SendRaw(c.request + "\r\n")) << c.name;
    auto answer = client->ReadResponse();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.name;
    // The checks below concern the server's own refusal; for a completed handshake the status is
    // enough.
    if (c.status != 426) continue;
    EXPECT_EQ(answer->body, "Upgrade Required") << c.name;
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*") << c.name;
    EXPECT_EQ(answer->Header("Sec-WebSocket-Version"), "13") << c.name;
  }
}

}  // namespace
