#include "store/connection.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <poll.h>

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>

namespace store {

namespace {

// Preparing a statement costs a round trip; a connection keeps the recent ones.
constexpr std::size_t kStatementCacheSize = 64;

// Drops NO_ZERO_DATE and NO_ZERO_IN_DATE from whatever the server default is, keeping strict mode,
// so zero dates can be written even on servers configured like MySQL 8.
constexpr const char* kSessionSetup =
    "SET SESSION time_zone = 'SYSTEM', SESSION sql_mode = TRIM(BOTH ',' FROM "
    "REPLACE(REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), ',NO_ZERO_IN_DATE,', ','), "
    "',NO_ZERO_DATE,', ','))";

MYSQL_TIME ToMysqlTime(util::Time t) {
  MYSQL_TIME mt;
  std::memset(&mt, 0, sizeof mt);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  if (util::IsZero(t)) return mt;  // all zero: the zero date
  util::LocalParts p = util::ToLocal(t);
  mt.year = static_cast<unsigned>(p.year);
  mt.month = static_cast<unsigned>(p.month);
  mt.day = static_cast<unsigned>(p.day);
  mt.hour = static_cast<unsigned>(p.hour);
  mt.minute = static_cast<unsigned>(p.minute);
  mt.second = static_cast<unsigned>(p.second);
  mt.second_part = static_cast<unsigned long>(p.millisecond) * 1000;
  return mt;
}

util::Time FromMysqlTime(const MYSQL_TIME& mt) {
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return util::kZeroTime;
  return util::FromLocal({static_cast<int>(mt.year), static_cast<int>(mt.month), static_cast<int>(mt.day),
                          static_cast<int>(mt.hour), static_cast<int>(mt.minute), static_cast<int>(mt.second),
                          static_cast<int>(mt.second_part / 1000)});
}

bool IsTimeField(enum_field_types type) {
  return type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP || type == MYSQL_TYPE_DATE ||
         type == MYSQL_TYPE_DATETIME2 || type == MYSQL_TYPE_TIMESTAMP2 || type == MYSQL_TYPE_NEWDATE;
}

std::string Scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

}  // namespace

bool IsConnectionLost(unsigned errorNumber) {
  return errorNumber == CR_SERVER_GONE_ERROR || errorNumber == CR_SERVER_LOST ||
         errorNumber == 2055 /* CR_SERVER_LOST_EXTENDED */ ||
         errorNumber == 1927 /* ER_CONNECTION_KILLED */ ||
         errorNumber == 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */ ||
         errorNumber == 1053 /* ER_SERVER_SHUTDOWN */;
}

util::Result<std::unique_ptr<Connection>> Connection::Open(const ConnectionSettings& s, bool nonBlocking) {
  unsigned port = 0;
  if (!s.port.empty()) {
    auto [ptr, ec] = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
    if (ec != std::errc() || ptr != s.port.data() + s.port.size() || port > 65535) {
      return util::Fail(fmt::format("invalid database port \"{}\"", s.port));
    }
  }
  // mysql_init would initialise the library lazily, which is not safe from several threads at once.
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return util::Fail("mysql_init failed: out of memory");
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The driver counts in whole seconds: the statement time limit, rounded up. The read and write
  // limits also bound the handshake of a server that accepts but never answers. (Statements run
  // without blocking keep their own timer; these bound the blocking ones.)
  const auto limitMs = s.StatementTimeout().count();
  const unsigned seconds = static_cast<unsigned>(std::max<std::int64_t>(1, (limitMs + 999) / 1000));
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  my_bool noReconnect = 0;  // the pool replaces broken connections; silent reconnects lose session settings
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &noReconnect);
  // The address is host and port; "localhost" would otherwise mean the default Unix socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // Blocking calls keep working on such a connection; the *_start/_cont calls become possible.
  if (nonBlocking) mysql_options(mysql, MYSQL_OPT_NONBLOCK, 0);
  if (mysql_real_connect(mysql, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                         s.database.empty() ? nullptr : s.database.c_str(), port, nullptr,
                         0) == nullptr) {
    std::string text = Scrub(mysql_error(mysql), s.password);
    mysql_close(mysql);
    return util::Fail(std::move(text));
  }
  std::unique_ptr<Connection> conn(new Connection(mysql));
  if (auto st = conn->ExecuteDirect(kSessionSetup); !st) return std::unexpected(st.error());
  conn->lastUsed = std::chrono::steady_clock::now();
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(mysql_);
}

