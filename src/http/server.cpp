#include "http/server.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/async_route.hpp"
#include "http/connection_limits.hpp"
#include "http/cors.hpp"
#include "http/request_log.hpp"
#include "http/upgrade_check.hpp"
#include "http/websocket_upgrade.hpp"
#include "http/worker_pool.hpp"
#include "store/waiters.hpp"
#include "util/cores.hpp"
#include "util/strings.hpp"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The WebSocket endpoint path: "/ws" in any case, with or without a trailing "/".
bool IsWebSocketPath(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return util::EqualsIgnoreCase(path, "/ws");
}

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// A positive whole number from the environment, or nullopt.
std::optional<std::size_t> PositiveFromEnvironment(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr) return std::nullopt;
  std::string_view text(env);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::chrono::milliseconds MillisecondsFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
  auto ms = PositiveFromEnvironment(name);
  return ms ? std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms)) : fallback;
}

// 90% of the descriptor limit: the rest is for files, pipes, database and outbound connections.
std::size_t DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur) / 10 * 9);
}

// Four fifths of the cores (at least 2): the database usually runs on the same machine, and its
// threads need the rest. Fewer, busier IO threads also batch more: each one's database reads share
// one pipelined connection, and a thread that has work waiting does not sleep between answers.
// Measured on 15 cores with MariaDB beside the server, the profile route with a session against
// its statement replay (alternating, load average 15-40): at 64 connections 12 threads gave
// 0.89x-0.92x and 39-45 us of CPU per request, 15 threads 0.91x-0.93x and 42 us, 8 threads
// 0.82x-0.89x and 52-58 us; at 16 connections 12 and 8 threads alike (0.75x-0.77x); at 256
// connections 12 threads as 8 (1.10x-1.12x) and 15 threads less (1.05x-1.10x).
std::size_t DefaultIoThreads() {
  return std::max<std::size_t>(2, util::CoreCount() * 4 / 5);
}

// How long an IO thread that has run out of handlers keeps looking for new ones before it
// blocks in the reactor. A blocked thread lets its core go idle, and on a virtual machine waking
// an idle core again costs tens of microseconds (the host must schedule it); the database's answer
// or the client's next request usually arrives within this time. Measured on 15 cores with
// MariaDB beside the server (the profile route with a session, 64 connections, two servers
// alternating): 50 us gave 7-12% more requests per second than blocking at once, 100 us another
// 4%, 200 us no more than 100, 500 us less. The cost shows at low rates: at 150 requests a second
// about 690 us of CPU per request, against 550 with 50 us and 400 blocking at once. With fewer
// than 4 cores the cores are needed by the database instead.
constexpr auto kIdleSpin = std::chrono::microseconds(100);
constexpr unsigned kIdleSpinMinCores = 4;

