#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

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
  std::atomic<int> calls{0};
  http::SetWebSocketUpgrade(server, [&](boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer,
                                        http::BeastRequest request,
                                        std::unordered_map<std::string, std::string> locals) {
    ++calls;
    std::string answer = "HTTP/1.1 299 Taken\r\nContent-Length: " +
                         std::to_string(locals["userId"].size() + request.target().size()) + "\r\n\r\n" +
                         locals["userId"] + std::string(request.target());
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(answer), ec);
  });
  ASSERT_TRUE(server.Listen().has_value());

  auto taken = test_support::Fetch(server.Port(), "GET", "/WS/?auth=abc");
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->status, 299);
  EXPECT_EQ(taken->body, "u1/WS/?auth=abc");

  auto post = test_support::Fetch(server.Port(), "POST", "/ws");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto other = test_support::Fetch(server.Port(), "GET", "/ws/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "Cannot GET /ws/other");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