void Connection::NoteErrno(unsigned code) {
  if (IsConnectionLost(code)) broken_ = true;
}

util::Error Connection::ErrorFromConnection() {
  unsigned code = mysql_errno(mysql_);
  NoteErrno(code);
  return util::Error{fmt::format("Error {} ({}): {}", code, mysql_sqlstate(mysql_), mysql_error(mysql_))};
}

util::Error Connection::ErrorFromStatement(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  NoteErrno(code);
  return util::Error{
      fmt::format("Error {} ({}): {}", code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt))};
}

util::Status Connection::ExecuteDirect(const std::string& sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return std::unexpected(ErrorFromConnection());
  // Drain a result set, if the statement produced one.
  if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
  return {};
}

bool IsReadOnlyStatement(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '(')) sql.remove_prefix(1);
  auto startsWith = [&](std::string_view word) {
    if (sql.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(sql[i])) != word[i]) return false;
    }
    return sql.size() == word.size() || !std::isalnum(static_cast<unsigned char>(sql[word.size()]));
  };
  if (!startsWith("SELECT") && !startsWith("SHOW")) return false;
  // Locking reads take part in a transaction's writes.
  return sql.find(" FOR UPDATE") == std::string_view::npos && sql.find(" LOCK IN SHARE MODE") == std::string_view::npos;
}

bool Connection::PeerClosed() {
  // Between statements the server sends nothing unless it is ending the connection (KILL, shutdown,
  // idle time-out): anything readable, or a hang-up, means the link is gone.
  pollfd p{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
  if (p.fd < 0) return true;
  int n = ::poll(&p, 1, 0);
  return n != 0;
}

bool Connection::Ping() {
  if (mysql_ping(mysql_) != 0) {
    broken_ = true;
    return false;
  }
  return true;
}

std::uint64_t Connection::ThreadId() const { return mysql_thread_id(mysql_); }

int Connection::Socket() const { return static_cast<int>(mysql_get_socket(mysql_)); }

bool Connection::EofPacketsDeprecated() const {
  constexpr unsigned long kDeprecateEof = 1UL << 24;  // CLIENT_DEPRECATE_EOF
  return (mysql_->server_capabilities & mysql_->client_flag & kDeprecateEof) != 0;
}

void Connection::DropStatement(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) return;
  mysql_stmt_close(it->second);
  statements_.erase(it);
  std::erase(statementOrder_, sql);
}

MYSQL_STMT* Connection::Cached(const std::string& sql) {
  auto it = statements_.find(sql);
  return it == statements_.end() ? nullptr : it->second;
}

util::Result<MYSQL_STMT*> Connection::Prepared(const std::string& sql, MYSQL_STMT* stmt, int rc) {
  if (rc != 0) {
    util::Error err = ErrorFromStatement(stmt);
    mysql_stmt_close(stmt);
    return std::unexpected(err);
  }
  my_bool updateMaxLength = 1;  // lets us size result buffers exactly after store_result
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  if (statements_.size() >= kStatementCacheSize) DropStatement(statementOrder_.front());
  statements_.emplace(sql, stmt);
  statementOrder_.push_back(sql);
  return stmt;
}

util::Result<MYSQL_STMT*> Connection::Prepare(const std::string& sql) {
  if (MYSQL_STMT* cached = Cached(sql)) return cached;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return std::unexpected(ErrorFromConnection());
  return Prepared(sql, stmt, mysql_stmt_prepare(stmt, sql.data(), sql.size()));
}

// Parameter buffers; they must stay alive until the execute has completed.
struct ParamBuffers {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<unsigned long> lengths;
};

