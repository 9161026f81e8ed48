// Cross-origin headers with CORS_ALLOWED_ORIGINS set: only listed origins get them; unset (or
// "*") keeps the answers for any origin.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "http/cors.hpp"

namespace {

using Headers = std::vector<http::Header>;

class HttpCorsOrigins : public testing::Test {
 protected:
  // The configuration is shared by the whole process, so a list left behind would change the
  // answers in later tests.
  void TearDown() override { config::SetCfg({}); }
  static void Allow(const std::string& list) {
    config::Config cfg;
    // Goes through the same splitting as a written list, so the table also covers the blank after
    // a comma.
    cfg.CorsAllowedOrigins = config::SplitList(list);
    config::SetCfg(cfg);
  }
  static http::Request Req(const std::string& method, const std::string& origin) {
    http::Request r;
    r.method = method;
    // An empty origin means that the request has no Origin header, not an empty one.
    if (!origin.empty()) r.headers.emplace_back("Origin", origin);
    r.headers.emplace_back("Access-Control-Request-Headers", "X-Authorization");
    return r;
  }
};

// Scheme, host and port must all match, and a listed name at the start of a longer host is not
// enough. Letter case is ignored, but the answer repeats the origin as the request spelled it.
// Without a list the answer is "*", even to a request that names no origin.
TEST_F(HttpCorsOrigins, TableOfOrigins) {
  struct Case {
    std::string setting;
    std::string origin;
    std::optional<std::string> allowOrigin;  // nullopt: no cross-origin headers at all
  };
  const std::vector<Case> cases = {
      {"", "https://evil.example", "*"},
      {"", "", "*"},
      {"*", "https://evil.example", "*"},
      {"https://console.example", "https://console.example", "https://console.example"},
      {"https://a.example, https://console.example/", "https://console.example", "https://console.example"},
      {"https://console.example", "HTTPS://Console.Example", "HTTPS://Console.Example"},
      {"https://console.example", "https://evil.example", std::nullopt},
      {"https://console.example", "https://console.example.evil.example", std::nullopt},
      {"https://console.example", "http://console.example", std::nullopt},
      {"https://console.example", "https://console.example:8443", std::nullopt},
      {"https://console.example", "null", std::nullopt},
      {"https://console.example", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " / " + c.origin);
    Allow(c.setting);

    auto pre = http::cors::Preflight(Req("OPTIONS", c.origin));
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(pre->status, 204);
    EXPECT_TRUE(pre->body.empty());
    // Expected for refused origins too: the answer depends on the origin, so a cache must not give
    // one origin's answer to another.
    Headers expected = {{"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"}};
    if (c.allowOrigin) {
      // Appended behind Vary because the comparison below also checks the order. The allowed
      // headers are those the request asked for.
      expected.insert(expected.end(), {{"Access-Control-Allow-Origin", *c.allowOrigin},
                                       {"Access-Control-Allow-Methods", http::cors::kAllowMethods},
                                       {"Access-Control-Allow-Headers", "X-Authorization"}});
    }
    EXPECT_EQ(pre->headers, expected);

    auto res = http::Response::Status(200);
    http::cors::Decorate(res, Req("GET", c.origin));
    EXPECT_EQ(res.HeaderValue("Vary"), "Origin");
    EXPECT_EQ(res.HeaderValue("Access-Control-Allow-Origin"), c.allowOrigin.value_or(""));
    // The plain response brings one header and Vary makes two; an allowed origin adds the third.
    EXPECT_EQ(res.headers.size(), c.allowOrigin ? 3u : 2u);

    // Where the request's headers are not at hand, a list gives no origin at all.
    auto bare = http::Response::Status(413);
    // This form gets no request, so it cannot match an origin against the list and can only give
    // "*" or nothing.
    http::cors::Decorate(bare);
    EXPECT_EQ(bare.HeaderValue("Vary"), "Origin");
    bool any = c.setting.empty() || c.setting == "*";
    EXPECT_EQ(bare.HeaderValue("Access-Control-Allow-Origin"), any ? "*" : "");
  }
}

}  // namespace
