#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "store/database.hpp"
#include "support/test_database.hpp"
#include "util/token.hpp"

namespace store {
namespace {

// Calls f with a null pointer of each record type, in the order the tables are created.
template <class F>
void ForEachTable(F&& f) {
  f(static_cast<store::User*>(nullptr));
  f(static_cast<store::UserSession*>(nullptr));
  f(static_cast<store::GroupTasks*>(nullptr));
  f(static_cast<store::GroupTaskSteps*>(nullptr));
  f(static_cast<store::GroupTaskStepAttempts*>(nullptr));
  f(static_cast<store::Scanner*>(nullptr));
  f(static_cast<store::Role*>(nullptr));
  f(static_cast<store::RolePermission*>(nullptr));
  f(static_cast<store::UserApiKey*>(nullptr));
  f(static_cast<store::EquipmentDocumentation*>(nullptr));
  f(static_cast<store::Notification*>(nullptr));
  f(static_cast<store::LogManagerServerConnection*>(nullptr));
  f(static_cast<store::GroupTaskSchedules*>(nullptr));
}

// Holds the database and pool of one test, plus helpers that read the schema and the server's
// process list. Texts, ExpectExactCollations and WaitingConnection go through the pool and so use
// its connections; WaitUntilGone takes its connection from the caller.
class StoreDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    testDb_ = test_support::TestDatabase::Create();
    // Without a test server the test is skipped, not failed. The macro returns from SetUp, and
    // GoogleTest then does not run the body, so no test sees a null db_.
    if (!testDb_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    auto db = Database::Open(testDb_->Settings());
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    auto st = Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Rows of a query whose cells are all text (or NULL, shown as "NULL").
  std::vector<std::vector<std::string>> Texts(const std::string& sql, const Args& args = {}) {
    // A failing statement is recorded as a test failure but does not stop the test: the caller
    // gets no rows and has to cope with an empty result.
    auto r = db_->Run(sql, args);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::vector<std::string>> out;
    if (!r) return out;
    for (const auto& row : r->rows) {
      std::vector<std::string> line;
      for (const auto& c : row) {
        // Numbers arrive as text as well, which is why callers compare counts with strings such as
        // "11". Whatever does not hold a string is shown as NULL.
        const auto* t = std::get_if<std::string>(&c);
        line.push_back(t ? *t : "NULL");
      }
      out.push_back(line);
    }
    return out;
  }

  // Columns of ids, tokens and keys compare byte for byte; the rest keep the server's default.
  void ExpectExactCollations() {
    auto check = [&]<class T>(T*) {
      for (const auto& c : Def<T>().columns) {
        // Columns that are not text have a NULL collation. IFNULL turns it into an empty string,
        // which passes the inequality check for inexact columns below.
        auto collation = Texts("SELECT IFNULL(COLLATION_NAME, '') FROM information_schema.COLUMNS WHERE "
                               "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                               {Def<T>().name, c.name});
        // Exactly one row proves that the column exists before its cell is read. A failure leaves
        // only this call of the lambda, so the remaining tables are still checked.
        ASSERT_EQ(collation.size(), 1u) << Def<T>().name << "." << c.name;
        if (sql::IsExact(c.type)) {
          EXPECT_EQ(collation[0][0], "utf8mb4_nopad_bin") << Def<T>().name << "." << c.name;
        } else {
          EXPECT_NE(collation[0][0], "utf8mb4_nopad_bin") << Def<T>().name << "." << c.name;
        }
      }
    };
    ForEachTable(check);
  }

  // The server-side id of the connection running a statement that starts with infoPrefix, once
  // it is executing it (not while the statement is still being prepared: a statement killed then
  // was never run, and may rightly be sent again).
  std::string WaitingConnection(const std::string& infoPrefix) {
    // Polls up to 500 times with 10 ms pauses, so it gives up after roughly five seconds plus the
    // time of the queries.
    for (int i = 0; i < 500; ++i) {
      // The poll shows up in the process list itself, but it begins with SELECT, so a prefix
      // beginning with UPDATE cannot pick it. DB = DATABASE() keeps out statements running in
      // other databases of the same server.
      auto rows = Texts(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE ? AND COMMAND = 'Execute'",
          {infoPrefix + "%"});
      if (!rows.empty()) return rows[0][0];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty string means that no such statement was seen in time. Callers must check for it
    // before they build a KILL statement from the result.
    return {};
  }

  // Asks through `via`, a connection outside the pool, so the pool's connections stay untouched.
  static void WaitUntilGone(Connection& via, const std::string& connectionId) {
    // KILL only marks a connection for termination, and the server may still be closing it when
    // KILL returns. Waiting until its id has left the process list makes sure that the next pool
    // statement meets a connection that is really dead.
    for (int i = 0; i < 500; ++i) {
      auto r = via.Execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {connectionId});
      ASSERT_TRUE(r) << r.error().message;
      if (std::get<std::string>(r->rows.at(0).at(0)) == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "connection " << connectionId << " still open";
  }

  // Members are destroyed in reverse order, so the pool in db_ goes before the test database it is
  // connected to. Keep testDb_ declared first.
  std::unique_ptr<test_support::TestDatabase> testDb_;
  std::unique_ptr<Database> db_;
};

template <class T>
void ExpectColumns(StoreDatabase* self, std::vector<std::vector<std::string>> actual) {
  const TableDef& def = Def<T>();
  // group_tasks also holds the lease of the process that runs its chain, outside the record.
  if (def.name == std::string_view("group_tasks")) {
    ASSERT_GE(actual.size(), 2u);
    EXPECT_EQ(actual[actual.size() - 2], (std::vector<std::string>{"lease_owner", "varchar(64)", "YES", "NULL", ""}));
    EXPECT_EQ(actual.back(), (std::vector<std::string>{"lease_expires_at", "datetime(6)", "YES", "NULL", "MUL"}));
    actual.resize(actual.size() - 2);
  }
  ASSERT_EQ(actual.size(), def.columns.size()) << def.name;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto& c = def.columns[i];
    bool id = c.type == ColumnType::kId;
    // A column that leads a secondary index reads "MUL": the run list's indexes on group_tasks, and
    // sessions looked up by their user.
    bool leadsIndex = def.name == std::string_view("user_sessions") && c.name == std::string_view("user_id");
    if constexpr (requires { Table<T>::kIndexes; }) {
      for (const IndexDef& index : Table<T>::kIndexes) {
        leadsIndex |= std::string_view(index.keyParts).starts_with("`" + c.name + "`");
      }
    }
    EXPECT_EQ(actual[i], (std::vector<std::string>{c.name, sql::InformationSchemaType(c.type),
                                                   id ? "NO" : "YES", "NULL", id ? "PRI" : leadsIndex ? "MUL" : ""}))
        << def.name;
  }
  (void)self;
}

TEST_F(StoreDatabase, MigrateCreatesTheThirteenTablesWithExactColumns) {
  const char* columnsSql =
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
  auto check = [&]<class T>(T*) { ExpectColumns<T>(this, Texts(columnsSql, {std::string(Table<T>::kName)})); };
  ForEachTable(check);
  EXPECT_EQ(Texts("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
            (std::vector<std::vector<std::string>>{{"13"}}));
  ExpectExactCollations();
  // The only secondary indexes are those of the run list (a row per key part), the chain leases and the
  // sessions' user.
  EXPECT_EQ(Texts("SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                  "DATABASE() AND INDEX_NAME <> 'PRIMARY' ORDER BY INDEX_NAME"),
            (std::vector<std::vector<std::string>>{{"group_tasks", "idx_group_tasks_category_creator"},
                                                   {"group_tasks", "idx_group_tasks_category_group"},
                                                   {"group_tasks", "idx_group_tasks_category_started"},
                                                   {"group_tasks", "idx_group_tasks_category_status"},
                                                   {"group_tasks", "idx_group_tasks_lease_expires"},
                                                   {"user_sessions", "idx_user_sessions_user_id"}}));
}

TEST_F(StoreDatabase, RemigrateKeepsRowsAndAddsMissingColumnInPlace) {
  Role role{.Id = "r1", .DisplayName = "Admins", .Description = "all", .SortingOrder = 3};
  ASSERT_TRUE(db_->Insert(role));
  // Imitates a database made before the column existed, with a row already in it.
  ASSERT_TRUE(db_->Run("ALTER TABLE `roles` DROP COLUMN `description`", {}));
  ASSERT_TRUE(Migrate(*db_));
  ASSERT_TRUE(Migrate(*db_));  // twice changes nothing

  // Position 4 shows that the column went back to its defined place instead of being appended at
  // the end.
  EXPECT_EQ(Texts("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'roles' AND ORDINAL_POSITION = 4"),
            (std::vector<std::vector<std::string>>{{"description"}}));
  // The old description is lost with the dropped column, so the existing row now holds NULL there,
  // while its other values survive.
  EXPECT_EQ(Texts("SELECT display_name, description FROM roles"),
            (std::vector<std::vector<std::string>>{{"Admins", "NULL"}}));
  auto back = db_->First<Role>("id = ?", {std::string("r1")});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SortingOrder, 3);
  // A typed read turns that NULL into an empty string, so rows older than a column can still be
  // loaded.
  EXPECT_EQ(back->Description, "");
}

// The table accepts two identical rows, so deleting one permission of a role has to remove its
// duplicates too. Of the three rows here two go, and the one for roles.view stays.
TEST_F(StoreDatabase, RolePermissionDuplicatesAreDeletedTogether) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(db_->Insert(RolePermission{"r", "users.view"}));
  ASSERT_TRUE(db_->Insert(RolePermission{"r", "roles.view"}));
  auto removed = db_->Delete<RolePermission>("role_id = ? AND permission_id = ?",
                                             {std::string("r"), std::string("users.view")});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(*db_->Count<RolePermission>("role_id = ?", {std::string("r")}), 1);
}

TEST_F(StoreDatabase, TimesRoundTripIncludingZeroUnderStrictServerMode) {
  // A server configured like MySQL 8 forbids zero dates; our sessions must still accept them.
  auto saved = Texts("SELECT @@GLOBAL.sql_mode");
  // Setting the global mode affects only connections opened afterwards; the sessions db_ already
  // holds keep theirs.
  if (!db_->Run("SET GLOBAL sql_mode = 'STRICT_TRANS_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE'", {})) {
    GTEST_SKIP() << "no privilege to change the server's sql_mode";
  }
  auto fresh = Database::Open(testDb_->Settings());  // new connections take the new global mode
  // Put back before the assertions on fresh, since a failing ASSERT returns at once and would
  // leave the whole server in the changed mode.
  auto restore = db_->Run("SET GLOBAL sql_mode = ?", {saved.at(0).at(0)});
  ASSERT_TRUE(restore) << restore.error().message;
  ASSERT_TRUE(fresh);
  auto mode = (*fresh)->Run("SELECT @@SESSION.sql_mode", {});
  ASSERT_TRUE(mode);
  // The session has dropped both zero-date restrictions of the global mode but stays strict, so
  // other invalid values are still refused.
  EXPECT_EQ(std::get<std::string>(mode->rows[0][0]), "STRICT_TRANS_TABLES");

  util::Time started = util::Now();
  GroupTasks task{.Id = "t", .GlobalInputs = "[]", .StartedAt = started};
  auto st = (*fresh)->Insert(task);
  ASSERT_TRUE(st) << st.error().message;
  auto back = (*fresh)->First<GroupTasks>("id = ?", {std::string("t")});
  ASSERT_TRUE(back) << back.error().message;
  // Exact equality relies on util::Now() being no finer than what the column stores; the text form
  // below shows three fraction digits, which is milliseconds.
  EXPECT_EQ(back->StartedAt, started);
  // An unset time has three forms: the zero date in the table, a value for which IsZero holds in
  // memory, and year 1 in JSON. These checks tie them together.
  EXPECT_TRUE(util::IsZero(back->EndedAt));
  EXPECT_EQ(ToJson(*back)["EndedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Texts("SELECT CAST(ended_at AS CHAR) FROM group_tasks"),
            (std::vector<std::vector<std::string>>{{"0000-00-00 00:00:00.000"}}));
}

TEST_F(StoreDatabase, AfterEveryPooledConnectionWasKilledTheNextReadStillSucceeds) {
  // As after a restart of the database: every idle connection of the pool is gone at once, and
  // the one retry of a read must not land on another dead one.
  constexpr int kConnections = 4;
  std::vector<std::string> ids(kConnections);
  std::vector<std::thread> threads;
  // The sleep makes the four statements overlap, so they need four connections at the same time.
  // If two threads had shared one, the second KILL of the same id would fail below. Each thread
  // writes only its own element of ids, so no lock is needed.
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      auto r = db_->Run("SELECT CONNECTION_ID(), SLEEP(0.1)", {});
      if (r) ids[i] = std::get<std::string>(r->rows.at(0).at(0));
    });
  }
  for (auto& t : threads) t.join();
  // Opened outside the pool, so that killing the pool's connections does not touch the one that
  // sends the KILLs.
  auto admin = Connection::Open(testDb_->Settings());
  ASSERT_TRUE(admin) << admin.error().message;
  for (const auto& id : ids) {
    // An empty id means that the thread's statement failed, and then there is no connection to
    // kill.
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE((*admin)->Execute("KILL " + id, {}));
    WaitUntilGone(**admin, id);
  }
  auto after = db_->Run("SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(after) << after.error().message;
  // The connection that answered must be none of the four killed ones, which shows that it was
  // newly opened.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::get<std::string>(after->rows.at(0).at(0))), 0);
}

TEST_F(StoreDatabase, FirstReturnsSmallestIdAndReportsNotFound) {
  // Inserted out of order, so that returning "a" must come from ordering by id and not from
  // insertion order.
  for (const char* id : {"c", "a", "b"}) {
    ASSERT_TRUE(db_->Insert(User{.Id = id, .Username = "same", .Email = id}));
  }
  // The last argument limits the columns read; fields outside the list keep their default value,
  // as Username does below.
  auto first = db_->First<User>("username = ?", {std::string("same")}, {"id", "email"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Id, "a");
  EXPECT_EQ(first->Email, "a");
  EXPECT_EQ(first->Username, "");  // not selected
  auto none = db_->First<User>("username = ?", {std::string("nobody")});
  ASSERT_FALSE(none);
  // A missing row is an error with its own kind, not a success with an empty value, so callers
  // have to tell it apart from a real failure.
  EXPECT_TRUE(IsNotFound(none.error()));
}

TEST_F(StoreDatabase, InsertStampsTimesAndFillsEveryColumn) {
  ASSERT_TRUE(db_->Insert(GroupTasks{.Id = "no-inputs"}));  // "" is not valid JSON for the json column
  // An empty JSON field survives the round trip: the insert succeeds although the column would
  // refuse the empty text, and reading gives back an empty string.
  EXPECT_EQ(db_->First<GroupTasks>("id = ?", {std::string("no-inputs")})->GlobalInputs, "");

  User u{.Id = "u"};
  ASSERT_TRUE(db_->Insert(u));
  // Insert writes the creation time back into the object passed to it, and the update time starts
  // out equal.
  EXPECT_FALSE(util::IsZero(u.CreatedAt));
  EXPECT_EQ(u.UpdatedAt, u.CreatedAt);
  // Fields left at their defaults are stored as values and not as NULL, which Texts would show as
  // "NULL": an empty role_id, 0 for false and the zero date.
  EXPECT_EQ(Texts("SELECT role_id, deactivated, CAST(last_online AS CHAR) FROM users"),
            (std::vector<std::vector<std::string>>{{"", "0", "0000-00-00 00:00:00.000"}}));
}

// Expr places its text into the statement as SQL, so the server adds one to the current value
// under its row lock. Reading the count first and writing back a number would lose uses when
// threads overlap. Eight threads with 25 updates each must give exactly 200.
TEST_F(StoreDatabase, ExpressionUpdatesCountEveryConcurrentUse) {
  ASSERT_TRUE(db_->Insert(UserApiKey{.Id = "k", .Token = "t"}));
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) {
        auto r = db_->Update<UserApiKey>("id = ?", {std::string("k")},
                                         {{"usage_count", Expr{"usage_count + 1"}}, {"last_used", util::Now()}});
        EXPECT_TRUE(r);
      }
    });
  }
  // The count is final only once the threads have ended.
  for (auto& t : threads) t.join();
  auto key = db_->First<UserApiKey>("id = ?", {std::string("k")});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->UsageCount, std::uint64_t{kThreads * kPerThread});
  EXPECT_FALSE(util::IsZero(key->LastUsed));
}

