// CORS_ALLOWED_ORIGINS through the real binary: a listed origin is echoed on answers of the
// worker pool, of coroutine routes (the profile) and on preflights; any other origin gets no cross-origin
// headers, and its preflight keeps its 204.
#include <string>

#include "support/suite_server.hpp"

namespace {

using test_support::Headers;

class HttpServerCorsOrigins : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() {
    // The space after the comma is deliberate: the second origin must match without it, as the
    // first case checks.
    StartServer({.environment = {{"CORS_ALLOWED_ORIGINS", "https://console.example, https://ops.example"}}});
  }
};

TEST_F(HttpServerCorsOrigins, OnlyListedOriginsGetHeaders) {
  const std::string token = test_support::SessionOf(test_support::Login(Port(), "admin", test_support::kAdminPassword));
  ASSERT_FALSE(token.empty());
  // An empty `origin` sends no Origin header, and an empty `allowOrigin` expects none in the
  // answer.
  struct Case {
    std::string method;
    std::string target;
    std::string origin;
    int status;
    std::string allowOrigin;
  };
  // An unlisted origin still gets its 200, because keeping the answer from a page is the browser's
  // work. The 404 case shows that errors carry the header too.
  const std::vector<Case> cases = {
      {"GET", "/v1/user/", "https://ops.example", 200, "https://ops.example"},
      {"GET", "/v1/user/", "https://evil.example", 200, ""},
      {"GET", "/v1/user/", "", 200, ""},
      {"GET", "/v1/user/profile", "https://console.example", 200, "https://console.example"},
      {"GET", "/v1/user/profile", "https://evil.example", 200, ""},
      {"GET", "/no/such/path", "https://console.example", 404, "https://console.example"},
      {"OPTIONS", "/v1/user/", "https://console.example", 204, "https://console.example"},
      {"OPTIONS", "/v1/user/", "https://evil.example", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " from " + c.origin);
    Headers headers = {{"X-Authorization", token}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (c.method == "OPTIONS") headers.emplace_back("Access-Control-Request-Method", "GET");
    auto r = Call(c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allowOrigin);
    // Expected even where no origin is allowed: the answer depends on the Origin header, and a
    // shared cache must not hand one origin's answer to another.
    EXPECT_NE(r.Header("Vary").find("Origin"), std::string::npos);
    // Allow-Methods belongs only on a preflight from a listed origin. For a GET from
    // console.example both sides are true, for its OPTIONS both are false.
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods").empty(), c.method != "OPTIONS" || c.allowOrigin.empty());
  }
}

}  // namespace