// Runs the context's handlers until it is stopped or out of work (poll() and run_one() stop a
// context that has run out of work), looking for new handlers for kIdleSpin before each block. Between two looks the thread yields, so a thread that is ready
// to run on the same core (the database, a worker) runs first.
void RunIoContext(net::io_context& ctx) {
  if (util::CoreCount() < kIdleSpinMinCores) {
    ctx.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto idleSince = Clock::now();
  while (!ctx.stopped()) {
    if (ctx.poll() > 0) {
      idleSince = Clock::now();
      continue;
    }
    if (Clock::now() - idleSince < kIdleSpin) {
      sched_yield();
      continue;
    }
    if (ctx.run_one() == 0) break;
    idleSince = Clock::now();
  }
}

// Requests dropped because their client had gone before they ran or while they waited.
std::atomic<std::uint64_t> droppedForGoneClients{0};

bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// State shared by the listener, the sessions and the worker tasks.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  // `gatePassed`: the route's gate ran before the body was read.
  Response Pipeline(Request& request, bool gatePassed = false) const;
  // The request log's line (options.requestLog); may block on standard output.
  void LogRequest(const Request& request, int status, std::chrono::steady_clock::time_point start) const;
  std::string RequestLogLine(const Request& request, int status, std::chrono::steady_clock::time_point start) const;
  // The pipeline's answer for a static file that the router serves from memory, or nullopt.
  // Never blocks, so it runs on the IO thread and saves the trip to the worker pool.
  std::optional<Response> CachedPipeline(const Request& request) const;
  // The access check's go-ahead for a WebSocket, or the error answer when nothing here can
  // take the connection over or the handshake would refuse it.
  Response UpgradeOrRefusal(const Request& request, Response response) const;

  ServerOptions options;
  Router router;
  WebSocketUpgrade upgrade;
  bool logColors = false;

  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptRetry;
  // One per context, always due within kHeartbeat (see StartHeartbeat).
  std::vector<std::unique_ptr<net::steady_timer>> heartbeats;
  std::size_t nextContext = 0;  // only touched by the acceptor's thread
  // Accept failures since the last report; only touched by the acceptor's thread.
  std::size_t acceptFailures = 0;
  std::chrono::steady_clock::time_point lastAcceptReport{};

  // Shared with the tabs that hold a place under the caps (see OnResponse): a tab's session can
  // outlive the server's contexts.
  std::shared_ptr<ConnectionLimits> connections;
  std::optional<BodyBudget> bodies;
  std::size_t largestBody = 0;  // of every route: the parser's bound while the header is read

  std::atomic<std::uint16_t> port{0};
  std::mutex stopMu;
  bool stopped = false;  // guarded by stopMu
  std::atomic<bool> acceptingStopped{false};  // set by StopAccepting

  void DoAccept();
  void OnAcceptFailed(const boost::system::error_code& ec);
  // Runs on the acceptor's thread, as every other acceptor operation does.
  void CloseAcceptor();
};

struct ServerAccess {
  static Server::Impl& Get(Server& s) { return *s.impl_; }
};

void SetWebSocketUpgrade(Server& server, WebSocketUpgrade upgrade) {
  ServerAccess::Get(server).upgrade = std::move(upgrade);
}

Response Server::Impl::Pipeline(Request& request, bool gatePassed) const {
  if (auto preflight = cors::Preflight(request)) return std::move(*preflight);
  auto start = std::chrono::steady_clock::now();
  Response response;
  try {
    response = router.Handle(request, gatePassed);
  } catch (const std::exception& e) {
    spdlog::error("Failed to handle request {} {}, err: {}", request.method, request.path, e.what());
    response = Response::Status(500);
  } catch (...) {
    spdlog::error("Failed to handle request {} {}, err: unknown exception", request.method,
                  request.path);
    response = Response::Status(500);
  }
  if (response.upgradeWebSocket) response = UpgradeOrRefusal(request, std::move(response));
  cors::Decorate(response, request);
  if (options.requestLog) LogRequest(request, response.upgradeWebSocket ? 101 : response.status, start);
  return response;
}

void Server::Impl::LogRequest(const Request& request, int status, std::chrono::steady_clock::time_point start) const {
  request_log::Write(RequestLogLine(request, status, start));
}

std::string Server::Impl::RequestLogLine(const Request& request, int status,
                                         std::chrono::steady_clock::time_point start) const {
  request_log::Entry entry;
  entry.pid = static_cast<long>(getpid());
  auto id = request.locals.find("requestid");
  if (id != request.locals.end()) entry.requestId = id->second;
  entry.status = status;
  entry.latency = std::chrono::steady_clock::now() - start;
  entry.method = request.method;
  entry.path = request.path;
  return request_log::FormatLine(entry, logColors);
}

Response Server::Impl::UpgradeOrRefusal(const Request& request, Response response) const {
  bool wsPath = IsWebSocketPath(request.path);
  if (wsPath && request.method != "GET") return Response::Status(405);
  if (!wsPath || !upgrade) return Response::Text(404, "Cannot " + request.method + " " + request.path);
  if (!IsAcceptableWebSocketUpgrade(request)) {
    Response refusal = Response::Status(426);
    refusal.SetHeader("Sec-WebSocket-Version", "13");  // the only version spoken here
    return refusal;
  }
  // The server is stopping: no new tab may join after the open ones were told to go.
  if (acceptingStopped.load()) return Response::Status(503);
  return response;
}

std::optional<Response> Server::Impl::CachedPipeline(const Request& request) const {
  // The request log writes to standard output, which may block; those requests take the pool.
  if (options.requestLog) return std::nullopt;
  auto response = router.HandleFromCache(request);
  if (response) cors::Decorate(*response);
  return response;
}