TEST_F(StoreDatabase, KilledConnectionIsReplacedAndStatementRetried) {
  // With nothing else running, this leaves one idle pooled connection, the one whose id was just
  // read.
  auto id = Texts("SELECT CONNECTION_ID()");
  auto other = Connection::Open(testDb_->Settings());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->ExecuteDirect("KILL " + id.at(0).at(0)));  // our own numeric connection id

  // A SELECT changes nothing, so repeating it on another connection is harmless. Without the
  // retry, Texts would record a failure and return no rows.
  auto after = Texts("SELECT CONNECTION_ID()");  // same pooled connection first, then a fresh one
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0][0], id[0][0]);
  ASSERT_TRUE(db_->Insert(Notification{.Id = "n", .Title = "still works"}));
}

// Tables made before ids compared byte for byte used the server's default collation: the migration
// changes those columns in place, keeping every row, type and the primary keys.
TEST_F(StoreDatabase, MigrationMakesOldCaseInsensitiveIdColumnsExact) {
  auto recreateOld = [&]<class T>(T*) {
    ASSERT_TRUE(db_->Run("DROP TABLE `" + Def<T>().name + "`", {}));
    std::string old = std::regex_replace(sql::CreateTable(Def<T>()), std::regex(" CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin"), "");
    ASSERT_TRUE(db_->Run(old + " COLLATE utf8mb4_general_ci", {})) << old;
  };
  recreateOld((User*)nullptr);
  recreateOld((UserSession*)nullptr);
  recreateOld((GroupTasks*)nullptr);
  recreateOld((GroupTaskSteps*)nullptr);
  recreateOld((Scanner*)nullptr);
  recreateOld((Role*)nullptr);
  recreateOld((RolePermission*)nullptr);
  recreateOld((UserApiKey*)nullptr);
  recreateOld((EquipmentDocumentation*)nullptr);
  recreateOld((Notification*)nullptr);
  recreateOld((LogManagerServerConnection*)nullptr);

  // A column whose type was changed by hand keeps it, and its values, whole.
  ASSERT_TRUE(db_->Run("ALTER TABLE `scanners` MODIFY `id` varchar(300) NOT NULL", {}));
  const std::string longId(250, 'S');
  ASSERT_TRUE(db_->Insert(Scanner{.Id = longId, .Name = "wide"}));

  const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
  ASSERT_TRUE(db_->Insert(UserSession{.Id = token, .IdForDeletion = "del-1", .UserId = "u1", .UserAgent = "Agent"}));
  ASSERT_TRUE(db_->Insert(UserApiKey{.Id = "k1", .Token = token, .UserId = "u1", .Name = "Key", .UsageCount = 7}));
  ASSERT_TRUE(db_->Insert(RolePermission{"r1", "users.view"}));
  ASSERT_TRUE(db_->Insert(User{.Id = "u1", .RoleId = "r1", .Username = "Alice", .Email = "alice@example.com"}));
  std::string upper = token, padded = token + " ";
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The fault as it was: other letter case and trailing spaces matched.
  ASSERT_TRUE(db_->First<UserSession>("id = ?", {upper}));
  ASSERT_TRUE(db_->First<UserApiKey>("token = ?", {padded}));

  (void)Migrate(*db_);  // reports the column it left alone
  EXPECT_EQ(Texts("SELECT COLUMN_TYPE, COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'scanners' AND COLUMN_NAME = 'id'"),
            (std::vector<std::vector<std::string>>{{"varchar(300)", "utf8mb4_general_ci"}}));
  EXPECT_EQ(db_->First<Scanner>("id = ?", {longId})->Name, "wide");
  ASSERT_TRUE(db_->Run("DROP TABLE `scanners`", {}));
  ASSERT_TRUE(Migrate(*db_));
  ExpectExactCollations();
  const char* columnsSql =
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
  ExpectColumns<UserSession>(this, Texts(columnsSql, {std::string("user_sessions")}));
  ExpectColumns<UserApiKey>(this, Texts(columnsSql, {std::string("user_api_keys")}));
  ExpectColumns<RolePermission>(this, Texts(columnsSql, {std::string("role_permissions")}));

  for (const std::string& variant : {upper, padded, std::string("DEL-1"), std::string("del-1 ")}) {
    EXPECT_FALSE(db_->First<UserSession>("id = ? OR id_for_deletion = ?", {variant, variant})) << variant;
    EXPECT_FALSE(db_->First<UserApiKey>("token = ?", {variant})) << variant;
  }
  EXPECT_EQ(*db_->Count<RolePermission>("role_id = ? OR permission_id = ?", {std::string("R1"), std::string("users.view ")}), 0);
  auto session = db_->First<UserSession>("id = ?", {token});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->UserAgent, "Agent");
  // The plain key of the old table is now stored as its digest, which compares exactly too.
  EXPECT_EQ(db_->First<UserApiKey>("token = ?", {util::Sha256Hex(token)})->UsageCount, 7u);
  std::string upperDigest = util::Sha256Hex(token);
  std::transform(upperDigest.begin(), upperDigest.end(), upperDigest.begin(), ::toupper);
  EXPECT_FALSE(db_->First<UserApiKey>("token = ?", {upperDigest}));
  // Names and e-mails still match regardless of case.
  EXPECT_EQ(db_->First<User>("username = ? AND email = ?", {std::string("ALICE"), std::string("Alice@Example.com")})->Id, "u1");
  EXPECT_EQ(db_->First<User>("role_id = ?", {std::string("r1")})->Username, "Alice");
  // The primary key still refuses a duplicate.
  EXPECT_FALSE(db_->Insert(UserSession{.Id = token}));
  ASSERT_TRUE(db_->Insert(UserSession{.Id = upper}));  // a different token now
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_EQ(*db_->Count<UserSession>("", {}), 2);
}

