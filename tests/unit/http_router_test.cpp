/*
 * Exercises route matching with handlers that identify themselves: a handler from Named answers
 * with its name, a bar and the parameters captured, so an expected body shows which entry was
 * chosen and what it captured. Requests from Req go through a router, often the one built by
 * TableRouter, and the results are compared with tables or single cases. The final test calls
 * MatchPattern without a router.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"

namespace {

http::Request Req(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // The target equals the path, so these requests carry no query.
  r.target = r.path;
  return r;
}

http::Handler Named(std::string name) {
  return [name](http::Request& req) {
    std::string params;
    // The fixed order makes the text predictable, and absent parameters are skipped: a route
    // without any ends at the bar, as in "login|".
    for (const auto& k : {"category", "groupTaskId", "idForDeletion"}) {
      if (req.params.contains(k)) params += std::string(k) + "=" + req.params.at(k) + ";";
    }
    return http::Response::Text(200, name + "|" + params);
  };
}

http::Router TableRouter() {
  http::Router r;
  r.Post("/v1/user/auth/login", Named("login"));
  r.Delete("/v1/user/session/:idForDeletion", Named("signout"));
  r.Get("/v1/user/", Named("userinfo"));
  // Registered ahead of the "start" entry but for another method, so GET /v1/grouptasks/start
  // lands here with category=start, while a POST to the same path reaches "start".
  r.Get("/v1/grouptasks/:category", Named("tasks"));
  r.Post("/v1/grouptasks/start", Named("start"));
  r.Get("/v1/grouptasks/:category/steps/:groupTaskId", Named("steps"));
  return r;
}

// Fixed segments match in any case and one trailing slash is ignored, while captured values keep
// their case and percent escapes. HEAD uses the GET entries. A 405 means that the path fits an
// entry of another method, a 404 that it fits none.
TEST(HttpRouter, MatchesTable) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/v1/user/auth/login", 200, "login|"},
      {"POST", "/V1/USER/AUTH/LOGIN/", 200, "login|"},
      {"GET", "/v1/user", 200, "userinfo|"},
      {"GET", "/v1/user/", 200, "userinfo|"},
      {"HEAD", "/v1/user", 200, "userinfo|"},
      {"GET", "/v1/grouptasks/start", 200, "tasks|category=start;"},
      {"GET", "/v1/GroupTasks/MyCat/steps/AbC%20d", 200, "steps|category=MyCat;groupTaskId=AbC%20d;"},
      {"DELETE", "/v1/user/session/XyZ/", 200, "signout|idForDeletion=XyZ;"},
      {"POST", "/v1/grouptasks/start/", 200, "start|"},
      // Empty parameter segments and extra segments do not match.
      {"GET", "/v1/grouptasks//steps/x", 404, "Cannot GET /v1/grouptasks//steps/x"},
      {"GET", "/v1/nothing", 404, "Cannot GET /v1/nothing"},
      {"GET", "/v1/user//", 404, "Cannot GET /v1/user//"},
      {"PUT", "/v1/User/Auth/Login", 405, "Method Not Allowed"},
      {"GET", "/v1/user/auth/login", 405, "Method Not Allowed"},
      {"POST", "/v1/grouptasks/cat/steps/1", 405, "Method Not Allowed"},
      {"HEAD", "/v1/user/auth/login", 405, "Method Not Allowed"},
  };
  auto router = TableRouter();
  for (const auto& c : cases) {
    auto req = Req(c.method, c.path);
    auto res = router.Handle(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    // The HEAD row expects the GET body as well: the router itself does not strip it.
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST(HttpRouter, NotFoundIsPlainText) {
  auto router = TableRouter();
  auto req = Req("GET", "/V1/Nothing%20here");
  auto res = router.Handle(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Cannot GET /V1/Nothing%20here");
  EXPECT_EQ(res.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpRouter, RegistrationOrderDecides) {
  http::Router r;
  r.Get("/a/:x", Named("param"));
  r.Get("/a/fixed", Named("fixed"));
  auto req = Req("GET", "/a/fixed");
  // The first registered match wins, even over a later entry that spells the path out exactly.
  EXPECT_EQ(r.Handle(req).body, "param|");
}

TEST(HttpRouter, PrefixHandlerSeesEveryMethodAfterEarlierEntries) {
  http::Router r;
  // This path also begins with "/ws", so it keeps its own handler only by being registered before
  // the prefix.
  r.Get("/wsinfo", Named("route"));
  r.AddPrefix("/ws", Named("prefix"));
  for (std::string method : {"GET", "POST", "DELETE", "PATCH"}) {
    // The prefix is compared as plain text in any case, not segment by segment, which is why
    // "/wsx" belongs to it too.
    for (std::string path : {"/ws", "/WS/", "/ws/deeper", "/wsx"}) {
      auto req = Req(method, path);
      EXPECT_EQ(r.Handle(req).body, "prefix|") << method << " " << path;
    }
  }
  auto req = Req("GET", "/wsinfo");
  EXPECT_EQ(r.Handle(req).body, "route|");
  auto other = Req("GET", "/w");
  EXPECT_EQ(r.Handle(other).status, 404);
}

TEST(HttpRouter, ListsRoutesInOrder) {
  auto router = TableRouter();
  router.AddPrefix("/ws", Named("ws"));
  router.MountStatic("/", "/nonexistent-folder");
  auto routes = router.Routes();
  // Just the six entries of TableRouter: neither the prefix nor the static mount is listed as a
  // route.
  ASSERT_EQ(routes.size(), 6u);
  EXPECT_EQ(routes[0].method, "POST");
  EXPECT_EQ(routes[0].pattern, "/v1/user/auth/login");
  EXPECT_EQ(routes[5].method, "GET");
  EXPECT_EQ(routes[5].pattern, "/v1/grouptasks/:category/steps/:groupTaskId");
}

TEST(HttpRouter, MatchPatternRoot) {
  EXPECT_TRUE(http::MatchPattern("/", "/", nullptr));
  EXPECT_FALSE(http::MatchPattern("/", "/a", nullptr));
  EXPECT_FALSE(http::MatchPattern("/a", "/", nullptr));
  EXPECT_FALSE(http::MatchPattern("/a", "", nullptr));
}

}  // namespace