util::Status Connection::BindForExecute(MYSQL_STMT* stmt, const Args& args, bool readOnly, ParamBuffers& p) {
  if (mysql_stmt_param_count(stmt) != args.size()) {
    return util::Fail(fmt::format("statement expects {} values, got {}", mysql_stmt_param_count(stmt),
                                  args.size()));
  }
  p.binds.resize(args.size());
  p.times.resize(args.size());
  p.ints.resize(args.size());
  p.doubles.resize(args.size());
  p.lengths.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = p.binds[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<V, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            p.lengths[i] = v.size();
            b.buffer_length = v.size();
            b.length = &p.lengths[i];
          } else if constexpr (std::is_same_v<V, bool>) {
            p.ints[i] = v ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &p.ints[i];
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            p.ints[i] = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &p.ints[i];
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            p.ints[i] = static_cast<long long>(v);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &p.ints[i];
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<V, double>) {
            p.doubles[i] = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &p.doubles[i];
          } else {
            p.times[i] = ToMysqlTime(v);
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &p.times[i];
          }
        },
        args[i]);
  }
  if (!p.binds.empty() && mysql_stmt_bind_param(stmt, p.binds.data()) != 0) {
    return std::unexpected(ErrorFromStatement(stmt));
  }
  // A read is sent again on a fresh connection whenever its connection turns out broken, so only
  // a write needs to know beforehand that the server has closed this one.
  if (!readOnly && PeerClosed()) {
    broken_ = true;
    return util::Fail(fmt::format("Error {} (HY000): the server closed the connection", CR_SERVER_GONE_ERROR));
  }
  // From here on the server may have run the statement, whatever the outcome looks like.
  failedUnsent_ = false;
  return {};
}

util::Result<QueryResult> Connection::Executed(const std::string& sql, MYSQL_STMT* stmt, int rc, bool& hasRows) {
  hasRows = false;
  if (rc != 0) {
    util::Error err = ErrorFromStatement(stmt);
    // A statement whose table changed shape (migration) is prepared afresh next time.
    DropStatement(sql);
    return std::unexpected(err);
  }
  QueryResult result;
  if (mysql_stmt_field_count(stmt) == 0) {
    result.affectedRows = mysql_stmt_affected_rows(stmt);
    return result;
  }
  hasRows = true;
  return result;
}

util::Result<QueryResult> Connection::Stored(MYSQL_STMT* stmt, int rc) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  struct MetaGuard {
    MYSQL_RES* meta;
    MYSQL_STMT* stmt;
    ~MetaGuard() {
      mysql_stmt_free_result(stmt);
      if (meta != nullptr) mysql_free_result(meta);
    }
  } guard{meta, stmt};
  if (rc != 0) return std::unexpected(ErrorFromStatement(stmt));
  if (meta == nullptr) return std::unexpected(ErrorFromStatement(stmt));

  // The rows are in memory now: binding and fetching make no round trip.
  QueryResult result;
  unsigned count = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> out(count);
  std::vector<std::vector<char>> buffers(count);
  std::vector<MYSQL_TIME> outTimes(count);
  std::vector<unsigned long> outLengths(count);
  std::vector<my_bool> nulls(count);
  std::vector<bool> isTime(count);
  for (unsigned i = 0; i < count; ++i) {
    result.columns.emplace_back(fields[i].name, fields[i].name_length);
    MYSQL_BIND& b = out[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &nulls[i];
    b.length = &outLengths[i];
    isTime[i] = IsTimeField(fields[i].type);
    if (isTime[i]) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &outTimes[i];
      b.buffer_length = sizeof(MYSQL_TIME);
    } else {
      // Numbers are read as their text; max_length is known thanks to STMT_ATTR_UPDATE_MAX_LENGTH.
      buffers[i].resize(fields[i].max_length + 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers[i].data();
      b.buffer_length = buffers[i].size();
    }
  }
  if (mysql_stmt_bind_result(stmt, out.data()) != 0) return std::unexpected(ErrorFromStatement(stmt));
  while (true) {
    int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) return std::unexpected(ErrorFromStatement(stmt));
    std::vector<Cell> row(count);
    for (unsigned i = 0; i < count; ++i) {
      if (nulls[i]) continue;
      if (isTime[i]) {
        row[i] = FromMysqlTime(outTimes[i]);
      } else if (fetched == MYSQL_DATA_TRUNCATED && outLengths[i] > buffers[i].size()) {
        // Should not happen with max_length, but never hand out a cut value.
        std::string whole(outLengths[i], '\0');
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof one);
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = whole.data();
        one.buffer_length = whole.size();
        if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) return std::unexpected(ErrorFromStatement(stmt));
        row[i] = std::move(whole);
      } else {
        row[i] = std::string(buffers[i].data(), outLengths[i]);
      }
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

