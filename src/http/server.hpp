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

// Largest accepted request body; a larger declared or chunked body is answered 413.
inline constexpr std::size_t kBodyLimit = 104857600;
// Request line and headers must fit in this; otherwise 431.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
// Time for a request's header to arrive; also the idle time of a kept-alive connection.
inline constexpr std::chrono::seconds kHeaderTimeout{60};
// Longest time without a byte moved while reading a body or writing an answer. A limit on
// progress, not on the whole transfer, so big files reach slow clients.
inline constexpr std::chrono::seconds kTransferTimeout{600};
// Environment variable (milliseconds) that replaces kTransferTimeout, e.g. for tests.
inline constexpr const char* kTransferTimeoutEnv = "HTTP_TRANSFER_TIMEOUT_MS";

struct ServerOptions {
  // Host + ":" + Port as configured; an empty host listens on all IPv4 addresses and
  // port "0" on a free port (see Server::Port).
  std::string address;
  bool requestLog = false;        // the debug request log on standard output
  std::size_t ioThreads = 0;      // 0: max(2, half the cores, rounded up)
  std::size_t workerThreads = 0;  // 0: WorkerPool's default (a few per core)
  // 0: kTransferTimeout, or kTransferTimeoutEnv when it holds a positive number.
  std::chrono::milliseconds transferTimeout{0};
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
