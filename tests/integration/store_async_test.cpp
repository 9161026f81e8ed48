// Statements from coroutines (store::async): the rows, errors and retries of store::DB(), with
// reads pipelined on the io_context's connections and everything else on a pool of driver
// connections per io_context.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/async.hpp"
#include "support/test_database.hpp"

namespace store {
namespace {

namespace net = boost::asio;
using async::Task;

// (Values are named before each co_await: GCC 12 cannot keep brace-initialised temporaries alive
// across a suspension. gtest's ASSERT_* return, which a coroutine cannot: EXPECT_* only there.)
class StoreAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    testDb_ = test_support::TestDatabase::Create();
    if (!testDb_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    auto st = InitDatabase(testDb_->Settings(), false);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Runs each coroutine on one io_context and thread until all have finished.
  static void RunAll(std::vector<std::function<Task<void>()>> bodies) {
    net::io_context ctx;
    for (auto& body : bodies) {
      net::co_spawn(ctx, std::move(body), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    ctx.run();
  }
  static void Run1(std::function<Task<void>()> body) { RunAll({std::move(body)}); }

  static std::string Text(const Cell& c) {
    const auto* t = std::get_if<std::string>(&c);
    return t ? *t : "(not text)";
  }

  // The blocking path's answer, for comparison (empty when it failed, with the failure reported).
  static QueryResult Blocking(const std::string& sql) {
    auto r = DB().Run(sql, {});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : QueryResult{};
  }

  std::unique_ptr<test_support::TestDatabase> testDb_;
};

TEST_F(StoreAsync, RowsValuesAndErrorsAreThoseOfTheBlockingPath) {
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(DB().Insert(User{.Id = id, .Username = "same", .Email = id}));
  util::Time at = util::Now();
  const std::string sql = "SELECT ?, ?, ?, ?, ?, ?, ?, ?";
  const Args values{std::string("t\xC3\xA9xt"), std::int64_t{-5}, std::uint64_t{18446744073709551615ull}, true,
                    2.5, nullptr, at, util::kZeroTime};
  auto blocking = DB().Run(sql, values);
  ASSERT_TRUE(blocking) << blocking.error().message;

  Run1([&]() -> Task<void> {
    auto r = co_await async::Run(sql, values);
    EXPECT_TRUE(r) << r.error().message;
    if (r) {
      EXPECT_EQ(r->rows, blocking->rows);
      EXPECT_EQ(r->columns, blocking->columns);
    }

    std::vector<std::string> columns{"id", "email"};
    Args same{std::string("same")};
    auto first = co_await async::First<User>("username = ?", same, columns);
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first->Id, "a");
      EXPECT_EQ(first->Email, "a");
      EXPECT_EQ(first->Username, "");  // not selected
    }
    Query ordered{"username = ?", same, {}, "id DESC", 2, 0};
    auto two = co_await async::Find<User>(ordered);
    EXPECT_TRUE(two);
    EXPECT_TRUE(two && two->size() == 2u);
    if (two && two->size() == 2u) {
      EXPECT_EQ((*two)[0].Id, "c");
      EXPECT_EQ((*two)[1].Id, "b");
      EXPECT_EQ((*two)[0].CreatedAt, DB().First<User>("id = ?", {std::string("c")})->CreatedAt);
    }

    Args nobody{std::string("nobody")};
    auto none = co_await async::First<User>("username = ?", nobody);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_TRUE(IsNotFound(none.error()));
    }

    auto bad = co_await async::Run("SELECT no_such_column FROM users", {});
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_NE(bad.error().message.find("Unknown column"), std::string::npos) << bad.error().message;
    }
    Args one{std::int64_t{1}};
    auto wrongCount = co_await async::Run("SELECT ?, ?", one);
    EXPECT_FALSE(wrongCount);

    // Writes go through too, and the connection is still good after the errors above.
    Args update{std::string("new@example.com"), std::string("b")};
    auto changed = co_await async::Run("UPDATE users SET email = ? WHERE id = ?", update);
    EXPECT_TRUE(changed);
    if (changed) {
      EXPECT_EQ(changed->affectedRows, 1u);
    }
  });
  EXPECT_EQ(DB().First<User>("id = ?", {std::string("b")})->Email, "new@example.com");
}

