/*
 * Pins the exact text of the SQL built from record definitions, and the conversions between
 * database cells, records and JSON. The sql:: builders take a Def<T>() and are mostly compared as
 * whole statements, so column order, quoting and collation are fixed together and a change to a
 * record shows up here. Conditions keep their ? placeholders, so values are bound separately from
 * the text. The mapping tests go the other way, from cells to fields, and the JSON tests fix what
 * a client sees. No test opens a database connection.
 */
#include <gtest/gtest.h>

#include "store/database.hpp"
#include "store/mapping.hpp"
#include "store/records.hpp"
#include "store/sql.hpp"

namespace store {
namespace {

// The key column is a bounded varchar because MySQL cannot index a longtext without a prefix
// length; 191 characters of up to 4 bytes make 764 bytes, under the 767-byte index limit of older
// InnoDB row formats. Leaving out the second argument selects the utf8mb4_nopad_bin collation.
TEST(StoreSql, CreateTableListsColumnsInFieldOrderWithPrimaryKey) {
  EXPECT_EQ(sql::CreateTable(Def<Role>()),
            "CREATE TABLE IF NOT EXISTS `roles` (`id` varchar(191) CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_nopad_bin NOT NULL, `master` boolean NULL, "
            "`display_name` longtext NULL, `description` longtext NULL, `sorting_order` bigint NULL, "
            "`updated_at` datetime(3) NULL, `created_at` datetime(3) NULL, PRIMARY KEY (`id`)) "
            "DEFAULT CHARSET=utf8mb4");
  // No primary key, and not-stored fields have no column.
  EXPECT_EQ(sql::CreateTable(Def<RolePermission>(), sql::kMySql8ExactCollation),
            "CREATE TABLE IF NOT EXISTS `role_permissions` (`role_id` longtext CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_0900_bin NULL, `permission_id` longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin "
            "NULL) DEFAULT CHARSET=utf8mb4");
  // ToJson gives this record eleven keys; LockedByUserId is the one without a column, which leaves
  // ten.
  EXPECT_EQ(Def<GroupTaskSteps>().columns.size(), 10u);
  EXPECT_EQ(Def<GroupTasks>().columns.back().name, "ended_at");
}

// The number is a zero-based index into the record's columns. Index 4 is `usage_count`, so the
// statement names the column at index 3, `name`; index 0 has no predecessor and needs FIRST
// instead.
TEST(StoreSql, AddColumnGoesAfterItsPredecessor) {
  EXPECT_EQ(sql::AddColumn(Def<UserApiKey>(), 4),
            "ALTER TABLE `user_api_keys` ADD COLUMN `usage_count` bigint unsigned NULL AFTER `name`");
  EXPECT_EQ(sql::AddColumn(Def<RolePermission>(), 0),
            "ALTER TABLE `role_permissions` ADD COLUMN `role_id` longtext CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_nopad_bin NULL FIRST");
}

// Every column a client's id, token or key is compared with is exact; names and e-mails are not.
TEST(StoreSql, IdTokenAndKeyColumnsAreExact) {
  // The pointer argument only lets the compiler deduce T and is never dereferenced, so a null
  // pointer will do. Names are collected in definition order, which makes the expected lists
  // sensitive to order as well.
  auto exactColumns = []<class T>(T*) {
    std::vector<std::string> out;
    for (const auto& c : Def<T>().columns) {
      if (sql::IsExact(c.type)) out.push_back(c.name);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(exactColumns((User*)nullptr), (V{"id", "role_id"}));
  EXPECT_EQ(exactColumns((UserSession*)nullptr), (V{"id", "id_for_deletion", "user_id"}));
  // `category` is exact although it is no id: under a binary collation, categories that differ
  // only in case are different values.
  EXPECT_EQ(exactColumns((GroupTasks*)nullptr), (V{"id", "creator_user_id", "category", "group_id"}));
  EXPECT_EQ(exactColumns((GroupTaskSteps*)nullptr), (V{"id", "group_tasks_id", "creator_user_id"}));
  EXPECT_EQ(exactColumns((Scanner*)nullptr), (V{"id", "used_by_user_id"}));
  EXPECT_EQ(exactColumns((Role*)nullptr), (V{"id"}));
  EXPECT_EQ(exactColumns((RolePermission*)nullptr), (V{"role_id", "permission_id"}));
  EXPECT_EQ(exactColumns((UserApiKey*)nullptr), (V{"id", "token", "user_id"}));
  EXPECT_EQ(exactColumns((EquipmentDocumentation*)nullptr), (V{"id", "stock_item_id", "created_by_user_id"}));
  EXPECT_EQ(exactColumns((Notification*)nullptr), (V{"id", "user_id"}));
  EXPECT_EQ(exactColumns((LogManagerServerConnection*)nullptr), (V{"id"}));
}

// The server's name has to count before its number: a MariaDB server may put 5.5.5- in front of
// its real version, and 10 or 11 would otherwise pass for a newer MySQL. Other servers, and an
// empty version, fall back to utf8mb4_bin, which older MySQL also knows but which ignores trailing
// spaces when comparing.
TEST(StoreSql, ExactCollationFollowsTheServerAndModifyKeepsTheFullType) {
  struct Case {
    const char* version;
    const char* collation;
  };
  for (const Case& c : {Case{"10.11.6-MariaDB-0+deb12u1", "utf8mb4_nopad_bin"},
                        Case{"11.4.2-MariaDB-log", "utf8mb4_nopad_bin"},
                        Case{"5.5.5-10.6.12-MariaDB", "utf8mb4_nopad_bin"},
                        Case{"8.0.36", "utf8mb4_0900_bin"}, Case{"8.4.0-0ubuntu1", "utf8mb4_0900_bin"},
                        Case{"5.7.44-log", "utf8mb4_bin"}, Case{"", "utf8mb4_bin"}}) {
    EXPECT_STREQ(sql::ExactCollation(c.version), c.collation) << c.version;
  }
  // MODIFY replaces the whole column definition. Type, collation and NOT NULL must all be
  // repeated, since an attribute left out would be dropped from the column.
  EXPECT_EQ(sql::ModifyColumn(Def<UserSession>(), 0),
            "ALTER TABLE `user_sessions` MODIFY `id` varchar(191) CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_nopad_bin NOT NULL");
  EXPECT_EQ(sql::ModifyColumn(Def<UserApiKey>(), 1, sql::kMySql8ExactCollation),
            "ALTER TABLE `user_api_keys` MODIFY `token` longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NULL");
  // Anything but our own constants never reaches the statement text.
  EXPECT_EQ(sql::ColumnTypeSql(ColumnType::kKeyText, "x; DROP TABLE users"),
            "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL");
}

// Only plain reads may be sent a second time after a connection broke.
TEST(StoreSql, ReadOnlyStatementsAreToldFromWrites) {
  // Leading spaces, an opening parenthesis and lower case must not hide the keyword.
  for (const char* sql : {"SELECT `id` FROM `users` WHERE id = ?", "  select VERSION()", "SHOW TABLES",
                          "(SELECT 1)"}) {
    EXPECT_TRUE(IsReadOnlyStatement(sql)) << sql;
  }
  // The less obvious refusals: FOR UPDATE takes row locks although it starts with SELECT, SELECTED
  // shows that the keyword must be a whole word, and an empty statement counts as no read.
  for (const char* sql : {"UPDATE `user_api_keys` SET `usage_count` = usage_count + 1 WHERE id = ?",
                          "INSERT INTO `roles` (`id`) VALUES (?)", "DELETE FROM `users` WHERE id = ?",
                          "SELECT `id` FROM `roles` WHERE id = ? FOR UPDATE", "SELECTED", "START TRANSACTION",
                          "ALTER TABLE `roles` ADD COLUMN `x` longtext NULL", ""}) {
    EXPECT_FALSE(IsReadOnlyStatement(sql)) << sql;
  }
}

TEST(StoreSql, StatementsKeepPlaceholders) {
  // The last argument appends the paging clause. Its two values are bound after those of the
  // condition, the limit first and the offset second.
  EXPECT_EQ(sql::Select(Def<Notification>(), {"id", "title"}, "user_id = ?", "created_at DESC", true),
            "SELECT `id`, `title` FROM `notifications` WHERE user_id = ? ORDER BY created_at DESC "
            "LIMIT ? OFFSET ?");
  // An empty column list stands for all stored columns, and an empty condition or order drops its
  // clause entirely.
  EXPECT_EQ(sql::Select(Def<LogManagerServerConnection>(), {}, "", "", false),
            "SELECT `id`, `display_name`, `address`, `created_at` FROM `log_manager_server_connections`");
  EXPECT_EQ(sql::Insert(Def<Notification>()),
            "INSERT INTO `notifications` (`id`, `type`, `user_id`, `title`, `created_at`) "
            "VALUES (?, ?, ?, ?, ?)");
  // Assignments are passed as finished SQL, so the server can compute sorting_order + 1 from the
  // current row. The caller binds in textual order: the time first, then the two bounds.
  EXPECT_EQ(sql::Update(Def<Role>(), {"`sorting_order` = sorting_order + 1", "`updated_at` = ?"},
                        "sorting_order >= ? AND sorting_order < ?"),
            "UPDATE `roles` SET `sorting_order` = sorting_order + 1, `updated_at` = ? "
            "WHERE sorting_order >= ? AND sorting_order < ?");
  EXPECT_EQ(sql::Count(Def<GroupTasks>(), "category = ?"), "SELECT COUNT(*) FROM `group_tasks` WHERE category = ?");
  EXPECT_EQ(sql::Delete(Def<RolePermission>(), "role_id = ? AND permission_id = ?"),
            "DELETE FROM `role_permissions` WHERE role_id = ? AND permission_id = ?");
}

// Page counts round up, so 11 rows at 10 per page need 2 pages. Offsets are (page - 1) * limit,
// here (3 - 1) * 5 = 10, and a page below 1 is treated as page 1.
TEST(StorePaging, CountsAndOffsets) {
  struct Case {
    std::int64_t rows, limit, pages;
  };
  for (auto c : {Case{0, 10, 0}, Case{1, 10, 1}, Case{10, 10, 1}, Case{11, 10, 2}, Case{6, 5, 2}}) {
    EXPECT_EQ(util::GetTotalPages(c.rows, c.limit), c.pages) << c.rows << "/" << c.limit;
  }
  struct OffsetCase {
    std::int64_t page, limit, offset;
  };
  for (auto c : {OffsetCase{1, 10, 0}, OffsetCase{0, 10, 0}, OffsetCase{-3, 5, 0}, OffsetCase{3, 5, 10}}) {
    EXPECT_EQ(util::GetPageOffset(c.page, c.limit), c.offset) << c.page;
  }
}

// Names and cells are paired by position. A NULL cell leaves a number at 0 and a text empty, so
// after mapping NULL can no longer be told from those values.
TEST(StoreMapping, CellsConvertToFieldTypes) {
  auto row = MapRow<GroupTasks>(
      {"id", "status", "number_of_steps", "ended_at", "global_inputs", "description"},
      {Cell{std::string("a")}, Cell{std::string("255")}, Cell{std::monostate{}}, Cell{util::kZeroTime},
       Cell{std::string("[{\"k\":\"v\"}]")}, Cell{std::monostate{}}});
  EXPECT_EQ(row.Id, "a");
  EXPECT_EQ(row.Status, 255);
  EXPECT_EQ(row.NumberOfSteps, 0);
  EXPECT_TRUE(util::IsZero(row.EndedAt));
  EXPECT_EQ(row.GlobalInputs, "[{\"k\":\"v\"}]");
  EXPECT_EQ(row.Description, "");

  // This is 2^64 - 1, beyond the signed 64-bit range, so the text must be parsed as unsigned.
  auto key = MapRow<UserApiKey>({"usage_count"}, {Cell{std::string("18446744073709551615")}});
  EXPECT_EQ(key.UsageCount, UINT64_MAX);
  auto role = MapRow<Role>({"master", "sorting_order"}, {Cell{std::string("1")}, Cell{std::string("-4")}});
  EXPECT_TRUE(role.Master);
  EXPECT_EQ(role.SortingOrder, -4);
}

TEST(StoreMapping, OnlySetFieldsCountAsNonEmpty) {
  GroupTaskSteps step;
  step.Id = "x";
  step.Inputs = " ";  // a single space is how a text field gets cleared
  step.Status = 1;
  std::vector<std::string> set;
  for (const auto& f : Table<GroupTaskSteps>::kFields) {
    if (FieldIsSet(f, step)) set.push_back(f.column);
  }
  // The order is that of kFields, not of the assignments above: status comes before inputs. Fields
  // left at their defaults are missing.
  EXPECT_EQ(set, (std::vector<std::string>{"id", "status", "inputs"}));
}

TEST(StoreJson, KeysInFieldOrderWithNotStoredFieldsAndZeroTime) {
  GroupTaskSteps step;
  step.Id = "s";
  step.Step = 2;
  step.LockedByUserId = "u";
  auto j = ToJson(step);
  std::vector<std::string> keys;
  // A plain nlohmann::json object sorts its keys, so the expected order holds only if ToJson
  // returns an object that keeps insertion order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "GroupTasksId", "CreatorUserId", "Step", "Status", "Log",
                                            "Inputs", "Files", "StartedAt", "EndedAt", "LockedByUserId"}));
  EXPECT_EQ(j["Step"], 2);
  EXPECT_EQ(j["EndedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["LockedByUserId"], "u");
}

TEST(StoreJson, UserPasswordHashIsNeverEncoded) {
  User u;
  u.Id = "1";
  u.Password = "$2b$10$hash";
  u.Deactivated = true;
  auto j = ToJson(u);
  // The key stays in the object with an empty value. Searching the whole dump also catches a hash
  // that slipped out under another key.
  EXPECT_EQ(j["Password"], "");
  EXPECT_EQ(j["Deactivated"], true);
  EXPECT_EQ(j.dump().find("$2b$"), std::string::npos);
}

}  // namespace
}  // namespace store