TEST(StoreOpen, LocalhostMeansTcpToTheConfiguredPort) {
  auto testDb = test_support::TestDatabase::Create();
  if (!testDb) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
  // On another host, "localhost" would name a different machine or none, and the test would say
  // nothing about the configured server.
  if (testDb->host != "127.0.0.1") GTEST_SKIP() << "test server is not on 127.0.0.1";
  auto settings = testDb->Settings();
  // MySQL client libraries usually take this name as a request for the local Unix socket, which
  // ignores the port.
  settings.host = "localhost";
  auto conn = Connection::Open(settings);
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = (*conn)->Execute(
      "SELECT @@port, HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()", {});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 1u);
  // The port is the server's own answer, so it shows which server was reached and not just which
  // settings were used.
  EXPECT_EQ(std::get<std::string>(r->rows[0][0]), testDb->port);
  EXPECT_NE(std::get<std::string>(r->rows[0][1]).find(':'), std::string::npos)  // "host:port" for TCP
      << std::get<std::string>(r->rows[0][1]);
}

// A write whose connection dies while the server has it may have been applied: it is reported as
// failed and never sent again (a retry would count usage_count + 1 twice, or report a stored
// insert as a duplicate).
TEST_F(StoreDatabase, WriteInterruptedOnTheServerIsNotSentAgain) {
  ASSERT_TRUE(db_->Insert(UserApiKey{.Id = "k", .Token = "t"}));
  // A second connection holds the row, so our update waits on the server until it is killed.
  auto locker = Connection::Open(testDb_->Settings());
  ASSERT_TRUE(locker);
  // The row lock lasts until the transaction ends, so it must be open before the SELECT ... FOR
  // UPDATE.
  ASSERT_TRUE((*locker)->ExecuteDirect("START TRANSACTION"));
  ASSERT_TRUE((*locker)->Execute("SELECT `id` FROM `user_api_keys` WHERE id = ? FOR UPDATE", {std::string("k")}));

  // Assigned by the writer thread and read only after the join, so no lock is needed. It starts as
  // a success, so the failure expected below must come from the update itself.
  util::Result<std::uint64_t> updated = 0;
  std::thread writer([&] {
    updated = db_->Update<UserApiKey>("id = ?", {std::string("k")}, {{"usage_count", Expr{"usage_count + 1"}}});
  });
  // Waits until the update is executing and therefore blocked on the row; a kill before that would
  // test a statement that was never run.
  const std::string waiting = WaitingConnection("UPDATE `user_api_keys`");
  ASSERT_FALSE(waiting.empty());
  auto killer = Connection::Open(testDb_->Settings());
  ASSERT_TRUE(killer);
  ASSERT_TRUE((*killer)->ExecuteDirect("KILL " + waiting));  // a numeric id read from the server
  WaitUntilGone(**killer, waiting);
  // Released only after the killed connection is gone. If the lock stayed, a wrongly repeated
  // update would hang instead of showing up as a count of 1.
  ASSERT_TRUE((*locker)->ExecuteDirect("ROLLBACK"));  // a retry would now get the row and apply
  writer.join();

  EXPECT_FALSE(updated);
  // Still 0: neither the interrupted attempt nor a repeat was applied.
  EXPECT_EQ(db_->First<UserApiKey>("id = ?", {std::string("k")})->UsageCount, 0u);
  // The pool healed: the next write runs once on a fresh connection.
  ASSERT_TRUE(db_->Update<UserApiKey>("id = ?", {std::string("k")}, {{"usage_count", Expr{"usage_count + 1"}}}));
  EXPECT_EQ(db_->First<UserApiKey>("id = ?", {std::string("k")})->UsageCount, 1u);
}

