#include "store/database.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "store/waiters.hpp"

namespace store {

namespace {

std::atomic<bool> statementLog{false};
std::unique_ptr<Database> shared;

}  // namespace

void SetStatementLog(bool enabled) { statementLog = enabled; }

void LogStatementFailure(const std::string& sql, std::string_view what, std::chrono::steady_clock::time_point started) {
  if (!statementLog) return;
  // The server's message may quote a value (e.g. a duplicate key), so the log keeps the code only,
  // and only the SQL text with its placeholders: bound values may be tokens, keys or hashes.
  what = what.substr(0, what.find(':'));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  fmt::print(stdout, "{} [{:.3f}ms] {}\n", what, ms, sql);
  std::fflush(stdout);
}

util::Result<QueryResult> Executor::Run(const std::string& sql, const Args& args) {
  auto started = std::chrono::steady_clock::now();
  auto r = Exec(sql, args);
  if (!r) LogStatementFailure(sql, r.error().message, started);
  return r;
}

util::Result<QueryResult> Transaction::Exec(const std::string& sql, const Args& args) {
  return conn_.Execute(sql, args);
}

util::Result<std::unique_ptr<Database>> Database::Open(const ConnectionSettings& settings) {
  std::unique_ptr<Database> db(new Database(settings));
  auto version = db->Exec("SELECT VERSION()", {});
  if (!version) return std::unexpected(version.error());
  if (!version->rows.empty()) {
    if (const auto* text = std::get_if<std::string>(&version->rows[0][0])) db->version_ = *text;
  }
  return db;
}

util::Result<QueryResult> Database::Exec(const std::string& sql, const Args& args) {
  WaiterSlot slot;
  if (!slot) return util::Fail(kTooManyWaiting);
  const bool readOnly = IsReadOnlyStatement(sql);
  // One time limit for the whole statement: the wait for a connection, the driver's read and
  // write limits, and the retry share it.
  const auto deadline = std::chrono::steady_clock::now() + settings_.StatementTimeout();
  util::Error last{"no connection"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lease = pool_.Acquire(deadline);
    if (!lease) return std::unexpected(lease.error());
    auto r = (*lease)->Execute(sql, args);
    if (r || !(*lease)->Broken()) return r;
    // The lease drops the broken connection; idle ones the server closed as well go now.
    pool_.DropClosedIdle();
    // A statement that used up its time is not tried again (the server did not answer).
    if (std::chrono::steady_clock::now() >= deadline) return util::Fail(kStatementTimedOut);
    if (!(*lease)->MaySendElsewhere(readOnly)) return r;
    last = r.error();
  }
  return std::unexpected(last);
}

namespace {

// Ends a transaction on every way out of WithTransaction, exceptions included: a connection never
// goes back to the pool with a transaction open. When the rollback cannot be confirmed, the
// connection is dropped instead.
class TransactionGuard {
 public:
  explicit TransactionGuard(Connection& conn) : conn_(conn) {}
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() {
    if (done_ || conn_.Broken()) return;
    if (!conn_.ExecuteDirect("ROLLBACK")) conn_.MarkBroken();
  }
  util::Status Commit() {
    auto st = conn_.ExecuteDirect("COMMIT");
    if (st) done_ = true;
    return st;
  }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace

util::Status Database::WithTransaction(const std::function<util::Status(Executor&)>& fn) {
  // Beginning changes nothing on the server, so a connection found dead there is replaced once.
  WaiterSlot slot;
  if (!slot) return util::Fail(kTooManyWaiting);
  const auto deadline = std::chrono::steady_clock::now() + settings_.StatementTimeout();
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_.Acquire(deadline);
    if (!lease) return std::unexpected(lease.error());
    Connection& conn = **lease;
    if (auto st = conn.ExecuteDirect("START TRANSACTION"); !st) {
      if (conn.Broken() && attempt == 0) continue;
      return st;
    }
    TransactionGuard guard(conn);  // destroyed before the lease, so the rollback precedes the release
    Transaction tx(conn);
    util::Status result = fn(tx);
    if (!result) return result;
    return guard.Commit();
  }
}

namespace {

template <class T>
util::Status MigrateTable(Executor& db, const char* exactCollation) {
  const TableDef& table = Def<T>();
  auto existing = db.Run(
      "SELECT COLUMN_NAME, COLLATION_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {table.name});
  if (!existing) return std::unexpected(existing.error());
  if (existing->rows.empty()) {
    auto r = db.Run(sql::CreateTable(table, exactCollation), {});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  struct Existing {
    std::string name, collation, type;  // collation "" for none
  };
  std::vector<Existing> have;
  for (const auto& row : existing->rows) {
    auto text = [&](std::size_t i) {
      const auto* t = std::get_if<std::string>(&row[i]);
      return t ? *t : std::string();
    };
    have.push_back({text(0), text(1), text(2)});
  }
  util::Status status;
  auto note = [&](const util::Result<QueryResult>& r) {
    if (!r && status) status = std::unexpected(r.error());
  };
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const ColumnDef& c = table.columns[i];
    auto found = std::find_if(have.begin(), have.end(), [&](const Existing& h) { return h.name == c.name; });
    if (found == have.end()) {
      note(db.Run(sql::AddColumn(table, i, exactCollation), {}));
    } else if (sql::IsExact(c.type) && found->collation != exactCollation) {
      // Tables made by earlier versions compare ids with the server's default collation, which
      // ignores letter case and trailing spaces. Only the collation changes: a column of another
      // type is left alone, since giving it ours could cut its values.
      if (found->type != sql::InformationSchemaType(c.type)) {
        spdlog::error("Failed to make column {}.{} compare exactly, err: its type is {}, not {}", table.name, c.name,
                      found->type, sql::InformationSchemaType(c.type));
        continue;
      }
      note(db.Run(sql::ModifyColumn(table, i, exactCollation), {}));
    }
  }
  return status;
}

// Creates the table's secondary indexes that it lacks, by name; an index of that name that
// exists is left as it is.
template <class T>
util::Status EnsureIndexes(Executor& db) {
  const TableDef& table = Def<T>();
  util::Status status;
  for (const IndexDef& index : Table<T>::kIndexes) {
    auto existing = db.Run(
        "SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
        "AND INDEX_NAME = ? LIMIT 1",
        {table.name, std::string(index.name)});
    if (!existing) return std::unexpected(existing.error());
    if (!existing->rows.empty()) continue;
    auto r = db.Run(std::string("CREATE INDEX `") + index.name + "` ON `" + table.name + "` (" + index.keyParts + ")",
                    {});
    if (!r && status) status = std::unexpected(r.error());
  }
  return status;
}

// API keys of earlier versions were stored in the clear (36 characters); now the column holds
// their lower-case hex SHA-256 (64 characters), which the server's SHA2() gives as well. Only
// rows of the plain length change, so running this on every start is harmless, and a key that
// worked before still works.
util::Status HashPlainApiKeyTokens(Executor& db) {
  auto r = db.Run("UPDATE `user_api_keys` SET `token` = SHA2(`token`, 256) WHERE CHAR_LENGTH(`token`) = 36", {});
  if (!r) return std::unexpected(r.error());
  return {};
}

// An index on the leading part of a text column (longtext needs a prefix), unless the table has
// one whose first column it is already: idempotent, for new and existing tables alike.
util::Status EnsureIndex(Executor& db, const std::string& table, const std::string& column, const char* create) {
  auto found = db.Run(
      "SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
      "AND COLUMN_NAME = ? AND SEQ_IN_INDEX = 1",
      {table, column});
  if (!found) return std::unexpected(found.error());
  if (!found->rows.empty()) return {};
  auto created = db.Run(create, {});
  if (!created) return std::unexpected(created.error());
  return {};
}

// The lease of the process that runs a group task's chain (grouptasks/lease): its owner and
// until when it holds, in the database's UTC clock. Not part of the record, so no answer shows it;
// NULL for a chain nobody runs. The index serves the sweep for leases that ran out.
util::Status EnsureGroupTaskLease(Executor& db) {
  struct Column {
    const char* name;
    const char* add;
  };
  static constexpr Column kColumns[] = {
      {"lease_owner", "ALTER TABLE `group_tasks` ADD COLUMN `lease_owner` varchar(64) NULL"},
      {"lease_expires_at", "ALTER TABLE `group_tasks` ADD COLUMN `lease_expires_at` datetime(6) NULL"},
  };
  for (const Column& c : kColumns) {
    auto found = db.Run(
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
        "AND COLUMN_NAME = ?",
        {std::string("group_tasks"), std::string(c.name)});
    if (!found) return std::unexpected(found.error());
    if (!found->rows.empty()) continue;
    if (auto added = db.Run(c.add, {}); !added) return std::unexpected(added.error());
  }
  return EnsureIndex(db, "group_tasks", "lease_expires_at",
                     "CREATE INDEX `idx_group_tasks_lease_expires` ON `group_tasks` (`lease_expires_at`)");
}

}  // namespace

util::Status Migrate(Executor& db) {
  auto version = db.Run("SELECT VERSION()", {});
  if (!version) return std::unexpected(version.error());
  std::string versionText;
  if (!version->rows.empty()) {
    if (const auto* text = std::get_if<std::string>(&version->rows[0][0])) versionText = *text;
  }
  const char* exactCollation = sql::ExactCollation(versionText);
  util::Status status;
  auto step = [&](util::Status st) {
    if (!st) {
      spdlog::debug("Table migration failed, err: {}", st.error().message);
      if (status) status = st;
    }
  };
  step(MigrateTable<User>(db, exactCollation));
  step(MigrateTable<UserSession>(db, exactCollation));
  // Every profile read and every sign-out of a user's sessions looks them up by user.
  step(EnsureIndex(db, "user_sessions", "user_id",
                   "CREATE INDEX `idx_user_sessions_user_id` ON `user_sessions` (`user_id`(191))"));
  step(MigrateTable<GroupTasks>(db, exactCollation));
  step(EnsureIndexes<GroupTasks>(db));
  step(EnsureGroupTaskLease(db));
  step(MigrateTable<GroupTaskSteps>(db, exactCollation));
  step(MigrateTable<GroupTaskStepAttempts>(db, exactCollation));
  step(MigrateTable<Scanner>(db, exactCollation));
  step(MigrateTable<Role>(db, exactCollation));
  step(MigrateTable<RolePermission>(db, exactCollation));
  step(MigrateTable<UserApiKey>(db, exactCollation));
  step(HashPlainApiKeyTokens(db));
  step(MigrateTable<EquipmentDocumentation>(db, exactCollation));
  step(MigrateTable<Notification>(db, exactCollation));
  step(MigrateTable<LogManagerServerConnection>(db, exactCollation));
  step(MigrateTable<GroupTaskSchedules>(db, exactCollation));
  return status;
}

util::Status InitDatabase(const ConnectionSettings& given, bool debug) {
  SetStatementLog(debug);
  ConnectionSettings settings = given;
  if (!settings.statementTimeout) {
    settings.statementTimeout = std::chrono::milliseconds(config::Cfg().MariaDB.StatementTimeoutMs);
  }
  auto db = Database::Open(settings);
  if (!db) return std::unexpected(db.error());
  spdlog::debug("Database server version {}", (*db)->ServerVersion());
  shared = std::move(*db);
  // Start-up goes on whatever the migration does; failures show in the statement log.
  (void)Migrate(*shared);
  return {};
}

Database& DB() { return *shared; }

}  // namespace store
