/*
 * Pins down the CORS headers: Preflight answers an OPTIONS request on its own and gives no value
 * for a GET, whose finished response goes through Decorate instead. Both are called directly on
 * hand-made requests and responses, with no server involved.
 */
#include <gtest/gtest.h>

#include "http/cors.hpp"

namespace {

using Headers = std::vector<http::Header>;

TEST(HttpCors, PreflightHeadersExact) {
  http::Request req;
  req.method = "OPTIONS";
  req.path = "/anything/at/all";
  req.headers = {{"Origin", "https://front.example"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "X-Authorization, Content-Type"}};
  auto res = http::cors::Preflight(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
  // Order counts in this comparison. The requested header names are echoed as sent, while the
  // path, origin and requested method do not show in the answer.
  EXPECT_EQ(res->headers, (Headers{
                              {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
                              {"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
                              {"Access-Control-Allow-Headers", "X-Authorization, Content-Type"},
                          }));
}

TEST(HttpCors, PreflightWithoutRequestedHeaders) {
  http::Request req;
  req.method = "OPTIONS";
  req.headers = {{"Access-Control-Request-Headers", ""}};
  auto res = http::cors::Preflight(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->HeaderValue("Access-Control-Allow-Headers"), "");
  // Three headers remain: an empty request list adds no Access-Control-Allow-Headers at all, and
  // HeaderValue gives an empty string for a missing header.
  EXPECT_EQ(res->headers.size(), 3u);
}

TEST(HttpCors, OtherMethodsAreDecorated) {
  http::Request req;
  req.method = "GET";
  EXPECT_FALSE(http::cors::Preflight(req).has_value());
  auto res = http::Response::Status(401);
  res.SetHeader("Vary", "Accept-Encoding");
  http::cors::Decorate(res);
  EXPECT_EQ(res.HeaderValue("Vary"), "Accept-Encoding, Origin");
  EXPECT_EQ(res.HeaderValue("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.headers.size(), 3u);  // Content-Type, Vary, Access-Control-Allow-Origin
}

}  // namespace