// A pooled connection that the server ended while idle is noticed before a write is sent, so the
// write goes to a fresh connection, once.
TEST_F(StoreDatabase, WriteOnConnectionKilledWhileIdleRunsOnceOnAFreshOne) {
  ASSERT_TRUE(db_->Insert(UserApiKey{.Id = "k", .Token = "t"}));
  auto update = [&] {
    return db_->Update<UserApiKey>("id = ?", {std::string("k")}, {{"usage_count", Expr{"usage_count + 1"}}});
  };
  ASSERT_TRUE(update());  // prepared and cached on the pooled connection
  // Nothing else is using the pool, so this reads the id of the same connection that has just run
  // the update.
  const std::string id = Texts("SELECT CONNECTION_ID()").at(0).at(0);
  auto killer = Connection::Open(testDb_->Settings());
  ASSERT_TRUE(killer);
  ASSERT_TRUE((*killer)->ExecuteDirect("KILL " + id));
  WaitUntilGone(**killer, id);
  auto r = update();
  ASSERT_TRUE(r) << r.error().message;
  // One affected row, reported by the attempt that reached the server.
  EXPECT_EQ(*r, 1u);
  // One use before the kill and one after it. A lost write would leave 1 and a repeated one 3.
  EXPECT_EQ(db_->First<UserApiKey>("id = ?", {std::string("k")})->UsageCount, 2u);
  EXPECT_NE(Texts("SELECT CONNECTION_ID()").at(0).at(0), id);
}

