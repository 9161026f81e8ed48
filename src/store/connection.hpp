#pragma once
// One MariaDB Connector/C connection with its own cache of prepared statements.
// Not thread safe: a connection is used by one thread at a time (the pool hands it out).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
inline constexpr std::int64_t kDefaultStatementTimeoutMs = 10000;

struct ConnectionSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;  // empty: no default database
  // How long one statement may take, the wait for a connection and the connect included; unset:
  // the MARIADB_STATEMENT_TIMEOUT_MS setting (InitDatabase fills it in).
  std::optional<std::chrono::milliseconds> statementTimeout;

  std::chrono::milliseconds StatementTimeout() const {
    return statementTimeout.value_or(std::chrono::milliseconds(kDefaultStatementTimeoutMs));
  }
};

// Error texts of statements that never got an answer in time, or that were not even tried
// because too many threads already wait on the database. Both mean "unavailable", not "no".
inline constexpr const char* kStatementTimedOut = "Error 2013 (HY000): statement time limit reached";
inline constexpr const char* kTooManyWaiting = "Error 1040 (HY000): too many requests are waiting for the database";

class StatementInFlight;
struct ParamBuffers;

class Connection {
 public:
  // Connects with utf8mb4, a session sql_mode that accepts zero dates (strict mode kept)
  // and time_zone SYSTEM. Error texts never contain the password. The connect itself always
  // blocks; `nonBlocking` prepares the connection for StatementInFlight as well.
  static util::Result<std::unique_ptr<Connection>> Open(const ConnectionSettings& settings,
                                                        bool nonBlocking = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepared statement with every value bound.
  util::Result<QueryResult> Execute(const std::string& sql, const Args& args);
  // Text protocol, for constant statements without values (transactions, DDL on our own names).
  util::Status ExecuteDirect(const std::string& sql);
  bool Ping();
  std::uint64_t ThreadId() const;
  // The connection's socket, for waiting on it while a StatementInFlight runs.
  int Socket() const;
  // True when the server leaves out the EOF packets after column lists and rows (the
  // connection's negotiated CLIENT_DEPRECATE_EOF), for code that reads the protocol itself.
  bool EofPacketsDeprecated() const;

  // True once the link to the server is known to be gone; the pool then drops it.
  bool Broken() const { return broken_; }
  // Makes the pool drop the connection, e.g. when its session state is unknown.
  void MarkBroken() { broken_ = true; }
  // For an idle connection: true (and marked broken) when the server has closed it meanwhile.
  bool ClosedByServer() {
    if (!broken_ && PeerClosed()) broken_ = true;
    return broken_;
  }
  // After a statement failed: true when it may be sent again on another connection. That is so
  // when this one broke and the statement is a read (`readOnly`), or certainly never reached the
  // server (it failed before its execute was sent); a write that may have run is never sent twice.
  bool MaySendElsewhere(bool readOnly) const { return broken_ && (readOnly || failedUnsent_); }
  std::chrono::steady_clock::time_point lastUsed;

 private:
  friend class StatementInFlight;
  explicit Connection(st_mysql* mysql) : mysql_(mysql) {}
  util::Result<st_mysql_stmt*> Prepare(const std::string& sql);
  // The steps that blocking and non-blocking execution share; see Execute.
  st_mysql_stmt* Cached(const std::string& sql);
  util::Result<st_mysql_stmt*> Prepared(const std::string& sql, st_mysql_stmt* stmt, int rc);
  util::Status BindForExecute(st_mysql_stmt* stmt, const Args& args, bool readOnly, ParamBuffers& buffers);
  util::Result<QueryResult> Executed(const std::string& sql, st_mysql_stmt* stmt, int rc, bool& hasRows);
  util::Result<QueryResult> Stored(st_mysql_stmt* stmt, int rc);
  util::Result<QueryResult> Fetched(const std::string& sql, st_mysql_stmt* stmt, int rc);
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

// One statement on a connection opened with `nonBlocking`, run without blocking the thread:
// Start and Resume return what the driver waits for (kWaitRead and/or kWaitWrite on Socket()),
// or 0 when the statement has finished and Take gives its result. Same statement cache, binding,
// row decoding and failure rules as Connection::Execute. The connection and the values must
// outlive the statement, and nothing else may use the connection meanwhile.
class StatementInFlight {
 public:
  static constexpr int kWaitRead = 1;   // MYSQL_WAIT_READ
  static constexpr int kWaitWrite = 2;  // MYSQL_WAIT_WRITE

  StatementInFlight(Connection& conn, const std::string& sql, const Args& args);
  ~StatementInFlight();
  StatementInFlight(const StatementInFlight&) = delete;
  StatementInFlight& operator=(const StatementInFlight&) = delete;

  int Start();
  // `ready`: what the socket became ready for (kWaitRead, kWaitWrite).
  int Resume(int ready);
  util::Result<QueryResult> Take() { return std::move(result_); }

 private:
  enum class Phase { kPrepare, kExecute, kStore, kDone };
  int Execute();
  int AfterPrepare(int rc);
  int AfterExecute(int rc);
  int Finish(util::Result<QueryResult> result);
  static int Waits(int status);

  Connection& conn_;
  const std::string& sql_;
  const Args& args_;
  std::unique_ptr<ParamBuffers> buffers_;
  st_mysql_stmt* stmt_ = nullptr;
  Phase phase_ = Phase::kDone;  // until Start
  util::Result<QueryResult> result_;
};

// Error numbers that mean the connection is gone (server restarted, connection killed).
bool IsConnectionLost(unsigned errorNumber);

// A plain read (SELECT or SHOW without a locking clause): running it twice changes nothing.
bool IsReadOnlyStatement(std::string_view sql);

}  // namespace store
