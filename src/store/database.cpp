#include "store/database.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace store {

namespace {

std::atomic<bool> statementLog{false};
std::unique_ptr<Database> shared;

}  // namespace

void SetStatementLog(bool enabled) { statementLog = enabled; }

void Executor::LogFailure(const std::string& sql, const std::string& what, double millis) {
  if (!statementLog) return;
  // Only the SQL text with its placeholders: bound values may be tokens, keys or hashes.
  fmt::print(stdout, "{} [{:.3f}ms] {}\n", what, millis, sql);
  std::fflush(stdout);
}

util::Result<QueryResult> Executor::Run(const std::string& sql, const Args& args) {
  auto started = std::chrono::steady_clock::now();
  auto r = Exec(sql, args);
  if (!r) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // The server's message may quote a value (e.g. a duplicate key), so the log keeps the code only.
    std::string what = r.error().message;
    if (auto colon = what.find(':'); colon != std::string::npos) what.resize(colon);
    LogFailure(sql, what, ms);
  }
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
  util::Error last{"no connection"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lease = pool_.Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto r = (*lease)->Execute(sql, args);
    if (r || !(*lease)->Broken()) return r;
    last = r.error();  // the lease drops the broken connection; try once more on a fresh one
  }
  return std::unexpected(last);
}

util::Status Database::WithTransaction(const std::function<util::Status(Executor&)>& fn) {
  auto lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  Connection& conn = **lease;
  if (auto st = conn.ExecuteDirect("START TRANSACTION"); !st) return st;
  Transaction tx(conn);
  util::Status result = fn(tx);
  if (result) {
    if (auto st = conn.ExecuteDirect("COMMIT"); !st) return st;
    return {};
  }
  if (!conn.Broken()) (void)conn.ExecuteDirect("ROLLBACK");
  return result;
}

namespace {

template <class T>
util::Status MigrateTable(Executor& db) {
  const TableDef& table = Def<T>();
  auto existing = db.Run(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {table.name});
  if (!existing) return std::unexpected(existing.error());
  if (existing->rows.empty()) {
    auto r = db.Run(sql::CreateTable(table), {});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::vector<std::string> have;
  for (const auto& row : existing->rows) {
    if (const auto* name = std::get_if<std::string>(&row[0])) have.push_back(*name);
  }
  util::Status status;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (std::find(have.begin(), have.end(), table.columns[i].name) != have.end()) continue;
    auto r = db.Run(sql::AddColumn(table, i), {});
    if (!r && status) status = std::unexpected(r.error());
  }
  return status;
}

}  // namespace

util::Status Migrate(Executor& db) {
  util::Status status;
  auto step = [&](util::Status st) {
    if (!st) {
      spdlog::debug("Table migration failed, err: {}", st.error().message);
      if (status) status = st;
    }
  };
  step(MigrateTable<User>(db));
  step(MigrateTable<UserSession>(db));
  step(MigrateTable<GroupTasks>(db));
  step(MigrateTable<GroupTaskSteps>(db));
  step(MigrateTable<Scanner>(db));
  step(MigrateTable<Role>(db));
  step(MigrateTable<RolePermission>(db));
  step(MigrateTable<UserApiKey>(db));
  step(MigrateTable<EquipmentDocumentation>(db));
  step(MigrateTable<Notification>(db));
  step(MigrateTable<LogManagerServerConnection>(db));
  return status;
}

util::Status InitDatabase(const ConnectionSettings& settings, bool debug) {
  SetStatementLog(debug);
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
