#pragma once
// Database operations on records. `DB()` is the shared handle, usable from many threads
// at once. Where clauses, orders, column lists and expressions are constant SQL text from
// our own code with "?" placeholders; every value is bound.
//
//   auto user = store::DB().First<store::User>("username = ?", {name});
//   store::DB().Update<store::UserApiKey>("id = ?", {id},
//       {{"usage_count", store::Expr{"usage_count + 1"}}, {"last_used", util::Now()}});
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/mapping.hpp"
#include "store/pool.hpp"
#include "store/records.hpp"
#include "store/sql.hpp"
#include "store/value.hpp"
#include "util/page_math.hpp"
#include "util/result.hpp"

namespace store {

// Error text of a single-row lookup that matched nothing.
inline constexpr const char* kRecordNotFound = "record not found";
inline bool IsNotFound(const util::Error& e) { return e.message == kRecordNotFound; }

// A constant SQL expression (e.g. "usage_count + 1"); never built from input.
struct Expr {
  std::string sql;
};

struct Assignment {
  std::string column;
  std::variant<Value, Expr> value;
};

struct Query {
  std::string where;                 // empty: all rows
  Args args;
  std::vector<std::string> columns;  // empty: all columns
  std::string orderBy;               // e.g. "created_at DESC"
  std::int64_t limit = -1;           // negative: no limit
  std::int64_t offset = 0;
};

// Failed statements (including lookups that find nothing) are printed on standard output
// with their SQL text and duration, never with bound values.
void SetStatementLog(bool enabled);

// Prints a failed statement when the statement log is on: the error's code (`what` up to its
// first ':', never the quoted values), the time since `started` and the SQL text only.
void LogStatementFailure(const std::string& sql, std::string_view what, std::chrono::steady_clock::time_point started);

namespace detail {

// The statement of a Find: its SQL, with limit and offset appended to `args` where q has them.
template <class T>
std::string FindSql(const Query& q, Args& args) {
  bool hasLimit = q.limit >= 0 || q.offset > 0;
  if (hasLimit) {
    // MariaDB has no "offset without limit"; the largest count stands in for "all".
    args.emplace_back(q.limit >= 0 ? static_cast<std::uint64_t>(q.limit) : UINT64_MAX);
    args.emplace_back(static_cast<std::uint64_t>(q.offset));
  }
  return sql::Select(Def<T>(), q.columns, q.where, q.orderBy, hasLimit);
}

template <class T>
std::vector<T> MapRows(const QueryResult& r) {
  std::vector<T> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(MapRow<T>(r.columns, row));
  return out;
}

// The UPDATE of Database::Update, its values appended to `args`; empty when nothing is set.
template <class T>
std::string UpdateSql(const std::string& where, const Args& whereArgs, const std::vector<Assignment>& assignments,
                      Args& args) {
  std::vector<std::string> sets;
  bool stampsUpdatedAt = Def<T>().hasUpdatedAt;
  for (const auto& a : assignments) {
    if (a.column == "updated_at") stampsUpdatedAt = false;
    if (const auto* e = std::get_if<Expr>(&a.value)) {
      sets.push_back("`" + a.column + "` = " + e->sql);
    } else {
      sets.push_back("`" + a.column + "` = ?");
      args.push_back(std::get<Value>(a.value));
    }
  }
  if (stampsUpdatedAt) {
    sets.push_back("`updated_at` = ?");
    args.emplace_back(util::Now());
  }
  if (sets.empty()) return {};
  args.insert(args.end(), whereArgs.begin(), whereArgs.end());
  return sql::Update(Def<T>(), sets, where);
}

// The query of a First: ordered by id where the table has one, one row.
template <class T>
Query FirstQuery(const std::string& where, const Args& args, std::vector<std::string> columns) {
  return Query{where, args, std::move(columns), Def<T>().hasId ? "`id`" : "", 1, 0};
}

// The answer of a First from the rows its query found: the first one, or kRecordNotFound (logged
// like a failed statement, with the time since `started`).
template <class T>
util::Result<T> FirstOf(util::Result<std::vector<T>> rows, const Query& q, std::chrono::steady_clock::time_point started) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) {
    LogStatementFailure(sql::Select(Def<T>(), q.columns, q.where, q.orderBy, true), kRecordNotFound, started);
    return util::Fail(kRecordNotFound);
  }
  return std::move(rows->front());
}

}  // namespace detail

class Executor {
 public:
  virtual ~Executor() = default;

  // One statement, timed and (when failing) logged.
  util::Result<QueryResult> Run(const std::string& sql, const Args& args);

  template <class T>
  util::Result<std::vector<T>> Find(const Query& q) {
    Args args = q.args;
    std::string sql = detail::FindSql<T>(q, args);
    auto r = Run(sql, args);
    if (!r) return std::unexpected(r.error());
    return detail::MapRows<T>(*r);
  }

  // First matching row ordered by id; kRecordNotFound when none matches.
  template <class T>
  util::Result<T> First(const std::string& where, const Args& args, std::vector<std::string> columns = {}) {
    Query q = detail::FirstQuery<T>(where, args, std::move(columns));
    auto started = std::chrono::steady_clock::now();
    return detail::FirstOf<T>(Find<T>(q), q, started);
  }

  template <class T>
  util::Result<std::int64_t> Count(const std::string& where, const Args& args) {
    auto r = Run(sql::Count(Def<T>(), where), args);
    if (!r) return std::unexpected(r.error());
    if (r->rows.empty()) return 0;
    const auto* text = std::get_if<std::string>(&r->rows[0][0]);
    return text ? detail::ParseNumber<std::int64_t>(*text) : 0;
  }