// A locking read is never pipelined: it runs through the driver, one statement per connection.
constexpr const char* kDriverSleep = "SELECT CONNECTION_ID(), SLEEP(0.05) FROM DUAL FOR UPDATE";

TEST_F(StoreAsync, StatementsBeyondThePoolWaitForAConnectionAndAllFinish) {
  // Three times as many slow statements as one context keeps connections: all run, on at most
  // kConnectionsPerContext connections.
  std::set<std::string> connections;
  int finished = 0;
  std::vector<std::function<Task<void>()>> bodies;
  for (std::size_t i = 0; i < 3 * async::kConnectionsPerContext; ++i) {
    bodies.push_back([&]() -> Task<void> {
      auto r = co_await async::Run(kDriverSleep, {});
      EXPECT_TRUE(r) << r.error().message;
      if (r) connections.insert(Text(r->rows.at(0).at(0)));
      ++finished;
    });
  }
  auto started = std::chrono::steady_clock::now();
  RunAll(std::move(bodies));
  EXPECT_EQ(finished, static_cast<int>(3 * async::kConnectionsPerContext));
  EXPECT_LE(connections.size(), async::kConnectionsPerContext);
  // They ran side by side, several at a time, not one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50 * 3 * async::kConnectionsPerContext));
}

TEST_F(StoreAsync, ReadsStartedTogetherShareOneConnectionAndEachGetsItsOwnAnswer) {
  Run1([&]() -> Task<void> {
    // A first read opens the connection and prepares; then three go out together, the middle
    // one refused by the server.
    const std::string sql = "SELECT CONNECTION_ID(), ?";
    Args warmValue{std::string("warm")}, aValue{std::string("a")}, cValue{std::string("c")};
    auto warm = co_await async::Run(sql, warmValue);
    EXPECT_TRUE(warm);
    auto a = co_await async::Start(sql, aValue);
    auto bad = co_await async::Start("SELECT no_such_column FROM users", {});
    auto c = co_await async::Start(sql, cValue);
    auto ra = co_await a.Get();
    auto rbad = co_await bad.Get();
    auto rc = co_await c.Get();
    EXPECT_TRUE(ra && rc);
    if (warm && ra && rc) {
      EXPECT_EQ(Text(ra->rows.at(0).at(1)), "a");
      EXPECT_EQ(Text(rc->rows.at(0).at(1)), "c");
      EXPECT_EQ(Text(ra->rows.at(0).at(0)), Text(warm->rows.at(0).at(0)));
      EXPECT_EQ(Text(rc->rows.at(0).at(0)), Text(warm->rows.at(0).at(0)));
    }
    EXPECT_FALSE(rbad);
    if (!rbad) {
      EXPECT_NE(rbad.error().message.find("Error 1054 (42S22): Unknown column"), std::string::npos) << rbad.error().message;
    }
    // Awaited in another order than started, and many at once beyond one connection's batch.
    std::vector<async::Pending> many;
    for (int i = 0; i < 40; ++i) {
      Args value{std::int64_t{i}};
      many.push_back(co_await async::Start("SELECT ? + 1", value));
    }
    for (int i = 39; i >= 0; --i) {
      auto r = co_await many[static_cast<std::size_t>(i)].Get();
      EXPECT_TRUE(r);
      if (r) {
        EXPECT_EQ(Text(r->rows.at(0).at(0)), std::to_string(i + 1));
      }
    }
  });
}

