#pragma once
// A bounded pool of connections, grown on demand. Broken connections are dropped and
// replaced by fresh ones, so a database restart heals without restarting the server.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "store/connection.hpp"

namespace store {

// At least as many as the HTTP worker threads on the machines we run on (http::WorkerPool), so a
// handler rarely waits for a connection while the database has capacity to spare.
inline constexpr std::size_t kMaxConnections = 64;

class Pool {
 public:
  explicit Pool(ConnectionSettings settings, std::size_t maxSize = kMaxConnections);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; goes back to the pool when the lease ends unless it broke.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Waits for a free connection until `deadline` (then kStatementTimedOut); opening one counts too.
  util::Result<Lease> Acquire(std::chrono::steady_clock::time_point deadline);
  // Drops the idle connections that the server has closed. Called when a statement found its
  // connection gone: after a restart or a mass KILL the other idle ones are gone as well, and the
  // statement's one retry must not land on one of them.
  void DropClosedIdle();

 private:
  void Release(std::unique_ptr<Connection> conn);

  const ConnectionSettings settings_;
  const std::size_t maxSize_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  std::size_t open_ = 0;                           // guarded by mu_: idle plus on loan
};

}  // namespace store