// Beginning a transaction changes nothing, so a pooled connection found dead there is replaced.
TEST_F(StoreDatabase, TransactionOnConnectionKilledWhileIdleBeginsOnAFreshOne) {
  const std::string id = Texts("SELECT CONNECTION_ID()").at(0).at(0);
  auto killer = Connection::Open(testDb_->Settings());
  ASSERT_TRUE(killer);
  ASSERT_TRUE((*killer)->ExecuteDirect("KILL " + id));
  WaitUntilGone(**killer, id);
  // The function's status decides the outcome: returning an error undoes the transaction, and an
  // empty status commits it, which the count afterwards confirms.
  auto st = db_->WithTransaction([](Executor& tx) -> util::Status {
    if (auto r = tx.Insert(Role{.Id = "after-kill"}); !r) return r;
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*db_->Count<Role>("id = ?", {std::string("after-kill")}), 1);
}

// However the function leaves, the transaction ends before its connection is used again.
TEST_F(StoreDatabase, TransactionIsRolledBackWhenItsFunctionThrows) {
  auto throwing = [](Executor& tx) -> util::Status {
    // The insert has to succeed first, so that there is something to undo when the exception is
    // thrown.
    if (auto st = tx.Insert(Role{.Id = "inside"}); !st) return st;
    throw std::runtime_error("boom");
  };
  // The exception reaches the caller unchanged; it is not turned into an error status.
  EXPECT_THROW((void)db_->WithTransaction(throwing), std::runtime_error);
  // The pool hands out the same idle connection: it is no longer inside the transaction.
  EXPECT_EQ(Texts("SELECT @@in_transaction"), (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(*db_->Count<Role>("id = ?", {std::string("inside")}), 0);
  // No lock is left behind: another connection can take the same id at once.
  auto other = Connection::Open(testDb_->Settings());
  ASSERT_TRUE(other);
  // A leftover lock then makes the insert fail after a second instead of holding up the test for
  // the server's much longer default.
  ASSERT_TRUE((*other)->ExecuteDirect("SET SESSION innodb_lock_wait_timeout = 1"));
  auto st = (*other)->Execute("INSERT INTO `roles` (`id`) VALUES (?)", {std::string("inside")});
  EXPECT_TRUE(st) << st.error().message;
}

TEST_F(StoreDatabase, TextIsStoredUnchanged) {
  // Covers quotes, backslashes, SQL text, multi-byte characters, a long value, a placeholder sign
  // and the empty string. The NUL string needs its length, 3 + 1 + 4 = 8, because a plain literal
  // would end at the NUL.
  const std::vector<std::string> texts = {
      "O'Brien \"quoted\" \\backslash\\ ; DROP TABLE users; --", "Grüße 🚀 日本語", std::string("nul\0byte", 8),
      std::string(100000, 'x'), "?", ""};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(db_->Insert(Notification{.Id = std::to_string(i), .Title = texts[i]}));
    // The text is also bound as a search value, so it has to arrive unchanged in the WHERE clause
    // as well as in the column.
    auto back = db_->First<Notification>("title = ? AND id = ?", {texts[i], std::to_string(i)});
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->Title, texts[i]) << i;
  }
  EXPECT_EQ(*db_->Count<User>("", {}), 0);  // users survived
}

TEST_F(StoreDatabase, UpdateNonEmptyWritesOnlySetFieldsAndSpaceClears) {
  GroupTaskSteps step{.Id = "s", .GroupTasksId = "g", .Step = 1, .Status = 2, .Log = "out", .Inputs = "{}"};
  ASSERT_TRUE(db_->Insert(step));
  // Fields at their zero value are left out of the update, so GroupTasksId and Log keep what they
  // had. An empty string therefore cannot clear a text; a single space counts as set and is stored
  // as it is.
  ASSERT_TRUE(db_->UpdateNonEmpty(GroupTaskSteps{.Id = "s", .Status = 1, .Inputs = " ", .EndedAt = util::Now()}));
  auto back = db_->First<GroupTaskSteps>("id = ?", {std::string("s")});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GroupTasksId, "g");
  EXPECT_EQ(back->Status, 1);
  EXPECT_EQ(back->Log, "out");
  EXPECT_EQ(back->Inputs, " ");
  EXPECT_FALSE(util::IsZero(back->EndedAt));
}