TEST_F(StoreAsync, PipelinedReadsReadEveryColumnAsTheDriverDoes) {
  ASSERT_TRUE(DB().Run(
      "CREATE TABLE wire_types (id INT PRIMARY KEY, i INT, u INT UNSIGNED, b BIGINT, ub BIGINT UNSIGNED, t TINYINT, "
      "s SMALLINT, m MEDIUMINT, dec_ DECIMAL(10,3), v VARCHAR(40), txt MEDIUMTEXT, bin VARBINARY(8), e ENUM('x','y'), "
      "dt DATETIME(3), d DATE, ts TIMESTAMP(3) NULL, j JSON, f DOUBLE, tm TIME)", {}));
  ASSERT_TRUE(DB().Run(
      "INSERT INTO wire_types VALUES "
      "(1, -2147483648, 4294967295, -9223372036854775808, 18446744073709551615, -128, -32768, -8388608, -1234567.891, "
      "'t\xC3\xA9xt', REPEAT('long text ', 30000), X'00FF10', 'y', '2026-03-29 02:30:00.125', '2026-12-21', "
      "'2026-12-21 14:30:45.500', '{\"a\": [1, 2]}', 2.5, '-838:59:59'),"
      "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '0000-00-00 00:00:00', "
      "'0000-00-00', NULL, NULL, NULL, NULL),"
      "(3, 0, 0, 0, 0, 0, 0, 0, 0, '', '', '', 'x', '1970-01-01 00:00:00', '1000-01-01', NULL, '[]', 0, '00:00:00')", {}));
  // Without the floating point and TIME columns the read is pipelined; with them it goes to the
  // driver. Either way the answer is the blocking path's.
  for (const char* sql : {"SELECT id, i, u, b, ub, t, s, m, dec_, v, txt, bin, e, dt, d, ts, j FROM wire_types ORDER BY id",
                          "SELECT * FROM wire_types ORDER BY id"}) {
    auto blocking = DB().Run(sql, {});
    ASSERT_TRUE(blocking) << blocking.error().message;
    ASSERT_EQ(blocking->rows.size(), 3u);
    Run1([&]() -> Task<void> {
      // Twice: the second runs the statement prepared by the first.
      for (int round = 0; round < 2; ++round) {
        auto r = co_await async::Run(sql, {});
        EXPECT_TRUE(r) << r.error().message;
        if (r) {
          EXPECT_EQ(r->columns, blocking->columns) << sql;
          EXPECT_TRUE(r->rows == blocking->rows) << sql;
        }
      }
    });
  }
}

TEST_F(StoreAsync, ATableThatChangesShapeIsReadWithItsNewColumns) {
  ASSERT_TRUE(DB().Run("CREATE TABLE wire_shape (id INT PRIMARY KEY, name VARCHAR(10))", {}));
  ASSERT_TRUE(DB().Run("INSERT INTO wire_shape VALUES (1, 'one')", {}));
  const std::string sql = "SELECT * FROM wire_shape";
  Run1([&]() -> Task<void> {
    auto before = co_await async::Run(sql, {});
    EXPECT_TRUE(before);
    if (before) {
      EXPECT_EQ(before->columns, (std::vector<std::string>{"id", "name"}));
    }
    // The statement stays prepared on the connection while the table changes under it.
    auto altered = DB().Run("ALTER TABLE wire_shape ADD COLUMN extra VARCHAR(5) NOT NULL DEFAULT 'x'", {});
    EXPECT_TRUE(altered);
    auto after = co_await async::Run(sql, {});
    EXPECT_TRUE(after) << after.error().message;
    if (after) {
      EXPECT_EQ(after->columns, (std::vector<std::string>{"id", "name", "extra"}));
      EXPECT_TRUE(after->rows == Blocking(sql).rows);
    }
    // Now with a column only the driver reads.
    auto doubled = DB().Run("ALTER TABLE wire_shape ADD COLUMN ratio DOUBLE NOT NULL DEFAULT 0.25", {});
    EXPECT_TRUE(doubled);
    for (int round = 0; round < 2; ++round) {
      auto last = co_await async::Run(sql, {});
      EXPECT_TRUE(last) << last.error().message;
      if (last) {
        EXPECT_EQ(last->columns.size(), 4u);
        EXPECT_TRUE(last->rows == Blocking("SELECT id, name, extra, ratio FROM wire_shape").rows);
      }
    }
  });
  // The blocking path's statement, cached before the last change, may fail once (the driver
  // finds more columns than it bound) but is then prepared afresh.
  (void)DB().Run(sql, {});
  EXPECT_EQ(Blocking(sql).columns.size(), 4u);
}

TEST_F(StoreAsync, AReadOnAKilledConnectionIsSentAgainOnAFreshOne) {
  Run1([&]() -> Task<void> {
    auto id = co_await async::Run("SELECT CONNECTION_ID()", {});
    EXPECT_TRUE(id);
    if (!id) co_return;
    std::string before = Text(id->rows.at(0).at(0));
    // Killed while idle in the pool, as a restart or an idle time-out of the server would.
    auto killed = DB().Run("KILL " + before, {});
    EXPECT_TRUE(killed) << killed.error().message;
    net::steady_timer settle(co_await net::this_coro::executor, std::chrono::milliseconds(100));
    co_await settle.async_wait(net::use_awaitable);
    auto again = co_await async::Run("SELECT CONNECTION_ID()", {});
    EXPECT_TRUE(again) << again.error().message;
    if (again) {
      EXPECT_NE(Text(again->rows.at(0).at(0)), before);
    }
  });
}