  // One aggregate value such as "MAX(sorting_order)"; NULL gives nullopt.
  template <class T>
  util::Result<std::optional<std::int64_t>> AggregateInt(const std::string& expression,
                                                         const std::string& where = "",
                                                         const Args& args = {}) {
    auto r = Run(sql::Aggregate(Def<T>(), expression, where), args);
    if (!r) return std::unexpected(r.error());
    if (r->rows.empty()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&r->rows[0][0]);
    if (text == nullptr) return std::nullopt;
    return detail::ParseNumber<std::int64_t>(*text);
  }

  // Fills every column (empty values as "", 0, false, zero date); stamps CreatedAt (when zero) and UpdatedAt with now, also in `record`.
  template <class T>
  util::Status Insert(T& record) {
    util::Time now = util::Now();
    Args args;
    for (const auto& f : Table<T>::kFields) {
      if (!f.Stored()) continue;
      std::string column = f.column;
      if (auto m = std::get_if<util::Time T::*>(&f.member)) {
        if (column == "updated_at" || (column == "created_at" && util::IsZero(record.**m))) {
          record.**m = now;
        }
      }
      // MariaDB checks json columns with json_valid, which refuses "": an unset JSON text is stored as
      // NULL (read back as "") so the row is not lost.
      if (f.type == ColumnType::kJson && !FieldIsSet(f, record)) {
        args.emplace_back(nullptr);
      } else {
        args.push_back(FieldValue(f, record));
      }
    }
    auto r = Run(sql::Insert(Def<T>()), args);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  template <class T>
  util::Status Insert(T&& record) requires(!std::is_lvalue_reference_v<T>) {
    T copy = std::move(record);
    return Insert(copy);
  }

  // Updates the named columns of the matching rows; updated_at is stamped where the table has it.
  // Returns the number of rows changed.
  template <class T>
  util::Result<std::uint64_t> Update(const std::string& where, const Args& whereArgs,
                                     const std::vector<Assignment>& assignments) {
    Args args;
    std::string sql = detail::UpdateSql<T>(where, whereArgs, assignments, args);
    if (sql.empty()) return 0;
    auto r = Run(sql, args);
    if (!r) return std::unexpected(r.error());
    return r->affectedRows;
  }

  // Writes only the set (non-empty, non-zero, true) fields of `record`, by its Id.
  // A text field is therefore cleared by writing " ".
  template <class T>
  util::Result<std::uint64_t> UpdateNonEmpty(const T& record) {
    static_assert(requires { record.Id; }, "UpdateNonEmpty needs a record with an Id");
    std::vector<Assignment> assignments;
    for (const auto& f : Table<T>::kFields) {
      if (!f.Stored() || f.type == ColumnType::kId || !FieldIsSet(f, record)) continue;
      assignments.push_back({f.column, FieldValue(f, record)});
    }
    if (assignments.empty()) return 0;
    return Update<T>("id = ?", {record.Id}, assignments);
  }

  template <class T>
  util::Result<std::uint64_t> Delete(const std::string& where, const Args& args) {
    auto r = Run(sql::Delete(Def<T>(), where), args);
    if (!r) return std::unexpected(r.error());
    return r->affectedRows;
  }

  template <class T>
  util::Result<std::int64_t> GetTotalPages(std::int64_t paginationLimit, const std::string& where,
                                           const Args& args) {
    auto n = Count<T>(where, args);
    if (!n) return std::unexpected(n.error());
    return util::GetTotalPages(*n, paginationLimit);
  }

  template <class T>
  util::Result<std::vector<T>> DbPageQuery(std::int64_t page, std::int64_t paginationLimit,
                                           const std::string& orderBy, const std::string& where,
                                           const Args& args) {
    return Find<T>(Query{where, args, {}, orderBy, paginationLimit, util::GetPageOffset(page, paginationLimit)});
  }

 protected:
  virtual util::Result<QueryResult> Exec(const std::string& sql, const Args& args) = 0;
};

// Statements on one connection inside a transaction; no retries there.
class Transaction final : public Executor {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) {}

 protected:
  util::Result<QueryResult> Exec(const std::string& sql, const Args& args) override;

 private:
  Connection& conn_;
};

class Database final : public Executor {
 public:
  // Opens the first connection (asking the server for its version) so that bad settings fail here.
  static util::Result<std::unique_ptr<Database>> Open(const ConnectionSettings& settings);

  // Runs `fn` in a transaction on one pooled connection: committed when fn succeeds, rolled back on
  // every other way out (a failure or an exception, which goes on to the caller).
  util::Status WithTransaction(const std::function<util::Status(Executor&)>& fn);

  const std::string& ServerVersion() const { return version_; }
  const ConnectionSettings& Settings() const { return settings_; }

 protected:
  // A statement that fails because the connection broke is retried once on a fresh one when it is
  // a read or certainly was not sent; a write that may have run is never sent twice.
  util::Result<QueryResult> Exec(const std::string& sql, const Args& args) override;

 private:
  explicit Database(const ConnectionSettings& settings) : settings_(settings), pool_(settings) {}
  const ConnectionSettings settings_;
  Pool pool_;
  std::string version_;
};

// Creates missing tables, adds missing columns and gives columns holding ids, tokens and keys the
// server's binary collation without padding where they lack it (never drops anything), table by
// table in a fixed order, and stores API keys kept in the clear by earlier versions as their
// SHA-256. Every table is attempted; the first failure is returned.
util::Status Migrate(Executor& db);

// Opens the database, keeps it as DB() and migrates (migration errors are only logged).
util::Status InitDatabase(const ConnectionSettings& settings, bool debug);

// The shared handle; only valid after InitDatabase succeeded.
Database& DB();

}  // namespace store
