#include "store/sql.hpp"

#include <fmt/format.h>

namespace store::sql {

namespace {

std::string Quoted(const std::string& name) { return "`" + name + "`"; }

std::string WhereClause(const std::string& where) {
  return where.empty() ? std::string() : " WHERE " + where;
}

}  // namespace

std::string ColumnTypeSql(ColumnType type) {
  switch (type) {
    case ColumnType::kId: return "varchar(191) NOT NULL";
    case ColumnType::kLongText: return "longtext NULL";
    case ColumnType::kText: return "text NULL";
    case ColumnType::kJson: return "json NULL";
    case ColumnType::kTinyUnsigned: return "tinyint unsigned NULL";
    case ColumnType::kBigInt: return "bigint NULL";
    case ColumnType::kBigUnsigned: return "bigint unsigned NULL";
    case ColumnType::kBool: return "boolean NULL";
    case ColumnType::kDateTime: return "datetime(3) NULL";
    case ColumnType::kNotStored: break;
  }
  return "";
}

std::string InformationSchemaType(ColumnType type) {
  switch (type) {
    case ColumnType::kId: return "varchar(191)";
    case ColumnType::kLongText: return "longtext";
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

std::string CreateTable(const TableDef& table) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + Quoted(table.name) + " (";
  bool first = true;
  for (const auto& c : table.columns) {
    if (!first) out += ", ";
    first = false;
    out += Quoted(c.name) + " " + ColumnTypeSql(c.type);
  }
  if (table.hasId) out += ", PRIMARY KEY (`id`)";
  out += ") DEFAULT CHARSET=utf8mb4";
  return out;
}

std::string AddColumn(const TableDef& table, std::size_t columnIndex) {
  const auto& c = table.columns.at(columnIndex);
  std::string out = "ALTER TABLE " + Quoted(table.name) + " ADD COLUMN " + Quoted(c.name) + " " +
                    ColumnTypeSql(c.type);
  if (c.type == ColumnType::kId) out += " PRIMARY KEY";
  out += columnIndex == 0 ? " FIRST" : " AFTER " + Quoted(table.columns[columnIndex - 1].name);
  return out;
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

std::string Update(const TableDef& table, const std::vector<std::string>& setClauses,
                   const std::string& where) {
  return "UPDATE " + Quoted(table.name) + " SET " + fmt::format("{}", fmt::join(setClauses, ", ")) +
         WhereClause(where);
}

std::string Delete(const TableDef& table, const std::string& where) {
  return "DELETE FROM " + Quoted(table.name) + WhereClause(where);
}

}  // namespace store::sql