TEST_F(StoreAsync, AfterEveryConnectionWasKilledTheNextReadStillSucceeds) {
  // As after a restart of the database: all of the context's idle connections are gone at once,
  // and the one retry of a read must not land on another dead one.
  net::io_context ctx;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < async::kConnectionsPerContext; ++i) {
    net::co_spawn(ctx, [&]() -> Task<void> {
      auto r = co_await async::Run(kDriverSleep, {});
      if (r) ids.insert(Text(r->rows.at(0).at(0)));
    }, net::detached);
  }
  util::Result<QueryResult> pipelined = util::Fail("not run");
  net::co_spawn(ctx, [&]() -> Task<void> { pipelined = co_await async::Run("SELECT CONNECTION_ID()", {}); }, net::detached);
  ctx.run();
  ASSERT_EQ(ids.size(), async::kConnectionsPerContext);
  ASSERT_TRUE(pipelined);
  ids.insert(Text(pipelined->rows.at(0).at(0)));
  for (const auto& id : ids) ASSERT_TRUE(DB().Run("KILL " + id, {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ctx.restart();
  util::Result<QueryResult> after = util::Fail("not run");
  util::Result<QueryResult> afterPipelined = util::Fail("not run");
  net::co_spawn(ctx, [&]() -> Task<void> { after = co_await async::Run(kDriverSleep, {}); }, net::detached);
  net::co_spawn(ctx, [&]() -> Task<void> { afterPipelined = co_await async::Run("SELECT CONNECTION_ID()", {}); }, net::detached);
  ctx.run();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(ids.count(Text(after->rows.at(0).at(0))), 0u);
  ASSERT_TRUE(afterPipelined) << afterPipelined.error().message;
  EXPECT_EQ(ids.count(Text(afterPipelined->rows.at(0).at(0))), 0u);
}

TEST_F(StoreAsync, ReadsQueuedOnAConnectionKilledUnderThemAreEachSentAgainOnce) {
  std::vector<util::Result<QueryResult>> results(5, util::Fail("not run"));
  std::string first;
  Run1([&]() -> Task<void> {
    auto id = co_await async::Run("SELECT CONNECTION_ID()", {});
    EXPECT_TRUE(id);
    if (!id) co_return;
    first = Text(id->rows.at(0).at(0));
    std::vector<async::Pending> reads;
    for (int i = 0; i < 5; ++i) {
      Args value{std::int64_t{i}};
      reads.push_back(co_await async::Start("SELECT CONNECTION_ID(), SLEEP(0.1), ?", value));
    }
    // Killed while the first of them runs.
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(DB().Run("KILL " + first, {}));
    });
    for (std::size_t i = 0; i < reads.size(); ++i) results[i] = co_await reads[i].Get();
    killer.join();
  });
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
    EXPECT_NE(Text(results[i]->rows.at(0).at(0)), first);
    EXPECT_EQ(Text(results[i]->rows.at(0).at(2)), std::to_string(i));
  }
}

TEST_F(StoreAsync, AContextStoppedWhileAStatementWaitsEndsCleanly) {
  // The coroutine is destroyed half way; its connection is dropped, nothing crashes or leaks.
  // Both ways: a pipelined read and one through the driver.
  auto ctx = std::make_unique<net::io_context>();
  bool finished = false;
  for (const char* sql : {"SELECT SLEEP(5)", "SELECT SLEEP(5) FROM DUAL FOR UPDATE"}) {
    net::co_spawn(*ctx, [&, sql]() -> Task<void> {
      auto r = co_await async::Run(sql, {});
      finished = true;
    }, [](std::exception_ptr) {});
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->stop();
  });
  ctx->run();
  stopper.join();
  ctx.reset();
  EXPECT_FALSE(finished);
  // The database still serves the next context.
  bool ok = false;
  Run1([&]() -> Task<void> {
    auto r = co_await async::Run("SELECT 1", {});
    ok = r.has_value();
  });
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace store
