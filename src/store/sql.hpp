#pragma once
// SQL text built from our own constant field tables. Table and column names, where
// clauses, orders and expressions all come from this code base, never from input;
// every value travels as a bound parameter.
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace store {

struct ColumnDef {
  std::string name;
  ColumnType type;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;  // stored columns in field order
  bool hasId = false;
  bool hasCreatedAt = false;
  bool hasUpdatedAt = false;
};

template <class T>
const TableDef& Def() {
  static const TableDef def = [] {
    TableDef d;
    d.name = Table<T>::kName;
    for (const auto& f : Table<T>::kFields) {
      if (!f.Stored()) continue;
      d.columns.push_back({f.column, f.type});
      std::string c = f.column;
      d.hasId |= c == "id";
      d.hasCreatedAt |= c == "created_at";
      d.hasUpdatedAt |= c == "updated_at";
    }
    return d;
  }();
  return def;
}

namespace sql {

// Ids, tokens and keys match byte for byte ('a' <> 'A', 'a' <> 'a '), whatever the server's default
// collation. These are the binary collations without trailing-space padding of each server.
inline constexpr const char* kMariaDbExactCollation = "utf8mb4_nopad_bin";
inline constexpr const char* kMySql8ExactCollation = "utf8mb4_0900_bin";
// MySQL before 8.0 has no binary collation without padding; this one at least tells case apart.
inline constexpr const char* kMySql57ExactCollation = "utf8mb4_bin";
// One of the constants above, chosen by the text of SELECT VERSION().
const char* ExactCollation(std::string_view serverVersion);

// True for column types whose values are compared byte for byte.
inline bool IsExact(ColumnType type) { return type == ColumnType::kId || type == ColumnType::kKeyText; }

// Column type as written in CREATE TABLE / ADD COLUMN / MODIFY, e.g. "datetime(3) NULL"; exact columns
// carry `exactCollation` (one of the constants above).
std::string ColumnTypeSql(ColumnType type, const char* exactCollation = kMariaDbExactCollation);
// Column type as information_schema.COLUMNS.COLUMN_TYPE reports it (booleans read as tinyint(1)).
std::string InformationSchemaType(ColumnType type);

std::string CreateTable(const TableDef& table, const char* exactCollation = kMariaDbExactCollation);
// Adds `column` after the column before it in field order (FIRST when it is the first).
std::string AddColumn(const TableDef& table, std::size_t columnIndex,
                      const char* exactCollation = kMariaDbExactCollation);
// Gives an existing column its full type again, with the exact collation; the data is kept (the
// character set stays utf8mb4, only comparisons change) and so is the primary key.
std::string ModifyColumn(const TableDef& table, std::size_t columnIndex,
                         const char* exactCollation = kMariaDbExactCollation);

// columns empty means all stored columns; where/orderBy empty means none.
// With hasLimit, "LIMIT ? OFFSET ?" is appended: the caller binds limit and offset last.
std::string Select(const TableDef& table, const std::vector<std::string>& columns,
                   const std::string& where, const std::string& orderBy, bool hasLimit);
std::string Count(const TableDef& table, const std::string& where);
std::string Aggregate(const TableDef& table, const std::string& expression, const std::string& where);
std::string Insert(const TableDef& table);
// setClauses are "`col` = ?" or "`col` = <expression>" parts, already formed.
std::string Update(const TableDef& table, const std::vector<std::string>& setClauses,
                   const std::string& where);
std::string Delete(const TableDef& table, const std::string& where);

}  // namespace sql
}  // namespace store
