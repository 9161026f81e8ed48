#include "http/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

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

#include "http/cors.hpp"
#include "http/request_log.hpp"
#include "http/websocket_upgrade.hpp"
#include "http/worker_pool.hpp"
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

bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// State shared by the listener, the sessions and the worker tasks.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  Response Pipeline(Request& request) const;
  // The pipeline's answer for a static file that the router serves from memory, or nullopt.
  // Never blocks, so it runs on the IO thread and saves the trip to the worker pool.
  std::optional<Response> CachedPipeline(const Request& request) const;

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
  std::size_t nextContext = 0;  // only touched by the acceptor's thread
  std::atomic<std::uint16_t> port{0};
  std::mutex stopMu;
  bool stopped = false;  // guarded by stopMu

  void DoAccept();
};

struct ServerAccess {
  static Server::Impl& Get(Server& s) { return *s.impl_; }
};

void SetWebSocketUpgrade(Server& server, WebSocketUpgrade upgrade) {
  ServerAccess::Get(server).upgrade = std::move(upgrade);
}

Response Server::Impl::Pipeline(Request& request) const {
  if (auto preflight = cors::Preflight(request)) return std::move(*preflight);
  auto start = std::chrono::steady_clock::now();
  Response response;
  try {
    response = router.Handle(request);
  } catch (const std::exception& e) {
    spdlog::error("Failed to handle request {} {}, err: {}", request.method, request.path, e.what());
    response = Response::Status(500);
  } catch (...) {
    spdlog::error("Failed to handle request {} {}, err: unknown exception", request.method,
                  request.path);
    response = Response::Status(500);
  }
  cors::Decorate(response);
  if (options.requestLog) {
    request_log::Entry entry;
    entry.pid = static_cast<long>(getpid());
    auto id = request.locals.find("requestid");
    if (id != request.locals.end()) entry.requestId = id->second;
    entry.status = response.upgradeWebSocket ? 101 : response.status;
    entry.latency = std::chrono::steady_clock::now() - start;
    entry.method = request.method;
    entry.path = request.path;
    request_log::Write(request_log::FormatLine(entry, logColors));
  }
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

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One connection: read a request, run it on the worker pool, write the answer, repeat.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Server::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void Start() {
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddress_ = remote.address().to_string();
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHeaderTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return OnRequest();
    stream_.expires_after(kTransferTimeout);
    if (util::EqualsIgnoreCase(View(parser_->get()[bhttp::field::expect]), "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code e, std::size_t) {
                         if (e) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->OnRequest();
                      });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return WriteError(431);
    if (ec == bhttp::error::body_limit) return WriteError(413);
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

  void WriteError(int status) {
    keepAlive_ = false;
    head_ = false;
    version_ = 11;
    Write(Response::Status(status));
  }

  void OnRequest() {
    auto& msg = parser_->get();
    Request request;
    request.method = std::string(View(msg.method_string()));
    request.target = std::string(View(msg.target()));
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);

    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = request.method == "HEAD";

    // A hot static file needs only the method and path: answer it here.
    if (request.method == "GET" || head_) {
      if (auto cached = server_->CachedPipeline(request)) return Write(std::move(*cached));
    }

    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : msg) {
      request.headers.emplace_back(std::string(View(field.name_string())), std::string(View(field.value())));
    }
    request.body = std::move(msg.body());
    request.remoteAddress = remoteAddress_;
    method_ = request.method;
    path_ = request.path;

    // Nothing is read while the handler runs; a pipelined request waits in buffer_.
    stream_.expires_never();
    server_->pool->Post([self = shared_from_this(), request = std::move(request)]() mutable {
      Response response = self->server_->Pipeline(request);
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response)]() mutable { self->OnResponse(std::move(response)); });
    });
  }

  void OnResponse(Response response) {
    if (response.upgradeWebSocket) {
      if (method_ == "GET" && IsWebSocketPath(path_) && server_->upgrade) {
        // The WebSocket session has its own timeouts; the HTTP deadline must not reach it.
        stream_.expires_never();
        server_->upgrade(stream_.release_socket(), std::move(buffer_), parser_->release(),
                         std::move(response.upgradeLocals));
        return;
      }
      // Passed the access check, but nothing here takes the connection over.
      response = IsWebSocketPath(path_) && method_ != "GET"
                     ? Response::Status(405)
                     : Response::Text(404, "Cannot " + method_ + " " + path_);
      cors::Decorate(response);
    }
    Write(std::move(response));
  }

  void Write(Response response) {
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
    body_ = response.sharedBody ? std::move(response.sharedBody)
                                : std::make_shared<const std::string>(std::move(response.body));
    bool noBody = StatusHasNoBody(status);
    if (!noBody) res_.content_length(body_->size());
    res_.keep_alive(keepAlive_);
    sendBody_ = !noBody && !head_ && !body_->empty();
    res_.body() = sendBody_ ? beast::span<const char>(body_->data(), body_->size()) : beast::span<const char>();

    stream_.expires_after(kTransferTimeout);
    serializer_.emplace(res_);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->OnWritten();
    };
    // Header and body leave in one write where there is a body.
    if (sendBody_) {
      bhttp::async_write(stream_, *serializer_, std::move(done));
    } else {
      bhttp::async_write_header(stream_, *serializer_, std::move(done));
    }
  }

  void OnWritten() {
    serializer_.reset();
    body_.reset();
    if (!keepAlive_) return Close();
    DoRead();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Server::Impl> server_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;

  // The request being answered.
  bool keepAlive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  std::string method_;
  std::string path_;
  std::string remoteAddress_;  // of the peer, looked up once per connection

  // The answer being written.
  bhttp::response<bhttp::span_body<const char>> res_;
  std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> serializer_;
  std::shared_ptr<const std::string> body_;
  bool sendBody_ = false;
};

}  // namespace

void Server::Impl::DoAccept() {
  auto& target = *contexts[nextContext];
  nextContext = (nextContext + 1) % contexts.size();
  acceptor->async_accept(target.get_executor(), [self = shared_from_this()](beast::error_code ec,
                                                                          tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      spdlog::error("Failed to accept connection, err: {}", ec.message());
      self->acceptRetry->expires_after(std::chrono::milliseconds(100));
      self->acceptRetry->async_wait([self](beast::error_code e) {
        if (!e) self->DoAccept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), self)->Start();
    self->DoAccept();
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

  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t ioThreads = s.options.ioThreads != 0 ? s.options.ioThreads : std::max<std::size_t>(2, cores);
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

  s.logColors = s.options.requestLog && request_log::ColorsWanted();
  s.pool = std::make_unique<WorkerPool>(s.options.workerThreads);
  s.acceptRetry.emplace(*s.contexts[0]);
  for (auto& c : s.contexts) s.guards.push_back(net::make_work_guard(*c));
  for (auto& c : s.contexts) {
    s.threads.emplace_back([ctx = c.get()] { ctx->run(); });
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
  s.contexts.clear();
}

}  // namespace http