util::Result<QueryResult> Connection::Execute(const std::string& sql, const Args& args) {
  lastUsed = std::chrono::steady_clock::now();
  // Until the execute is sent, a failure leaves the server untouched; preparing runs nothing.
  failedUnsent_ = true;
  auto prepared = Prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  MYSQL_STMT* stmt = *prepared;
  ParamBuffers buffers;
  if (auto bound = BindForExecute(stmt, args, IsReadOnlyStatement(sql), buffers); !bound) return std::unexpected(bound.error());
  bool hasRows = false;
  auto executed = Executed(sql, stmt, mysql_stmt_execute(stmt), hasRows);
  if (!executed || !hasRows) return executed;
  return Fetched(sql, stmt, mysql_stmt_store_result(stmt));
}

util::Result<QueryResult> Connection::Fetched(const std::string& sql, MYSQL_STMT* stmt, int rc) {
  auto stored = Stored(stmt, rc);
  // Rows that no longer fit the statement's cached columns (its table changed shape): prepared
  // afresh next time, as after a failed execute.
  if (!stored && !broken_) DropStatement(sql);
  return stored;
}

StatementInFlight::StatementInFlight(Connection& conn, const std::string& sql, const Args& args)
    : conn_(conn), sql_(sql), args_(args), result_(util::Fail("statement not finished")) {}

StatementInFlight::~StatementInFlight() {
  // Left half way (its waiter went away): what the server still sends would be read as the
  // answer to the next statement, so the connection is not used again.
  if (phase_ != Phase::kDone) conn_.MarkBroken();
}

int StatementInFlight::Waits(int status) {
  // The driver may add MYSQL_WAIT_TIMEOUT (the read and write limits are set): the caller's own
  // timer keeps the time, so only the socket counts.
  return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
}

int StatementInFlight::Finish(util::Result<QueryResult> result) {
  result_ = std::move(result);
  phase_ = Phase::kDone;
  return 0;
}

int StatementInFlight::Start() {
  conn_.lastUsed = std::chrono::steady_clock::now();
  conn_.failedUnsent_ = true;
  if ((stmt_ = conn_.Cached(sql_)) != nullptr) return Execute();
  stmt_ = mysql_stmt_init(conn_.mysql_);
  if (stmt_ == nullptr) return Finish(std::unexpected(conn_.ErrorFromConnection()));
  phase_ = Phase::kPrepare;
  int rc = 0;
  if (int wait = Waits(mysql_stmt_prepare_start(&rc, stmt_, sql_.data(), sql_.size()))) return wait;
  return AfterPrepare(rc);
}

int StatementInFlight::AfterPrepare(int rc) {
  auto prepared = conn_.Prepared(sql_, stmt_, rc);  // closes the statement when it failed
  stmt_ = nullptr;
  if (!prepared) return Finish(std::unexpected(prepared.error()));
  stmt_ = *prepared;
  return Execute();
}

int StatementInFlight::Execute() {
  buffers_ = std::make_unique<ParamBuffers>();
  if (auto bound = conn_.BindForExecute(stmt_, args_, IsReadOnlyStatement(sql_), *buffers_); !bound) return Finish(std::unexpected(bound.error()));
  phase_ = Phase::kExecute;
  int rc = 0;
  if (int wait = Waits(mysql_stmt_execute_start(&rc, stmt_))) return wait;
  return AfterExecute(rc);
}

int StatementInFlight::AfterExecute(int rc) {
  bool hasRows = false;
  auto executed = conn_.Executed(sql_, stmt_, rc, hasRows);
  if (!executed || !hasRows) return Finish(std::move(executed));
  phase_ = Phase::kStore;
  int stored = 0;
  if (int wait = Waits(mysql_stmt_store_result_start(&stored, stmt_))) return wait;
  return Finish(conn_.Fetched(sql_, stmt_, stored));
}

int StatementInFlight::Resume(int ready) {
  int rc = 0;
  switch (phase_) {
    case Phase::kPrepare:
      if (int wait = Waits(mysql_stmt_prepare_cont(&rc, stmt_, ready))) return wait;
      return AfterPrepare(rc);
    case Phase::kExecute:
      if (int wait = Waits(mysql_stmt_execute_cont(&rc, stmt_, ready))) return wait;
      return AfterExecute(rc);
    case Phase::kStore:
      if (int wait = Waits(mysql_stmt_store_result_cont(&rc, stmt_, ready))) return wait;
      return Finish(conn_.Fetched(sql_, stmt_, rc));
    case Phase::kDone:
      break;
  }
  return 0;
}

}  // namespace store
