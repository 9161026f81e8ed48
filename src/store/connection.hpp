#pragma once
// One MariaDB Connector/C connection with its own cache of prepared statements.
// Not thread safe: a connection is used by one thread at a time (the pool hands it out).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/value.hpp"
#include "util/result.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace store {

// Settings are passed one by one to the driver, never through a connection string,
// so no character of a password can change what is opened.
struct ConnectionSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;  // empty: no default database
};

class Connection {
 public:
  // Connects with utf8mb4, a session sql_mode that accepts zero dates (strict mode kept)
  // and time_zone SYSTEM. Error texts never contain the password.
  static util::Result<std::unique_ptr<Connection>> Open(const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepared statement with every value bound.
  util::Result<QueryResult> Execute(const std::string& sql, const Args& args);
  // Text protocol, for constant statements without values (transactions, DDL on our own names).
  util::Status ExecuteDirect(const std::string& sql);
  bool Ping();
  std::uint64_t ThreadId() const;

  // True once the link to the server is known to be gone; the pool then drops it.
  bool Broken() const { return broken_; }
  // Makes the pool drop the connection, e.g. when its session state is unknown.
  void MarkBroken() { broken_ = true; }
  // True when the last Execute failed before the statement was sent for execution, so the server
  // certainly did not run it and it may be sent again elsewhere.
  bool FailedUnsent() const { return failedUnsent_; }
  std::chrono::steady_clock::time_point lastUsed;

 private:
  explicit Connection(st_mysql* mysql) : mysql_(mysql) {}
  util::Result<st_mysql_stmt*> Prepare(const std::string& sql);
  util::Error ErrorFromConnection();
  util::Error ErrorFromStatement(st_mysql_stmt* stmt);
  void DropStatement(const std::string& sql);
  void NoteErrno(unsigned code);
  bool PeerClosed();

  st_mysql* mysql_;
  bool broken_ = false;
  bool failedUnsent_ = false;
  std::unordered_map<std::string, st_mysql_stmt*> statements_;
  std::deque<std::string> statementOrder_;  // oldest first, for eviction
};

// Error numbers that mean the connection is gone (server restarted, connection killed).
bool IsConnectionLost(unsigned errorNumber);

// A plain read (SELECT or SHOW without a locking clause): running it twice changes nothing.
bool IsReadOnlyStatement(std::string_view sql);

}  // namespace store
