// A route's coroutine form runs whether or not the request log is on: debug mode must not move
// the fast path's requests onto the worker pool, and the log still gets its line.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/async_route.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace {

boost::asio::awaitable<std::optional<http::Response>> OnTheIoThread(http::Request&) {
  co_return http::Response::Text(200, "coroutine");
}

TEST(HttpAsyncRoute, RunsAsACoroutineWithAndWithoutTheRequestLog) {
  for (bool requestLog : {false, true}) {
    SCOPED_TRACE(requestLog ? "request log on" : "request log off");
    http::Server server(
        http::ServerOptions{.address = "127.0.0.1:0", .requestLog = requestLog, .ioThreads = 2, .workerThreads = 2});
    server.Routes().Get("/v1/fast", [](http::Request&) { return http::Response::Text(200, "pool"); });
    ASSERT_TRUE(server.Routes().SetAsync("GET", "/v1/fast",
                                         std::make_shared<const http::AsyncRoute>(http::AsyncRoute{&OnTheIoThread})));
    ASSERT_TRUE(server.Listen().has_value());
    testing::internal::CaptureStdout();
    auto answer = test_support::Fetch(server.Port(), "GET", "/v1/fast");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "coroutine");
    server.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("GET /v1/fast") != std::string::npos, requestLog) << out;
  }
}

}  // namespace
