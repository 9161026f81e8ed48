// The pipelined read path held to the driver, and the schema's lookup index: every record read
// of the server through both paths with the answers compared, statements that fail on the
// server, and the migration that adds the index to old and new tables alike.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/async.hpp"
#include "support/private_mariadb.hpp"
#include "support/test_database.hpp"

namespace store {
namespace {

namespace net = boost::asio;
using async::Task;

class StorePipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    testDb_ = test_support::TestDatabase::Create();
    if (!testDb_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    auto st = InitDatabase(testDb_->Settings(), false);
    ASSERT_TRUE(st) << st.error().message;
  }
  void TearDown() override { async::SetCompareWithDriver(false); }

  static void Run(std::function<Task<void>()> body) {
    net::io_context ctx;
    net::co_spawn(ctx, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
  }

  std::int64_t Number(const std::string& sql) {
    auto r = DB().Run(sql, {});
    if (!r || r->rows.empty()) return -1;
    const auto* t = std::get_if<std::string>(&r->rows[0].back());
    return t ? std::stoll(*t) : -1;
  }

  std::unique_ptr<test_support::TestDatabase> testDb_;
};

// Reads all rows of T through the pipeline (each compared with the driver's answer) and the
// first of them by id with a few columns.
template <class T>
Task<void> ReadBothWays(std::size_t expected) {
  Query all{"", {}, {}, "", -1, 0};
  auto rows = co_await async::Find<T>(all);
  EXPECT_TRUE(rows);
  if (rows) {
    EXPECT_EQ(rows->size(), expected);
  }
  Query page{"", {}, {}, "", 1, 1};
  auto second = co_await async::Find<T>(page);
  EXPECT_TRUE(second);
}

TEST_F(StorePipeline, EveryRecordReadsAsTheDriverReadsIt) {
  const util::Time now = util::Now();
  const std::string text = "t\xC3\xA9xt \xF0\x9F\x98\x80 'quoted' \"double\" \\ back";
  const std::string longText(70000, 'x');
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const util::Time at = i == 0 ? util::kZeroTime : now - std::chrono::hours(24 * 400 * i);
    ASSERT_TRUE(DB().Insert(User{.Id = "u" + n, .RoleId = "r", .Avatar = "", .Username = text + n, .Email = n,
                                 .Password = "$2b$10$abc", .Deactivated = i == 1, .LastOnline = at}));
    ASSERT_TRUE(DB().Insert(UserSession{.Id = "s" + n, .IdForDeletion = n, .UserId = "u0", .UserAgent = text,
                                        .LastUsed = at, .ExpiresAt = now}));
    ASSERT_TRUE(DB().Insert(GroupTasks{.Id = "g" + n, .CreatorUserId = "u0", .Category = "c", .GroupId = n,
                                       .GroupName = text, .Description = "", .CurrentTasksStep = 255,
                                       .NumberOfSteps = static_cast<std::uint8_t>(i), .Status = 4,
                                       .GlobalInputs = i == 2 ? "" : "{\"a\": [1, 2.5, null]}", .StartedAt = now,
                                       .EndedAt = at}));
    ASSERT_TRUE(DB().Insert(GroupTaskSteps{.Id = "gs" + n, .GroupTasksId = "g0", .CreatorUserId = "u0",
                                           .Step = static_cast<std::uint8_t>(i), .Status = 5,
                                           .Log = i == 1 ? std::string(65535, 'l') : text, .Inputs = "{}",
                                           .Files = "[]", .StartedAt = at, .EndedAt = at}));
    ASSERT_TRUE(DB().Run("INSERT INTO scanners (id, session, name, used_by_user_id, user_agent, last_used, "
                         "registered_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         {"sc" + n, text, n, "", "", at, now}));
    ASSERT_TRUE(DB().Insert(Role{.Id = "r" + n, .Master = i == 0, .DisplayName = text, .Description = longText,
                                 .SortingOrder = i == 2 ? -9223372036854775807LL : i}));
    ASSERT_TRUE(DB().Insert(RolePermission{.RoleId = "r" + n, .PermissionId = "p." + n}));
    ASSERT_TRUE(DB().Insert(UserApiKey{.Id = "k" + n, .Token = std::string(36, static_cast<char>('a' + i)),
                                       .UserId = "u0", .Name = text,
                                       .UsageCount = i == 2 ? 18446744073709551615ull : 0, .LastUsed = at}));
    ASSERT_TRUE(DB().Insert(EquipmentDocumentation{.Id = "e" + n, .StockItemId = "123", .Type = 2, .Title = text,
                                                   .Notes = "{\"ops\": []}", .CreatedByUserId = "u0"}));
    ASSERT_TRUE(DB().Insert(Notification{.Id = "n" + n, .Type = 1, .UserId = "u0", .Title = text}));
    ASSERT_TRUE(DB().Insert(LogManagerServerConnection{.Id = "l" + n, .DisplayName = text, .Address = "http://x"}));
  }

  async::SetCompareWithDriver(true);
  const std::uint64_t before = async::DriverMismatches();
  Run([]() -> Task<void> {
    co_await ReadBothWays<User>(3);
    co_await ReadBothWays<UserSession>(3);
    co_await ReadBothWays<GroupTasks>(3);
    co_await ReadBothWays<GroupTaskSteps>(3);
    co_await ReadBothWays<Scanner>(3);
    co_await ReadBothWays<Role>(3);
    co_await ReadBothWays<RolePermission>(3);
    co_await ReadBothWays<UserApiKey>(3);
    co_await ReadBothWays<EquipmentDocumentation>(3);
    co_await ReadBothWays<Notification>(3);
    co_await ReadBothWays<LogManagerServerConnection>(3);
    // The reads of the profile route, as it starts them (together, on one connection).
    Args session{std::string("s1")};
    auto s = co_await async::StartFirst<UserSession>("id = ?", session);
    std::vector<std::string> columns{"id", "email"};
    Args user{std::string("u0")};
    auto u = co_await async::StartFirst<User>("id = ?", user, columns);
    Query ofUser{"user_id = ?", {std::string("u0")}};
    auto k = co_await async::StartFind<UserApiKey>(ofUser);
    auto ss = co_await async::StartFind<UserSession>(ofUser);
    EXPECT_TRUE(co_await s.One());
    EXPECT_TRUE(co_await u.One());
    auto keys = co_await k.Rows();
    EXPECT_TRUE(keys && keys->size() == 3u);
    auto sessions = co_await ss.Rows();
    EXPECT_TRUE(sessions && sessions->size() == 3u);
  });
  EXPECT_EQ(async::DriverMismatches(), before);
}

// A read the server refuses at execute time (a subquery that finds more than one row) fails
// like the driver's, and the connection keeps no statements behind however often it fails:
// only the failed command's own statement is closed, never the one a newer read of the same
// text is preparing meanwhile (here: started between two failures that a slow read keeps
// apart).
TEST_F(StorePipeline, FailingExecutesNeitherHangNorLeakStatements) {
  // A server of its own: its count of prepared statements is then this test's alone.
  auto own = test_support::PrivateMariaDb::Start();
  if (!own) return;
  store::ConnectionSettings settings = own->ServerSettings();
  settings.database = own->database;
  ASSERT_TRUE(InitDatabase(settings, false));
  ASSERT_TRUE(DB().Run("CREATE TABLE two_rows (n INT PRIMARY KEY)", {}));
  ASSERT_TRUE(DB().Run("INSERT INTO two_rows VALUES (1), (2)", {}));
  const std::string failing = "SELECT (SELECT n FROM two_rows WHERE n > ?) AS only_one";
  int failed = 0, answered = 0;
  // Counted while the context's connections live (their statements end with them).
  std::int64_t before = -1, after = -1;
  Run([&]() -> Task<void> {
      for (int round = 0; round < 155; ++round) {
        if (round == 5) before = Number("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
        Args zero{std::int64_t{0}}, zeroToo{std::int64_t{0}}, one{std::int64_t{1}};
        auto first = co_await async::Start(failing, std::move(zero));
        auto slow = co_await async::Start("SELECT SLEEP(0.005)", {});
        auto second = co_await async::Start(failing, std::move(zeroToo));
        auto r1 = co_await first.Get();
        // The first failure is in; the second is still to come behind the slow read.
        auto third = co_await async::Start(failing, std::move(one));
        auto r2 = co_await slow.Get();
        auto r3 = co_await second.Get();
        auto r4 = co_await third.Get();
        for (auto* r : {&r1, &r3}) {
          if (*r) continue;
          ++failed;
          EXPECT_NE(r->error().message.find("1242"), std::string::npos) << r->error().message;
        }
        EXPECT_TRUE(r2);
        EXPECT_TRUE(r4) << (r4 ? "" : r4.error().message);
        if (r4) ++answered;
      }
      after = Number("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
  });
  EXPECT_EQ(failed, 2 * 155);
  EXPECT_EQ(answered, 155);
  EXPECT_LE(after, before + 4) << "prepared statements grew from " << before << " to " << after;
}

// As after a restart or the server's idle time-out: every pipelined connection of a context is
// closed by the server at once while idle. The reads that follow are answered on new
// connections; none is sent onto one dead connection and then, lost, onto the next.
TEST_F(StorePipeline, ReadsAfterEveryPipelinedConnectionWasClosedAreAnswered) {
  net::io_context ctx;
  std::set<std::string> ids;
  // `waves` of n reads, 150 ms apart: a connection that holds kBatchDepth reads has another
  // opened beside it meanwhile.
  auto burst = [&](int n, int waves, std::vector<util::Result<QueryResult>>& out) {
    net::co_spawn(ctx, [&, n, waves]() -> Task<void> {
      std::vector<async::Pending> reads;
      for (int w = 0; w < waves; ++w) {
        for (int i = 0; i < n; ++i) reads.push_back(co_await async::Start("SELECT CONNECTION_ID(), SLEEP(0.005)", {}));
        net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(150));
        co_await pause.async_wait(net::use_awaitable);
      }
      for (auto& r : reads) out.push_back(co_await r.Get());
    }, [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
    ctx.restart();
  };
  std::vector<util::Result<QueryResult>> busy;
  burst(static_cast<int>(async::kBatchDepth) + 8, 3, busy);
  for (const auto& r : busy) {
    ASSERT_TRUE(r) << r.error().message;
    ids.insert(std::get<std::string>(r->rows.at(0).at(0)));
  }
  ASSERT_GE(ids.size(), 2u) << "the busy spell opened only one connection: the test proves nothing";
  for (const auto& id : ids) ASSERT_TRUE(DB().Run("KILL " + id, {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  std::vector<util::Result<QueryResult>> after;
  burst(8, 1, after);
  for (const auto& r : after) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ids.count(std::get<std::string>(r->rows.at(0).at(0))), 0u);
  }
}

TEST_F(StorePipeline, SessionsAreLookedUpByUserThroughAnIndexOnNewAndOldTables) {
  const std::string indexes =
      "SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = 'user_sessions' AND COLUMN_NAME = 'user_id' AND SEQ_IN_INDEX = 1";
  EXPECT_EQ(Number(indexes), 1);  // made with the table
  ASSERT_TRUE(Migrate(DB()));
  EXPECT_EQ(Number(indexes), 1);  // and not again
  // A table of an earlier version, rows and all, gets it too.
  ASSERT_TRUE(DB().Insert(UserSession{.Id = "old", .IdForDeletion = "d", .UserId = "u"}));
  ASSERT_TRUE(DB().Run("DROP INDEX `idx_user_sessions_user_id` ON `user_sessions`", {}));
  EXPECT_EQ(Number(indexes), 0);
  ASSERT_TRUE(Migrate(DB()));
  EXPECT_EQ(Number(indexes), 1);
  EXPECT_TRUE(DB().First<UserSession>("user_id = ?", {std::string("u")}));
  auto plan = DB().Run("EXPLAIN SELECT * FROM user_sessions WHERE user_id = ?", {std::string("u")});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->rows.empty());
}

}  // namespace
}  // namespace store
