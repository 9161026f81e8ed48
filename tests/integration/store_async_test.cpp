// Statements from coroutines (store::async): the rows, errors and retries of store::DB(), on a
// pool of connections per io_context.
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

TEST_F(StoreAsync, StatementsBeyondThePoolWaitForAConnectionAndAllFinish) {
  // Three times as many slow statements as one context keeps connections: all run, on at most
  // kConnectionsPerContext connections.
  std::set<std::string> connections;
  int finished = 0;
  std::vector<std::function<Task<void>()>> bodies;
  for (std::size_t i = 0; i < 3 * async::kConnectionsPerContext; ++i) {
    bodies.push_back([&]() -> Task<void> {
      auto r = co_await async::Run("SELECT CONNECTION_ID(), SLEEP(0.05)", {});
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
      auto r = co_await async::Run("SELECT CONNECTION_ID(), SLEEP(0.05)", {});
      if (r) ids.insert(Text(r->rows.at(0).at(0)));
    }, net::detached);
  }
  ctx.run();
  ASSERT_EQ(ids.size(), async::kConnectionsPerContext);
  for (const auto& id : ids) ASSERT_TRUE(DB().Run("KILL " + id, {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ctx.restart();
  util::Result<QueryResult> after = util::Fail("not run");
  net::co_spawn(ctx, [&]() -> Task<void> { after = co_await async::Run("SELECT CONNECTION_ID()", {}); }, net::detached);
  ctx.run();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(ids.count(Text(after->rows.at(0).at(0))), 0u);
}

TEST_F(StoreAsync, AContextStoppedWhileAStatementWaitsEndsCleanly) {
  // The coroutine is destroyed half way; its connection is dropped, nothing crashes or leaks.
  auto ctx = std::make_unique<net::io_context>();
  bool finished = false;
  net::co_spawn(*ctx, [&]() -> Task<void> {
    auto r = co_await async::Run("SELECT SLEEP(5)", {});
    finished = true;
  }, [](std::exception_ptr) {});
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
