/*
 * Assembles statement text for schema changes and queries from a TableDef, without touching a
 * connection or a bound value. ExactCollation picks a collation from the server version, and the
 * schema functions hand it on to ColumnTypeSql. The query functions leave ? marks, so the caller
 * must bind values in the order they appear: set clauses before the where clause, limit and offset
 * last.
 */
#include "store/sql.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace store::sql {

namespace {

std::string Quoted(const std::string& name) { return "`" + name + "`"; }

std::string WhereClause(const std::string& where) {
  return where.empty() ? std::string() : " WHERE " + where;
}

}  // namespace

namespace {

// Only our own constants reach the statement text.
const char* KnownCollation(const char* exactCollation) {
  // Returns the matching constant and not the argument itself; an unknown name falls back to the
  // MariaDB collation. The argument must not be null.
  for (const char* known : {kMariaDbExactCollation, kMySql8ExactCollation, kMySql57ExactCollation}) {
    if (std::string_view(exactCollation) == known) return known;
  }
  return kMariaDbExactCollation;
}

}  // namespace

const char* ExactCollation(std::string_view version) {
  auto contains = [&](std::string_view word) {
    auto it = std::search(version.begin(), version.end(), word.begin(), word.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != version.end();
  };
  // Has to come before the number test: a MariaDB major of 10 or more would otherwise pass as
  // MySQL 8 or later.
  if (contains("mariadb")) return kMariaDbExactCollation;
  int major = 0;
  // Parsing stops at the first non-digit, so "8.0" gives 8 and "5.7" gives 5. Text without a
  // leading number leaves major at 0, which selects the pre-8 collation.
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major >= 8 ? kMySql8ExactCollation : kMySql57ExactCollation;
}

std::string ColumnTypeSql(ColumnType type, const char* exactCollation) {
  const std::string collate = std::string(" CHARACTER SET utf8mb4 COLLATE ") + KnownCollation(exactCollation);
  switch (type) {
    case ColumnType::kId: return "varchar(191)" + collate + " NOT NULL";
    case ColumnType::kLongText: return "longtext NULL";
    case ColumnType::kKeyText: return "longtext" + collate + " NULL";
    case ColumnType::kText: return "text NULL";
    case ColumnType::kJson: return "json NULL";
    case ColumnType::kTinyUnsigned: return "tinyint unsigned NULL";
    case ColumnType::kBigInt: return "bigint NULL";
    case ColumnType::kBigUnsigned: return "bigint unsigned NULL";
    case ColumnType::kBool: return "boolean NULL";
    case ColumnType::kDateTime: return "datetime(3) NULL";
    // Gives an empty type; Def keeps such fields out of the TableDef, so they do not reach a
    // statement.
    case ColumnType::kNotStored: break;
  }
  return "";
}

// Carries no collation: kLongText and kKeyText both read longtext, so this text alone cannot show
// whether a key column already compares exactly.
std::string InformationSchemaType(ColumnType type) {
  switch (type) {
    case ColumnType::kId: return "varchar(191)";
    case ColumnType::kLongText: return "longtext";
    case ColumnType::kKeyText: return "longtext";
    case ColumnType::kText: return "text";
    case ColumnType::kJson: return "longtext";  // MariaDB keeps json as longtext with a json_valid check
    case ColumnType::kTinyUnsigned: return "tinyint(3) unsigned";
    case ColumnType::kBigInt: return "bigint(20)";
    case ColumnType::kBigUnsigned: return "bigint(20) unsigned";
    case ColumnType::kBool: return "tinyint(1)";
    case ColumnType::kDateTime: return "datetime(3)";
    case ColumnType::kNotStored: break;
  }
  return "";
}

std::string CreateTable(const TableDef& table, const char* exactCollation) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + Quoted(table.name) + " (";
  bool first = true;
  for (const auto& c : table.columns) {
    if (!first) out += ", ";
    first = false;
    out += Quoted(c.name) + " " + ColumnTypeSql(c.type, exactCollation);
  }
  if (table.hasId) out += ", PRIMARY KEY (`id`)";
  out += ") DEFAULT CHARSET=utf8mb4";
  return out;
}

std::string AddColumn(const TableDef& table, std::size_t columnIndex, const char* exactCollation) {
  // at() throws std::out_of_range on a bad index, which also keeps the columnIndex - 1 below in
  // range.
  const auto& c = table.columns.at(columnIndex);
  std::string out = "ALTER TABLE " + Quoted(table.name) + " ADD COLUMN " + Quoted(c.name) + " " +
                    ColumnTypeSql(c.type, exactCollation);
  if (c.type == ColumnType::kId) out += " PRIMARY KEY";
  // AFTER names the preceding column, which must already exist, so several missing columns have to
  // be added in ascending index order. Index 1 of roles ends in ADD COLUMN `master` boolean NULL
  // AFTER `id`.
  out += columnIndex == 0 ? " FIRST" : " AFTER " + Quoted(table.columns[columnIndex - 1].name);
  return out;
}

std::string ModifyColumn(const TableDef& table, std::size_t columnIndex, const char* exactCollation) {
  const auto& c = table.columns.at(columnIndex);
  // MODIFY replaces the whole definition, so NOT NULL and the collation must be stated again,
  // which ColumnTypeSql does.
  return "ALTER TABLE " + Quoted(table.name) + " MODIFY " + Quoted(c.name) + " " +
         ColumnTypeSql(c.type, exactCollation);
}

std::string Select(const TableDef& table, const std::vector<std::string>& columns,
                   const std::string& where, const std::string& orderBy, bool hasLimit) {
  std::string list;
  if (columns.empty()) {
    for (const auto& c : table.columns) {
      if (!list.empty()) list += ", ";
      list += Quoted(c.name);
    }
  } else {
    for (const auto& c : columns) {
      if (!list.empty()) list += ", ";
      list += Quoted(c);
    }
  }
  std::string out = "SELECT " + list + " FROM " + Quoted(table.name) + WhereClause(where);
  if (!orderBy.empty()) out += " ORDER BY " + orderBy;
  if (hasLimit) out += " LIMIT ? OFFSET ?";
  return out;
}

std::string Count(const TableDef& table, const std::string& where) {
  return "SELECT COUNT(*) FROM " + Quoted(table.name) + WhereClause(where);
}

std::string Aggregate(const TableDef& table, const std::string& expression, const std::string& where) {
  return "SELECT " + expression + " FROM " + Quoted(table.name) + WhereClause(where);
}

// Names and marks grow in step, giving for example INSERT INTO `role_permissions` (`role_id`,
// `permission_id`) VALUES (?, ?).
std::string Insert(const TableDef& table) {
  std::string names, marks;
  for (const auto& c : table.columns) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += Quoted(c.name);
    marks += "?";
  }
  return "INSERT INTO " + Quoted(table.name) + " (" + names + ") VALUES (" + marks + ")";
}

// Needs at least one set clause, because an empty list leaves nothing after SET.
std::string Update(const TableDef& table, const std::vector<std::string>& setClauses,
                   const std::string& where) {
  return "UPDATE " + Quoted(table.name) + " SET " + fmt::format("{}", fmt::join(setClauses, ", ")) +
         WhereClause(where);
}

// An empty where removes every row of the table.
std::string Delete(const TableDef& table, const std::string& where) {
  return "DELETE FROM " + Quoted(table.name) + WhereClause(where);
}

}  // namespace store::sql