namespace {

// The reactor re-arms its timer descriptor (a system call) whenever a timer is set that is due
// before every other one. A connection's deadline is set again for each request, and when its
// thread's other connections are in their handlers the deadline is the earliest, so each request
// paid that call. A timer that is always due within a second keeps every deadline of a second or
// more from being the earliest; it costs one wake-up a second per IO thread.
constexpr std::chrono::seconds kHeartbeat{1};
// How long the acceptor waits after a failed accept.
constexpr std::chrono::milliseconds kAcceptRetry{100};

void StartHeartbeat(net::steady_timer& timer) {
  timer.expires_after(kHeartbeat);
  timer.async_wait([&timer](beast::error_code ec) {
    if (ec) return;
    StartHeartbeat(timer);
  });
}

// A tab's place under the connection caps, held by its WebSocket session for as long as the
// session lives. The slot goes back before the limits it counts in can go.
struct HeldSlot {
  std::shared_ptr<ConnectionLimits> limits;
  ConnectionLimits::Slot slot;
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After a refusal whose request body was left unread, the connection reads and drops what the
// client still sends for this long (or until it closes), so that closing does not reset the
// connection before the client has read the answer.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerChunk = 4096;
// Bytes of a streamed file read and written at a time: the memory one download holds.
constexpr std::size_t kFileChunk = 256 * 1024;

// One connection: read a request, run it on the worker pool, write the answer, repeat.
// A header must arrive within the read timeout and a body at the least rate (see kReadChunk);
// answers move under a deadline on progress (Server::TransferTimeout without a byte moved), not
// on their total time, so a slow but live reader is never cut off.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> server, std::size_t context,
          ConnectionLimits::Slot slot, std::string remoteAddress)
      : stream_(std::move(socket)),
        server_(std::move(server)),
        context_(context),
        slot_(std::move(slot)),
        remoteAddress_(std::move(remoteAddress)) {}

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // A connection over its address's cap: answered 503 without reading the request.
  void StartRefused() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->linger_ = true;
      self->WriteError(503);
    });
  }

 private:
  std::chrono::milliseconds TransferTimeout() const { return server_->options.transferTimeout; }
  std::chrono::milliseconds ReadTimeout() const { return server_->options.readTimeout; }

  void DoRead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // The route's own limit is known once the header is in (OnHeader).
    parser_->body_limit(server_->largestBody);
    pending_.reset();
    gatePassed_ = false;
    if (buffer_.size() != 0) return ReadHeader();  // the next request is here already (pipelined)
    // Idle until the first byte; from then on the header must come at the least rate.
    stream_.expires_after(std::max<std::chrono::milliseconds>(ReadTimeout(), kIdleTimeout));
    stream_.async_read_some(buffer_.prepare(kHeaderLimit), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->OnReadError(ec == net::error::eof ? beast::error_code(bhttp::error::end_of_stream) : ec);
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    stream_.expires_after(ReadTimeout());
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return OnRequest();

    // A body follows: nothing of it is read before the route's limit, its gate (the access
    // validation) and the budget of all bodies have let it in.
    auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    pending_.emplace(RequestHead(msg));
    pending_->remoteAddress = remoteAddress_;
    BodyPlan plan = server_->router.PlanBody(*pending_);
    auto declared = parser_->content_length();
    if (declared && *declared > plan.limit) return Refuse(413);
    parser_->body_limit(plan.limit);
    bodyBytes_ = declared ? static_cast<std::size_t>(*declared) : plan.limit;
    if (plan.gate == nullptr) return StartBody();

    const auto queued = std::chrono::steady_clock::now();
    const int fd = stream_.socket().native_handle();
    server_->pool->Post([self = shared_from_this(), gate = plan.gate, request = std::move(*pending_), queued,
                         fd]() mutable {
      auto start = std::chrono::steady_clock::now();
      // As for handlers (RunOnWorkers): a gate that waited is not run for a client that has gone.
      auto seen = queued;
      if (start - seen >= store::kClientRecheck) {
        if (store::SocketPeerGone(fd)) return self->DropForGoneClient(request);
        seen = start;
      }
      store::ClientWatch watch(fd, seen);
      std::optional<Response> refused;
      try {
        refused = (*gate)(request);
      } catch (const std::exception& e) {
        spdlog::error("Failed to handle request {} {}, err: {}", request.method, request.path, e.what());
        refused = Response::Status(500);
      } catch (...) {
        spdlog::error("Failed to handle request {} {}, err: unknown exception", request.method, request.path);
        refused = Response::Status(500);
      }
      if (refused && self->server_->options.requestLog) self->server_->LogRequest(request, refused->status, start);
      net::post(self->stream_.get_executor(),
                [self, request = std::move(request), refused = std::move(refused)]() mutable {
                  self->OnGate(std::move(request), std::move(refused));
                });
    });
  }

  void OnGate(Request request, std::optional<Response> refused) {
    if (refused) {
      // Refused before its body: the connection ends after the answer.
      keepAlive_ = false;
      linger_ = true;
      cors::Decorate(*refused, request);
      return Write(std::move(*refused));
    }
    pending_ = std::move(request);
    gatePassed_ = true;
    StartBody();
  }

  void StartBody() {
    if (!server_->bodies->Take(bodyBytes_, bodyShare_)) return Refuse(503);
    bodyRead_ = 0;
    if (util::EqualsIgnoreCase(View(parser_->get()[bhttp::field::expect]), "100-continue")) {
      stream_.expires_after(TransferTimeout());
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code e, std::size_t) {
                         if (e) return self->Close();
                         self->stream_.expires_after(self->ReadTimeout());
                         self->ReadBody();
                       });
      return;
    }
    stream_.expires_after(ReadTimeout());
    ReadBody();
  }

  // Reads the body piece by piece; each kReadChunk bytes renew the deadline.
  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec) return self->OnReadError(ec);
                             self->bodyRead_ += n;
                             if (self->bodyRead_ >= kReadChunk) {
                               self->bodyRead_ = 0;
                               self->stream_.expires_after(self->ReadTimeout());
                             }
                             self->ReadBody();
                           });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return WriteError(431);
    if (ec == bhttp::error::body_limit) return Refuse(413);
    // A peer that went away, or a partial request when the connection ended: nothing to answer.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == beast::error::timeout || ec == net::error::operation_aborted) {
      return Close();
    }
    // Any other parse error is a malformed request line or header.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      return WriteError(400);
    }
    Close();
  }

  // A request whose body is not read: answered, then the connection ends.
  void Refuse(int status) {
    linger_ = true;
    WriteError(status);
  }

  // A request that could not be read whole: answered with the cross-origin headers every answer
  // carries, so that a front end on another origin can read the status.
  void WriteError(int status) {
    keepAlive_ = false;
    head_ = false;
    version_ = 11;
    Response response = Response::Status(status);
    cors::Decorate(response);
    Write(std::move(response));
  }

  // Method, target, path, query and headers of the request being read.
  static Request RequestHead(const bhttp::request<bhttp::string_body>& msg) {
    Request request;
    request.method = std::string(View(msg.method_string()));
    request.version = msg.version();
    request.target = std::string(View(msg.target()));
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : msg) {
      request.headers.emplace_back(std::string(View(field.name_string())), std::string(View(field.value())));
    }
    return request;
  }

  void OnRequest() {
    auto& msg = parser_->get();
    Request request;
    if (pending_) {
      // The header was taken apart before the body (OnHeader).
      request = std::move(*pending_);
      pending_.reset();
      request.body = std::move(msg.body());
      stream_.expires_never();
      // The gate's work is done, so the coroutine forms, which check access themselves, are not for it.
      return RunOnWorkers(std::move(request));
    }
    request.method = std::string(View(msg.method_string()));
    request.version = msg.version();
    request.target = std::string(View(msg.target()));
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);

    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = request.method == "HEAD";

    // A hot static file needs only the method, the path, the Host (which the console's policy
    // names) and the headers that choose its coding and a 304: answer it here.
    if (request.method == "GET" || head_) {
      auto host = msg.find(boost::beast::http::field::host);
      if (host != msg.end()) request.headers.emplace_back("Host", std::string(View(host->value())));
      for (auto field : {bhttp::field::accept_encoding, bhttp::field::if_none_match, bhttp::field::if_modified_since}) {
        for (auto [it, end] = msg.equal_range(field); it != end; ++it) {
          request.headers.emplace_back(std::string(View(it->name_string())), std::string(View(it->value())));
        }
      }
      if (auto cached = server_->CachedPipeline(request)) return Write(std::move(*cached));
      request.headers.clear();
    }

    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : msg) {
      request.headers.emplace_back(std::string(View(field.name_string())), std::string(View(field.value())));
    }
    request.body = std::move(msg.body());
    request.remoteAddress = remoteAddress_;

    // Nothing is read while the handler runs; a pipelined request waits in buffer_.
    stream_.expires_never();
    // A route whose only waits are statements runs here as a coroutine, with the request log on
    // too (its line, which may block on standard output, is written on the pool).
    if (const AsyncRoute* route = server_->router.FindAsync(request)) {
      request.clientSocket = stream_.socket().native_handle();
      net::co_spawn(stream_.get_executor(), RunAsync(shared_from_this(), route, std::move(request)), net::detached);
      return;
    }
    RunOnWorkers(std::move(request));
  }

  static net::awaitable<void> RunAsync(std::shared_ptr<Session> self, const AsyncRoute* route, Request request) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<Response> response;
    try {
      response = co_await route->handler(request);
    } catch (const std::exception& e) {
      spdlog::error("Failed to handle request {} {}, err: {}", request.method, request.path, e.what());
      response = Response::Status(500);
    } catch (...) {
      spdlog::error("Failed to handle request {} {}, err: unknown exception", request.method, request.path);
      response = Response::Status(500);
    }
    if (!response) {
      self->RunOnWorkers(std::move(request));
      co_return;
    }
    cors::Decorate(*response, request);
    if (self->server_->options.requestLog) {
      self->server_->pool->Post([line = self->server_->RequestLogLine(request, response->status, start)] {
        request_log::Write(line);
      });
    }
    self->Write(std::move(*response));
  }

  void RunOnWorkers(Request request) {
    const auto queued = std::chrono::steady_clock::now();
    const int fd = stream_.socket().native_handle();
    server_->pool->Post([self = shared_from_this(), gatePassed = gatePassed_, request = std::move(request), queued,
                         fd]() mutable {
      // A request that waited for a thread is not run for a client that has gone meanwhile (a
      // stalled database piles such requests up); one that runs at once is not asked about.
      auto seen = queued;
      if (const auto now = std::chrono::steady_clock::now(); now - seen >= store::kClientRecheck) {
        if (store::SocketPeerGone(fd)) return self->DropForGoneClient(request);
        seen = now;
      }
      store::ClientWatch watch(fd, seen);
      Response response = self->server_->Pipeline(request, gatePassed);
      // The body is no longer needed: its memory goes back before the answer is written.
      request.body = std::string();
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response)]() mutable { self->OnResponse(std::move(response)); });
    });
  }

  // On a worker thread: the answer would reach nobody, so the connection just ends.
  void DropForGoneClient(const Request& request) {
    const auto dropped = droppedForGoneClients.fetch_add(1, std::memory_order_relaxed) + 1;
    spdlog::debug("Dropped request {} {}: its client has closed the connection ({} dropped so far)", request.method,
                  request.path, dropped);
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  void OnResponse(Response response) {
    // The pipeline let only handshakes that will succeed through (see UpgradeOrRefusal).
    if (response.upgradeWebSocket) {
      bodyShare_.Release();
      // The WebSocket session has its own timeouts; the HTTP deadline must not reach it.
      stream_.expires_never();
      // The tab keeps this connection's place under the caps for as long as its session lives.
      std::shared_ptr<void> held;
      if (slot_.Held()) held = std::make_shared<HeldSlot>(HeldSlot{server_->connections, std::move(slot_)});
      server_->upgrade(stream_.release_socket(), std::move(buffer_), parser_->release(),
                       std::move(response.upgradeLocals), std::move(held));
      return;
    }
    Write(std::move(response));
  }

  void Write(Response response) {
    bodyShare_.Release();
    int status = response.status;
    if (status < 100 || status > 999) status = 500;
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(status));
    std::string_view reason = ReasonPhrase(status);
    if (reason != "Unknown") res_.reason(boost::beast::string_view(reason.data(), reason.size()));
    for (const auto& [name, value] : response.headers) {
      // Framing is ours to decide.
      if (util::EqualsIgnoreCase(name, "Content-Length") ||
          util::EqualsIgnoreCase(name, "Transfer-Encoding") ||
          util::EqualsIgnoreCase(name, "Connection")) {
        continue;
      }
      res_.insert(boost::beast::string_view(name), boost::beast::string_view(value));
    }
    bool noBody = StatusHasNoBody(status);
    file_ = noBody ? nullptr : std::move(response.file);
    if (file_) {
      body_.reset();
      res_.content_length(file_->Size());
      sendBody_ = false;
      res_.body() = beast::span<const char>();
      if (head_ || file_->Size() == 0) file_.reset();
    } else {
      body_ = response.sharedBody ? std::move(response.sharedBody)
                                  : std::make_shared<const std::string>(std::move(response.body));
      if (!noBody) res_.content_length(body_->size());
      sendBody_ = !noBody && !head_ && !body_->empty();
      res_.body() = sendBody_ ? beast::span<const char>(body_->data(), body_->size()) : beast::span<const char>();
    }
    res_.keep_alive(keepAlive_);

    serializer_.emplace(res_);
    // Header and body leave together where the body is in memory.
    if (!sendBody_) serializer_->split(true);
    WriteSerialized();
  }
  // Writes what the serializer holds (the header, or header and body) piece by piece.
  void WriteSerialized() {
    if (serializer_->is_done() || (serializer_->split() && serializer_->is_header_done())) {
      if (file_) return StartFile();
      return OnWritten();
    }
    stream_.expires_after(TransferTimeout());
    bhttp::async_write_some(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->WriteSerialized();
    });
  }

  void StartFile() {
    fileSent_ = 0;
    chunk_ = std::make_unique<char[]>(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file_->Size())));
    ReadFileChunk();
  }

  // Disk reads may block, so they run on the worker pool; the connection waits meanwhile.
  void ReadFileChunk() {
    if (fileSent_ == file_->Size()) return OnWritten();
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file_->Size() - fileSent_));
    server_->pool->Post([self = shared_from_this(), want] {
      ssize_t n;
      do {
        n = ::pread(self->file_->Fd(), self->chunk_.get(), want, static_cast<off_t>(self->fileSent_));
      } while (n < 0 && errno == EINTR);
      net::post(self->stream_.get_executor(), [self, n] { self->OnFileChunk(n); });
    });
  }

  void OnFileChunk(ssize_t n) {
    // A read error, or a file cut shorter since it was opened: the promised length cannot be
    // kept, so the connection ends and the client sees an incomplete answer, not a wrong one.
    if (n <= 0) return Close();
    WriteChunk(0, static_cast<std::size_t>(n));
  }

  void WriteChunk(std::size_t offset, std::size_t length) {
    if (offset == length) {
      fileSent_ += length;
      return ReadFileChunk();
    }
    stream_.expires_after(TransferTimeout());
    stream_.async_write_some(net::buffer(chunk_.get() + offset, length - offset),
                             [self = shared_from_this(), offset, length](beast::error_code ec, std::size_t n) {
                               if (ec) return self->Close();
                               self->WriteChunk(offset + n, length);
                             });
  }

  void OnWritten() {
    serializer_.reset();
    body_.reset();
    file_.reset();
    chunk_.reset();
    if (linger_) return Linger();
    if (!keepAlive_) return Close();
    DoRead();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // The answer is out and the connection half closed; what the client still sends is dropped
  // into a small buffer, never kept, until it closes or kLingerTime has passed.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_ = false;
    discard_ = std::make_unique<char[]>(kLingerChunk);
    stream_.expires_after(kLingerTime);
    Discard();
  }

  void Discard() {
    stream_.async_read_some(net::buffer(discard_.get(), kLingerChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->stream_.close();
                              self->Discard();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Impl> server_;
  std::size_t context_;  // index of the context the connection lives on
  ConnectionLimits::Slot slot_;  // its place under the connection caps
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;

  // A request whose body is being read: its head, taken apart before the body (OnHeader).
  std::optional<Request> pending_;
  bool gatePassed_ = false;      // the route's gate let pending_ in
  std::size_t bodyBytes_ = 0;    // reserved for the body: its length, or the route's limit
  std::size_t bodyRead_ = 0;     // since the deadline was last renewed
  BodyBudget::Share bodyShare_;  // held from before the body is read until the answer
  bool linger_ = false;          // the body was left unread: drop what follows the answer
  std::unique_ptr<char[]> discard_;

  std::string remoteAddress_;  // of the peer, looked up once per connection

  // The request being answered.
  bool keepAlive_ = true;
  bool head_ = false;
  unsigned version_ = 11;

  // The answer being written.
  bhttp::response<bhttp::span_body<const char>> res_;
  std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> serializer_;
  std::shared_ptr<const std::string> body_;
  bool sendBody_ = false;
  // A streamed file: sent after the header, one chunk in memory at a time. chunk_ is filled
  // on a worker thread while the connection waits for it, and only read here afterwards.
  std::shared_ptr<const FileBody> file_;
  std::unique_ptr<char[]> chunk_;
  std::uint64_t fileSent_ = 0;
};

}  // namespace

void Server::Impl::DoAccept() {
  if (!acceptor->is_open()) return;  // closed by StopAccepting
  std::size_t index = nextContext;
  auto& target = *contexts[index];
  nextContext = (nextContext + 1) % contexts.size();
  acceptor->async_accept(target.get_executor(), [self = shared_from_this(), index](beast::error_code ec,
                                                                                 tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return self->OnAcceptFailed(ec);
    beast::error_code peerError;
    auto peer = socket.remote_endpoint(peerError);
    if (peerError) {
      // Gone before it was looked at.
      socket.close(peerError);
      return self->DoAccept();
    }
    AddressKey address{};
    auto ip = peer.address();
    if (ip.is_v4()) {
      address = AddressKeyFromV4(ip.to_v4().to_uint());
    } else {
      auto bytes = ip.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), address.begin());
    }
    ConnectionLimits::Slot slot;
    switch (self->connections->Admit(address, slot)) {
      case ConnectionLimits::Admission::kOverTotal:
        // Even an answer would cost what is short: the connection goes at once.
        socket.close(peerError);
        break;
      case ConnectionLimits::Admission::kOverAddress:
        std::make_shared<Session>(std::move(socket), self, index, std::move(slot), std::string())->StartRefused();
        break;
      case ConnectionLimits::Admission::kAdmitted: {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), self, index, std::move(slot), ip.to_string())->Start();
        break;
      }
    }
    self->DoAccept();
  });
}

