#pragma once
// The HTTP/1.1 server: IO threads with one io_context each, handlers on a worker pool.
// Request pipeline: cross-origin headers, request log (when enabled), router, error answers.
// No Beast or Asio types here, so users of the server compile quickly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "util/result.hpp"

namespace http {

// Request bodies are limited per route (RouteOptions::bodyLimit): a declared Content-Length
// over the limit is answered 413 before the body is read, a chunked body as soon as it passes it.
// Request line and headers must fit in this; otherwise 431.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
// The least rate at which a client must send: a request's header must arrive whole within
// kReadTimeout of its first byte, and a body must bring each further kReadChunk bytes within it.
// A client that trickles a byte now and then is cut off.
inline constexpr std::chrono::seconds kReadTimeout{30};
// How long a kept-alive connection may wait for the first byte of its next request (or a new
// connection for its first). Clients reuse idle connections; a close while one is being reused
// costs that client a failed request, so this stays as long as it always was.
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::size_t kReadChunk = 64 * 1024;
inline constexpr const char* kReadTimeoutEnv = "HTTP_READ_TIMEOUT_MS";
// Longest time without a byte moved while writing an answer. A limit on progress, not on the
// whole transfer, so big files reach slow clients.
inline constexpr std::chrono::seconds kTransferTimeout{600};
// Environment variable (milliseconds) that replaces kTransferTimeout, e.g. for tests.
inline constexpr const char* kTransferTimeoutEnv = "HTTP_TRANSFER_TIMEOUT_MS";
// All request bodies being read or handled together; a body that would pass it is answered 503
// before it is read.
inline constexpr std::size_t kBodiesMaxBytes = 512u * 1024 * 1024;
inline constexpr const char* kBodiesMaxEnv = "HTTP_BODIES_MAX_MB";  // in MiB
// Open connections (WebSocket tabs included) of one client address; more are answered 503 and
// closed. Thousands of tabs may share one office's address behind NAT.
inline constexpr std::size_t kMaxConnectionsPerAddress = 2000;
inline constexpr const char* kMaxConnectionsPerAddressEnv = "HTTP_MAX_CONNECTIONS_PER_ADDRESS";
// Open connections in all; more are closed at once. By default 90% of the descriptor limit
// (RLIMIT_NOFILE), which leaves room for files, pipes and database connections.
inline constexpr const char* kMaxConnectionsEnv = "HTTP_MAX_CONNECTIONS";

struct ServerOptions {
  // Host + ":" + Port as configured; an empty host listens on all IPv4 addresses and
  // port "0" on a free port (see Server::Port).
  std::string address;
  bool requestLog = false;        // the debug request log on standard output
  std::size_t ioThreads = 0;      // 0: max(2, four fifths of the cores, rounded down)
  std::size_t workerThreads = 0;  // 0: WorkerPool's default (a few per core)
  // 0: kTransferTimeout, or kTransferTimeoutEnv when it holds a positive number.
  std::chrono::milliseconds transferTimeout{0};
  // Each 0 takes its environment variable when that holds a positive number, else the default.
  std::chrono::milliseconds readTimeout{0};  // kReadTimeoutEnv, kReadTimeout
  std::size_t bodiesMaxBytes = 0;            // kBodiesMaxEnv (MiB), kBodiesMaxBytes
  std::size_t maxConnectionsPerAddress = 0;  // kMaxConnectionsPerAddressEnv, kMaxConnectionsPerAddress
  std::size_t maxConnections = 0;            // kMaxConnectionsEnv, 90% of RLIMIT_NOFILE
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Register routes before Listen; the router is read without locks while serving.
  Router& Routes();

  // Binds, starts the threads and prints the start-up banner; returns at once.
  util::Status Listen();
  // The bound port (useful with port "0"); 0 before Listen.
  std::uint16_t Port() const;
  // Blocks while the server runs (until Stop from another thread).
  void Wait();
  // For an orderly stop: closes the listener, so the port refuses new connections, and answers
  // WebSocket upgrades on connections already open with 503; those connections are served on
  // until Stop. Returns once the listener is closed; not to be called from a handler. Idempotent.
  void StopAccepting();
  // Stops accepting, ends the IO threads and the worker pool. Idempotent.
  void Stop();

  struct Impl;  // opaque; defined in server.cpp

 private:
  friend struct ServerAccess;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
