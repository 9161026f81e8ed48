// Pieces of the database fault handling that need no database: the statement time limit
// setting, the bound on threads that wait on the database, and the reply reader of pipelined
// reads on answers a server may give.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "http/worker_pool.hpp"
#include "store/waiters.hpp"
#include "store/wire.hpp"

namespace {

TEST(StatementTimeoutSetting, WholeMillisecondsInRangeElseTheDefault) {
  struct Case {
    const char* text;
    std::int64_t ms;
  } cases[] = {{"", 10000},    {"2500", 2500}, {"100", 100},  {"3600000", 3600000}, {"99", 10000},
               {"-5", 10000},  {"1e4", 10000}, {"10s", 10000}, {"3600001", 10000},  {" 500", 10000}};
  for (const auto& c : cases) EXPECT_EQ(config::ParseStatementTimeoutMs(c.text), c.ms) << c.text;
  auto cfg = config::ConfigFromLookup([](std::string_view key) -> std::optional<std::string> {
    if (key == "MARIADB_STATEMENT_TIMEOUT_MS") return "1500";
    return std::nullopt;
  });
  EXPECT_EQ(cfg.MariaDB.StatementTimeoutMs, 1500);
  // Environment only: the .env template does not name it.
  EXPECT_EQ(std::string_view(config::kEnvTemplate).find("STATEMENT_TIMEOUT"), std::string_view::npos);
}

TEST(DatabaseWaiters, WorkerThreadsPastTheBoundFailAfterAShortWaitAndTheRestStayFree) {
  http::WorkerPool pool(8);
  const std::size_t bound = pool.DatabaseWaiters();
  EXPECT_EQ(bound, 4u);  // 8 threads, 4 kept from the database
  // Every worker tries to "wait on the database" at once: only `bound` get in, the others are
  // turned away after the queue wait, and their threads run the next task.
  std::atomic<int> admitted{0}, refused{0}, others{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 8; ++i) {
    pool.Post([&] {
      store::WaiterSlot slot;
      if (!slot) {
        ++refused;
        return;
      }
      ++admitted;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  for (int i = 0; i < 20; ++i) pool.Post([&] { ++others; });
  for (int i = 0; i < 3000 && (others < 20 || refused < 8 - static_cast<int>(bound)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(others.load(), 20);
  EXPECT_EQ(admitted.load(), static_cast<int>(bound));
  EXPECT_EQ(refused.load(), 8 - static_cast<int>(bound));
  release = true;
  pool.Stop();
  // A thread outside the pool (hub, runner) is never turned away, and nested uses count once.
  store::WaiterLimit one(1);
  store::SetThreadWaiterLimit(&one);
  {
    store::WaiterSlot outer;
    store::WaiterSlot inner;
    EXPECT_TRUE(outer);
    EXPECT_TRUE(inner);
    EXPECT_EQ(one.Inside(), 1u);
  }
  EXPECT_EQ(one.Inside(), 0u);
  store::SetThreadWaiterLimit(nullptr);
}

// A burst on a healthy database: a place that frees within the queue wait is taken, one that stays
// held (a stalled database) is not, and once the bound has been reached for a while without a
// place given back there is no wait.
TEST(DatabaseWaiters, APlaceFreedWithinTheQueueWaitIsTaken) {
  using namespace std::chrono_literals;
  for (auto [hold, admitted] : {std::pair{30ms, true}, std::pair{600ms, false}}) {
    store::WaiterLimit limit(1, 200ms);
    ASSERT_TRUE(limit.TryEnter());
    std::thread holder([&, hold = hold] {
      std::this_thread::sleep_for(hold);
      limit.Leave();
    });
    EXPECT_EQ(limit.TryEnter(), admitted) << hold.count() << " ms";
    holder.join();
    if (admitted) limit.Leave();
    EXPECT_EQ(limit.Inside(), 0u);
  }
  // Full for longer than the stall sign with nothing given back: no more waiting.
  store::WaiterLimit stalled(1, 2s);
  ASSERT_TRUE(stalled.TryEnter());
  EXPECT_FALSE(stalled.TryEnter());  // waits the whole 2 s: the bound was only just reached
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stalled.TryEnter());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Packets of a server's answers, framed as on the wire.
std::string Packet(std::string_view payload, int seq = 0) {
  std::string out;
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(seq));
  out.append(payload);
  return out;
}
const std::string kColumn = std::string("\x03" "def\x00\x00\x00\x01n\x01n", 11) +
                            std::string("\x0c\x3f\x00\x0b\x00\x00\x00\x08\x00\x00\x00\x00\x00", 13);
const std::string kEof("\xfe\x00\x00\x02\x00", 5);

std::vector<std::string> Packets(const std::string& stream) {
  store::wire::PacketReader reader;
  reader.Append(stream.data(), stream.size());
  std::vector<std::string> out;
  while (auto p = reader.Next()) out.emplace_back(*p);
  return out;
}

TEST(WireReply, PrepareThenExecutesAnsweredRefusedOrMalformed) {
  using store::wire::Fed;
  std::string prepareOk("\x00\x07\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12);
  store::wire::Shape shape;
  store::wire::Reply reply;
  std::vector<Fed> fed;
  for (const auto& p : Packets(Packet(prepareOk) + Packet(kColumn) + Packet(kEof) + Packet(kColumn) + Packet(kEof))) {
    fed.push_back(store::wire::FeedPrepare(reply, shape, p, false));
  }
  EXPECT_EQ(fed, (std::vector<Fed>{Fed::kMore, Fed::kMore, Fed::kMore, Fed::kMore, Fed::kComplete}));
  EXPECT_EQ(shape.id, 7u);
  EXPECT_EQ(shape.params, 1u);
  ASSERT_EQ(shape.columns.size(), 1u);

  std::string row("\x00\x00\xd6\xff\xff\xff\xff\xff\xff\xff", 10);  // -42
  struct Case {
    const char* name;
    std::string answer;
    Fed last;
    std::optional<std::string> cell;  // of the one row
    unsigned failureCode;
  } cases[] = {
      {"rows", Packet("\x01") + Packet(kColumn) + Packet(kEof) + Packet(row) + Packet(kEof), Fed::kComplete, "-42", 0},
      {"refused", Packet(std::string("\xff\x7a\x04#21000Subquery returns more than 1 row", 38)), Fed::kComplete,
       std::nullopt, 1146},
      {"refused after the columns", Packet("\x01") + Packet(kColumn) + Packet(kEof) +
                                        Packet(std::string("\xff\xb1\x07#70100Query execution was interrupted", 41)),
       Fed::kComplete, std::nullopt, 1969},
      {"column count that does not fit the statement", Packet(std::string("\x02\x00", 2)), Fed::kMalformed,
       std::nullopt, 0},
      {"no end of columns", Packet("\x01") + Packet(kColumn) + Packet(row), Fed::kMalformed, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    store::wire::Reply r;
    Fed last = Fed::kMore;
    for (const auto& p : Packets(c.answer)) {
      last = store::wire::FeedExecute(r, shape, p, false);
      if (last != Fed::kMore) break;
    }
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_EQ(r.failureCode, c.failureCode) << c.name;
    if (c.cell) {
      ASSERT_EQ(r.rows.rows.size(), 1u) << c.name;
      EXPECT_EQ(std::get<std::string>(r.rows.rows[0][0]), *c.cell) << c.name;
      EXPECT_EQ(r.rows.columns, std::vector<std::string>{"n"}) << c.name;
    }
  }
}

}  // namespace