TEST_F(StoreDatabase, TransactionRollsBackOnFailureAndAggregatesHandleNull) {
  // MAX over no rows is NULL. The query itself succeeds, so the outer result holds a value while
  // the optional inside it is empty.
  auto none = db_->AggregateInt<Role>("MAX(sorting_order)");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db_->Insert(Role{.Id = "a", .SortingOrder = 0}));
  ASSERT_TRUE(db_->Insert(Role{.Id = "b", .SortingOrder = 1}));

  auto failed = db_->WithTransaction([](Executor& tx) -> util::Status {
    // The half-open range from 0 to 1 matches only "a", which moves to 1 before the function
    // reports failure.
    auto r = tx.Update<Role>("sorting_order >= ? AND sorting_order < ?", {std::int64_t{0}, std::int64_t{1}},
                             {{"sorting_order", Expr{"sorting_order + 1"}}});
    if (!r) return std::unexpected(r.error());
    return util::Fail("stop");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(**db_->AggregateInt<Role>("MAX(sorting_order)"), 1);
  // If the update had stayed, both roles would have order 1 and the count would be 2.
  EXPECT_EQ(*db_->Count<Role>("sorting_order = ?", {std::int64_t{1}}), 1);

  auto swapped = db_->WithTransaction([](Executor& tx) -> util::Status {
    // Only "b" has order 1, so it drops to 0. Now both roles have 0, which is why the next update
    // picks "a" by its id.
    if (auto r = tx.Update<Role>("sorting_order = ?", {std::int64_t{1}}, {{"sorting_order", Expr{"sorting_order - 1"}}}); !r)
      return std::unexpected(r.error());
    if (auto r = tx.Update<Role>("id = ?", {std::string("a")}, {{"sorting_order", std::int64_t{1}}}); !r)
      return std::unexpected(r.error());
    return {};
  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(db_->First<Role>("sorting_order = ?", {std::int64_t{0}})->Id, "b");
}

TEST_F(StoreDatabase, PagesAreCountedAndReadNewestFirst) {
  for (int i = 0; i < 11; ++i) {
    // Ids run from "00" to "10", with creation times one second apart, so the highest id is the
    // newest.
    Notification n{.Id = fmt::format("{:02}", i), .UserId = "u",
                   .CreatedAt = util::Time{std::chrono::milliseconds{1700000000000LL + i * 1000}}};
    ASSERT_TRUE(db_->Insert(n));
  }
  // 11 rows at 10 per page round up to 2 pages; no rows give 0 pages, not 1.
  EXPECT_EQ(*db_->GetTotalPages<Notification>(10, "user_id = ?", {std::string("u")}), 2);
  EXPECT_EQ(*db_->GetTotalPages<Notification>(10, "user_id = ?", {std::string("x")}), 0);
  // Page numbers start at 1, and 0 is taken as the first page too: it returns the ten newest rows,
  // and page 2 holds the one left over.
  auto first = db_->DbPageQuery<Notification>(0, 10, "created_at DESC", "user_id = ?", {std::string("u")});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 10u);
  EXPECT_EQ(first->front().Id, "10");
  auto second = db_->DbPageQuery<Notification>(2, 10, "created_at DESC", "user_id = ?", {std::string("u")});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().Id, "00");
}

TEST(StoreOpen, BadLoginFailsWithoutShowingThePassword) {
  auto testDb = test_support::TestDatabase::Create();
  if (!testDb) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
  auto settings = testDb->Settings();
  // Characters with a meaning in SQL or in URLs, so that the password has to pass through as plain
  // text and must not turn up in the error message.
  settings.password = "wrong'pa@ss:word/?";
  auto db = Database::Open(settings);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message.find(settings.password), std::string::npos) << db.error().message;
  // A port that is not a number makes opening fail with an error, not an exception.
  settings.port = "not-a-port";
  EXPECT_FALSE(Database::Open(settings));
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// Turns on the statement log and captures standard output around a read that finds nothing, an
// insert and a duplicate insert. The secret is the row's id, so it is a bound value in the
// statements and part of the server's duplicate-key message.
TEST_F(StoreDatabase, StatementLogShowsPlaceholdersNeverValues) {
  const std::string secret = "tok3n-s3cret-value";
  SetStatementLog(true);
  ::testing::internal::CaptureStdout();
  (void)db_->First<UserSession>("id = ?", {secret});
  ASSERT_TRUE(db_->Insert(UserSession{.Id = secret}));
  (void)db_->Insert(UserSession{.Id = secret});  // duplicate key: the server's message quotes the value
  std::string out = ::testing::internal::GetCapturedStdout();
  // Switched off again so that later tests in the same process do not log.
  SetStatementLog(false);
  // These three checks show that the log really wrote something; without them, the absence of the
  // secret would prove nothing.
  EXPECT_NE(out.find("record not found ["), std::string::npos) << out;
  EXPECT_NE(out.find("ms] SELECT `id`, `id_for_deletion`"), std::string::npos) << out;
  EXPECT_NE(out.find("Error 1062"), std::string::npos) << out;
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

}  // namespace
}  // namespace store