void Server::Impl::OnAcceptFailed(const boost::system::error_code& ec) {
  // Out of descriptors and the like: the same failure comes back at once, so the acceptor waits
  // a moment instead of spinning, and the log gets one line a second at most, with the count.
  ++acceptFailures;
  auto now = std::chrono::steady_clock::now();
  if (now - lastAcceptReport >= std::chrono::seconds(1)) {
    spdlog::error("Failed to accept connection, err: {} ({} times since the last report)", ec.message(),
                  acceptFailures);
    acceptFailures = 0;
    lastAcceptReport = now;
  }
  acceptRetry->expires_after(kAcceptRetry);
  acceptRetry->async_wait([self = shared_from_this()](beast::error_code e) {
    if (!e) self->DoAccept();
  });
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

Router& Server::Routes() { return impl_->router; }

std::uint16_t Server::Port() const { return impl_->port.load(); }

util::Status Server::Listen() {
  Impl& s = *impl_;
  const std::string& address = s.options.address;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return util::Fail(fmt::format("invalid listen address {}", address));
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return util::Fail(fmt::format("invalid port in listen address {}", address));
  }

  std::size_t ioThreads = s.options.ioThreads != 0 ? s.options.ioThreads : DefaultIoThreads();
  for (std::size_t i = 0; i < ioThreads; ++i) {
    s.contexts.push_back(std::make_unique<net::io_context>(1));
  }

  beast::error_code ec;
  net::ip::address_v4 ip = net::ip::address_v4::any();
  if (!host.empty()) {
    ip = net::ip::make_address_v4(host, ec);
    if (ec) {
      tcp::resolver resolver(*s.contexts[0]);
      auto results = resolver.resolve(tcp::v4(), host, portText, ec);
      if (ec || results.empty()) {
        return util::Fail(fmt::format("failed to listen on {}: {}", address,
                                      ec ? ec.message() : "no IPv4 address"));
      }
      ip = results.begin()->endpoint().address().to_v4();
    }
  }
  tcp::endpoint endpoint(ip, port);
  s.acceptor.emplace(*s.contexts[0]);
  auto fail = [&](std::string_view what) {
    s.acceptor.reset();
    return util::Fail(fmt::format("failed to listen on {}: {}: {}", address, what, ec.message()));
  };
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("set option");
  s.acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  s.port = s.acceptor->local_endpoint().port();

  ServerOptions& o = s.options;
  if (o.transferTimeout.count() <= 0) o.transferTimeout = MillisecondsFromEnvironment(kTransferTimeoutEnv, kTransferTimeout);
  if (o.readTimeout.count() <= 0) o.readTimeout = MillisecondsFromEnvironment(kReadTimeoutEnv, kReadTimeout);
  if (o.bodiesMaxBytes == 0) {
    auto mib = PositiveFromEnvironment(kBodiesMaxEnv);
    o.bodiesMaxBytes = mib ? *mib * 1024 * 1024 : kBodiesMaxBytes;
  }
  if (o.maxConnectionsPerAddress == 0) {
    o.maxConnectionsPerAddress = PositiveFromEnvironment(kMaxConnectionsPerAddressEnv).value_or(kMaxConnectionsPerAddress);
  }
  if (o.maxConnections == 0) o.maxConnections = PositiveFromEnvironment(kMaxConnectionsEnv).value_or(DefaultMaxConnections());
  s.connections = std::make_shared<ConnectionLimits>(o.maxConnections, o.maxConnectionsPerAddress);
  s.bodies.emplace(o.bodiesMaxBytes);
  s.largestBody = s.router.LargestBodyLimit();
  s.logColors = s.options.requestLog && request_log::ColorsWanted();
  s.pool = std::make_unique<WorkerPool>(s.options.workerThreads);
  s.acceptRetry.emplace(*s.contexts[0]);
  for (std::size_t i = 0; i < s.contexts.size(); ++i) {
    s.heartbeats.push_back(std::make_unique<net::steady_timer>(*s.contexts[i]));
    StartHeartbeat(*s.heartbeats.back());
  }
  for (auto& c : s.contexts) s.guards.push_back(net::make_work_guard(*c));
  for (auto& c : s.contexts) {
    s.threads.emplace_back([ctx = c.get()] { RunIoContext(*ctx); });
  }
  net::post(*s.contexts[0], [self = impl_] { self->DoAccept(); });

  std::fputs(fmt::format("HTTP server listening on http://{}:{}\n", ip.to_string(), s.port.load()).c_str(),
             stdout);
  std::fflush(stdout);
  return {};
}

void Server::Wait() {
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

void Server::Impl::CloseAcceptor() {
  beast::error_code ignored;
  acceptRetry->cancel();
  // The pending accept ends with operation_aborted; connections still in the backlog are reset.
  acceptor->close(ignored);
}

void Server::StopAccepting() {
  Impl& s = *impl_;
  s.acceptingStopped = true;
  // Held while waiting, so that Stop cannot end the IO threads before the close has run.
  std::lock_guard lock(s.stopMu);
  if (s.stopped || !s.acceptor) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  net::post(*s.contexts[0], [self = impl_, closed] {
    self->CloseAcceptor();
    closed->set_value();
  });
  done.wait();
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stopMu);
    if (s.stopped) return;
    s.stopped = true;
  }
  for (auto& g : s.guards) g.reset();
  for (auto& c : s.contexts) c->stop();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  if (s.pool) s.pool->Stop();
  // Destroying the contexts destroys the sessions still waiting on them.
  s.acceptor.reset();
  s.acceptRetry.reset();
  s.heartbeats.clear();
  s.contexts.clear();
}

}  // namespace http
