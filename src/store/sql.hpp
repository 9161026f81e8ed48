#pragma once
// SQL text built from our own constant field tables. Table and column names, where
// clauses, orders and expressions all come from this code base, never from input;
// every value travels as a bound parameter.
#include <string>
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

// Column type as written in CREATE TABLE / ADD COLUMN, e.g. "datetime(3) NULL".
std::string ColumnTypeSql(ColumnType type);
// Column type as information_schema.COLUMNS.COLUMN_TYPE reports it (booleans read as tinyint(1)).
std::string InformationSchemaType(ColumnType type);

std::string CreateTable(const TableDef& table);
// Adds `column` after the column before it in field order (FIRST when it is the first).
std::string AddColumn(const TableDef& table, std::size_t columnIndex);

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
