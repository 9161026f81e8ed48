/*
 * Runs http::Server inside the test process and talks to it over loopback sockets. The fixture's
 * tests share one server with a few routes and a folder of static files, and each makes its own
 * connections, so a test must leave the server and the folder fit for the next one. Whole requests
 * go through Fetch or Request; SendRaw is used where the bytes themselves matter, as in pipelined,
 * malformed or unfinished requests. Tests that take a port or stop the server build their own.
 * Because the server's descriptors belong to this process, a test can also wait until a file is
 * open and then change it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"

namespace {
namespace fs = std::filesystem;
using test_support::Fetch;
using test_support::HttpClient;

// The body limit of the echo route.
constexpr std::size_t kEchoLimit = 4 * 1024 * 1024;

// An in-memory answer larger than the socket buffers can take in one write; bytes vary so that
// a lost or repeated piece shows.
const std::string& LargeBody() {
  // Built on the first call; the language makes that initialization thread-safe, which matters
  // because both the route's handler and the test call this. The letters run a, h, o and so on,
  // and the sequence repeats every 4093 bytes, so a lost or doubled piece of 4096 bytes shifts the
  // rest by 3 and the comparison fails.
  static const std::string body = [] {
    std::string b(64u * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return b;
  }();
  return body;
}

// The members are static because the suite's setup and teardown are static and run once for all
// the tests.
class HttpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("http_server_" + std::to_string(getpid()));
    fs::create_directories(folder_ / "docs");
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the server starts.
    std::ofstream(folder_ / "index.html") << "<h1>home</h1>";
    std::ofstream(folder_ / "docs" / "index.html") << "docs";
    std::ofstream(folder_ / "app.js") << "let a = 1;";
    std::ofstream(folder_ / ".console-files") << "index.html\ndocs/index.html\napp.js\n";

    // Port 0 lets the system pick a free port, which is known only after Listen; that is why Port
    // is read below it.
    server_ = new http::Server(http::ServerOptions{.address = "127.0.0.1:0", .ioThreads = 2, .workerThreads = 4});
    auto& r = server_->Routes();
    r.Get("/v1/user/", [](http::Request&) { return http::Response::Json(200, R"({"a":1})"); });
    // Answers with the number of body bytes, not the body, so a 4 MiB upload gets a short reply.
    r.Post("/v1/echo", [](http::Request& req) { return http::Response::Text(200, std::to_string(req.body.size())); },
           {.bodyLimit = kEchoLimit});
    r.Get("/v1/large", [](http::Request&) { return http::Response::Text(200, LargeBody()); });
    r.Get("/v1/throws", [](http::Request&) -> http::Response { throw std::runtime_error("boom"); });
    // The mount at "/" covers all paths, so it comes after the routes that must win over it. A
    // request it does not answer goes on to "/ws" below.
    r.MountStatic("/", folder_.string() + "/");
    r.AddPrefix("/ws", [](http::Request&) { return http::Response::Status(426); });
    ASSERT_TRUE(server_->Listen().has_value());
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite() {
    // Reverse of the setup: the server goes before the folder it serves from.
    delete server_;
    server_ = nullptr;
    fs::remove_all(folder_);
  }

  static inline http::Server* server_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline fs::path folder_;
};

// A preflight is answered without a route, so a path nobody registered still gets 204. The
// requested header name comes back in Access-Control-Allow-Headers, and the request is accepted
// though it names no method.
TEST_F(HttpServer, PreflightOnUnknownPath) {
  auto res = Fetch(port_, "OPTIONS", "/no/such/route",
                   {{"Origin", "http://x"}, {"Access-Control-Request-Headers", "X-Api-Key"}});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->Header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(res->Header("Access-Control-Allow-Headers"), "X-Api-Key");
  EXPECT_FALSE(res->HasHeader("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(res->HasHeader("Access-Control-Max-Age"));
}

TEST_F(HttpServer, NotFoundMethodNotAllowedAndErrors) {
  // The query is left out of the message: "/v1/nothing?x=1" is reported as "/v1/nothing".
  auto nf = Fetch(port_, "GET", "/v1/nothing?x=1");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "Cannot GET /v1/nothing");
  EXPECT_EQ(nf->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(nf->Header("Vary"), "Origin");

  // Matches the route registered as "/v1/user/" despite the capitals and the absent slash. The
  // path is therefore known and only the method is wrong, which gives 405 and not 404.
  auto na = Fetch(port_, "DELETE", "/V1/USER");
  ASSERT_TRUE(na);
  EXPECT_EQ(na->status, 405);
  EXPECT_EQ(na->body, "Method Not Allowed");

  // The handler's exception becomes a plain 500, and its text "boom" does not reach the client.
  auto err = Fetch(port_, "GET", "/v1/throws");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->body, "Internal Server Error");

  auto ws = Fetch(port_, "POST", "/ws");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status, 426);
  EXPECT_EQ(ws->body, "Upgrade Required");
}

TEST_F(HttpServer, HeadKeepsHeadersWithoutBodyAndKeepAliveServesInOrder) {
  auto client = HttpClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(client);
  // The GET route answers HEAD as well. Content-Length is still 7, the size of {"a":1}, and body
  // bytes sent by mistake would be read as the start of the next answer on this connection.
  auto head = client->Request("HEAD", "/v1/user");
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "7");
  EXPECT_EQ(head->Header("Content-Type"), "application/json");
  EXPECT_EQ(head->body, "");

  auto get = client->Request("GET", "/v1/user/");
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->body, R"({"a":1})");

  // Two pipelined requests on the same connection come back in order.
  ASSERT_TRUE(client->SendRaw("POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                              "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both requests were sent before anything is read, so the server must keep the bytes that follow
  // "abc" and parse them as the second request. The first answer is "3", the length of "abc".
  auto first = client->ReadResponse();
  auto second = client->ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "3");
  EXPECT_EQ(second->body, "<h1>home</h1>");
}

// The file lookup ignores the query, and a path ending in "/" gives that folder's index.html.
// "%2e%2e" is ".." in encoded form; it must not lead out of the folder, and the 404 text shows the
// path still encoded.
TEST_F(HttpServer, StaticFilesAndIndex) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/docs/", 200, "docs", "text/html; charset=utf-8"},
      {"/app.js?v=3", 200, "let a = 1;", "text/javascript; charset=utf-8"},
      {"/%2e%2e/etc/passwd", 404, "Cannot GET /%2e%2e/etc/passwd", "text/plain; charset=utf-8"},
      {"/missing.png", 404, "Cannot GET /missing.png", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto res = Fetch(port_, "GET", c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    EXPECT_EQ(res->body, c.body) << c.target;
    EXPECT_EQ(res->Header("Content-Type"), c.type) << c.target;
  }
}

TEST_F(HttpServer, BodyLimit) {
  // One byte over the limit is refused from the header alone; the body is never sent.
  auto client = HttpClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendRaw("POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(kEchoLimit + 1) + "\r\n\r\n"));
  auto refused = client->ReadResponse();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Request Entity Too Large");
  EXPECT_EQ(refused->Header("Access-Control-Allow-Origin"), "*");
  // The connection cannot be reused: whatever came next would still count as part of the announced
  // body.
  EXPECT_TRUE(client->WaitClosed());

  // Exactly 4194304 bytes, the largest body the route takes; the request above announced 4194305.
  std::string body(kEchoLimit, 'x');
  auto accepted = Fetch(port_, "POST", "/v1/echo", {}, body);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, std::to_string(kEchoLimit));
}

// With no Content-Length, the limit has to be applied to the chunk sizes. Hexadecimal 400001 is
// 4194305, written out by hand, so it must be changed together with kEchoLimit. No chunk data
// follows, so the refusal must come from the size line.
TEST_F(HttpServer, ChunkedBodyOverLimitIsRefused) {
  auto client = HttpClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendRaw("POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "400001\r\n"));  // one chunk of kEchoLimit + 1 bytes announced
  auto refused = client->ReadResponse();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 413);
}

// A request that cannot be parsed gets 400, while a well-formed one whose header is too large gets
// 431. Each case needs a new connection because the server closes it after the refusal.
TEST_F(HttpServer, MalformedAndOversizedRequests) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", 400, "Bad Request"},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto client = HttpClient::Connect("127.0.0.1", port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendRaw(c.raw));
    auto res = client->ReadResponse();
    ASSERT_TRUE(res) << c.status << ": " << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // A front end on another origin can read the refusal.
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*") << c.status;
    EXPECT_TRUE(client->WaitClosed());
  }
  // The server is still serving.
  auto ok = Fetch(port_, "GET", "/v1/user");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// The first server must stay alive through the second Listen, since it is what holds the port.
// Both failures come back as a result without a value.
TEST(HttpServerListen, RefusesTakenPortAndBadAddress) {
  http::Server first(http::ServerOptions{.address = "127.0.0.1:0", .ioThreads = 2, .workerThreads = 1});
  ASSERT_TRUE(first.Listen().has_value());
  http::Server second(http::ServerOptions{
      .address = "127.0.0.1:" + std::to_string(first.Port()), .ioThreads = 2, .workerThreads = 1});
  EXPECT_FALSE(second.Listen().has_value());
  http::Server bad(http::ServerOptions{.address = "127.0.0.1:notaport", .ioThreads = 2, .workerThreads = 1});
  EXPECT_FALSE(bad.Listen().has_value());
}

// The orderly stop's first move: the port refuses new connections at once, while one already open
// is served on until Stop.
TEST(HttpServerListen, StopAcceptingRefusesNewConnectionsAndServesOpenOnes) {
  http::Server server(http::ServerOptions{.address = "127.0.0.1:0", .ioThreads = 2, .workerThreads = 1});
  server.Routes().Get("/v1/user", [](http::Request&) { return http::Response::Text(200, "up"); });
  ASSERT_TRUE(server.Listen().has_value());
  auto open = HttpClient::Connect("127.0.0.1", server.Port());
  ASSERT_TRUE(open) << open.error().message;
  // One answered request proves that the server has accepted this connection; a connection still
  // waiting in the listen queue would not test the same thing.
  ASSERT_TRUE(open->Request("GET", "/v1/user"));

  server.StopAccepting();
  server.StopAccepting();  // a second call changes nothing
  auto fresh = Fetch(server.Port(), "GET", "/v1/user");
  // The message is built only on failure, that is when an answer exists, so reading its status is
  // valid there.
  EXPECT_FALSE(fresh) << "answered " << fresh->status;
  auto served = open->Request("GET", "/v1/user");
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->body, "up");
  server.Stop();
  server.StopAccepting();  // after Stop too
}

}  // namespace

namespace {

// True while this process (the server runs in it) holds `file` open.
bool FileIsOpen(const fs::path& file) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

// A large file is streamed from the descriptor opened for the request, and the length in its
// header is a promise: a file that grows meanwhile is sent as long as it was, one that shrinks
// ends the connection instead of padding or framing the rest wrongly.
TEST_F(HttpServer, StreamedFileThatChangesUnderwayKeepsItsLength) {
  constexpr std::uintmax_t kSize = 64ull * 1024 * 1024;  // more than the socket buffers hold
  const fs::path file = fs::canonical(folder_) / "big.bin";
  std::ofstream(file, std::ios::binary).close();
  fs::resize_file(file, kSize);  // sparse: zeros

  auto grows = HttpClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(grows);
  ASSERT_TRUE(grows->SendRaw("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing is read yet, so the full socket buffers hold the transfer up and the file stays open.
  // Appending before the file is open could make the server announce the larger size.
  ASSERT_TRUE(test_support::PollFor([&] { return FileIsOpen(file); }));
  std::ofstream(file, std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
  auto grown = grows->ReadResponse();
  ASSERT_TRUE(grown) << grown.error().message;
  EXPECT_EQ(grown->Header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(grown->body.size(), kSize);
  // The original content is all zeros, so an 'x' could only come from the appended megabyte.
  EXPECT_EQ(grown->body.find('x'), std::string::npos);
  auto next = grows->Request("GET", "/app.js");  // the connection goes on
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "let a = 1;");

  // Cuts the appended megabyte off again, so the second half starts from the same size.
  fs::resize_file(file, kSize);
  auto shrinks = HttpClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(shrinks);
  ASSERT_TRUE(shrinks->SendRaw("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test_support::PollFor([&] { return FileIsOpen(file); }));
  fs::resize_file(file, 0);
  auto cut = shrinks->ReadResponse();
  EXPECT_FALSE(cut.has_value());  // ended before Content-Length bytes arrived
  // The folder is shared by the suite, so the file is removed here.
  fs::remove(file);
}

// The worker that made an answer writes what the socket takes at once; the rest follows from the
// IO thread, and the connection then serves its next request.
TEST_F(HttpServer, AnswerLargerThanTheSocketBuffersArrivesWholeAndKeepsTheConnection) {
  auto client = HttpClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(client);
  auto large = client->Request("GET", "/v1/large");
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->Header("Content-Length"), std::to_string(LargeBody().size()));
  // Compared inside EXPECT_TRUE so that a failure does not print two 64 MiB strings.
  EXPECT_TRUE(large->body == LargeBody());
  // A surplus or missing byte in the large answer would spoil the reading of this one.
  auto next = client->Request("GET", "/v1/user/");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, R"({"a":1})");
}

}  // namespace
