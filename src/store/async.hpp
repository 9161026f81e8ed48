#pragma once
// Statements from coroutines on an IO thread. While the database works, the thread serves its
// other connections: the statement's socket is waited on through the thread's io_context. Each
// io_context has connections of its own, used only by its thread, so nothing is locked and no
// other thread is woken; connections are opened on a helper thread, because the connect (name
// lookup, handshake) blocks.
//
// Reads are pipelined: every read the thread starts goes on its first connection, behind the
// ones already sent, and reads started in the same turn of the event loop go in one write, so
// a request's independent reads, and the reads of requests that arrived together, cost one
// round trip and one wake-up of the database's thread. (A slow read therefore delays the reads
// queued behind it; a second connection is opened once one holds kBatchDepth reads.) Other
// statements run through Connector/C's non-blocking calls on a small pool, one at a time per
// connection.
//
//   auto session = co_await store::async::First<store::UserSession>("id = ?", {sessionId});
//
//   auto keys = co_await store::async::StartFind<store::UserApiKey>(q);      // sent now,
//   auto sessions = co_await store::async::StartFind<store::UserSession>(q); // with this one
//   auto k = co_await keys.Rows();
//
// Same SQL, binding, decoding, statement log and retry rule as store::DB(); usable once
// InitDatabase succeeded. Values are taken by value: they live in the coroutine's frame.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/database.hpp"

namespace store::async {

template <class T>
using Task = boost::asio::awaitable<T>;

// Connections one io_context keeps at most for each of its two ways of running statements;
// beyond that, statements through the driver wait for a free connection, and reads queue behind
// the least busy pipelined one.
inline constexpr std::size_t kConnectionsPerContext = 4;
// Reads queued on a pipelined connection before the next read goes to another one. Deep: the
// database spends less per statement the more of them a connection's thread finds waiting (a
// second connection at 6 or 16 reads cost it 30-50% more CPU per request than one at 64).
inline constexpr std::size_t kBatchDepth = 64;

struct Command;

// A statement sent with Start, whose answer is awaited with Get. Reads started one after another
// travel to the database together: they are written in one go on one of the context's
// connections and answered in turn, one round trip for all of them.
class Pending {
 public:
  explicit Pending(std::shared_ptr<Command> c) : command_(std::move(c)) {}
  // The answer; a read whose connection broke is sent once more on another.
  Task<util::Result<QueryResult>> Get();
  // True when the read has failed already, before it was sent (no connection could be had in
  // its time): reads that would travel with it need not be started.
  bool FailedUnsent() const;

 private:
  std::shared_ptr<Command> command_;
};

// A plain read (IsReadOnlyStatement) whose columns store/wire.hpp decodes is pipelined: sent at
// once, behind the reads already on its connection. Anything else (writes, locking reads,
// floating point or TIME columns) runs through Connector/C's non-blocking calls, one statement
// per connection at a time; Get then starts it.
Task<Pending> Start(std::string sql, Args args);

// One statement, retried once on a fresh connection when the connection broke and the
// statement is a read or certainly was not sent (the rule of Database::Exec).
Task<util::Result<QueryResult>> Run(std::string sql, Args args);

// For tests: every pipelined read that succeeds is run once more through the driver and the two
// answers compared; a difference is logged and counted. Off by default (it doubles the reads).
void SetCompareWithDriver(bool on);
std::uint64_t DriverMismatches();

// Rows of a started read, mapped to records.
template <class T>
class PendingRows {
 public:
  PendingRows(Pending read, Query q, std::chrono::steady_clock::time_point started)
      : read_(std::move(read)), query_(std::move(q)), started_(started) {}
  bool FailedUnsent() const { return read_.FailedUnsent(); }
  Task<util::Result<std::vector<T>>> Rows() {
    auto r = co_await read_.Get();
    if (!r) co_return std::unexpected(r.error());
    co_return detail::MapRows<T>(*r);
  }
  // For StartFirst: the first row; kRecordNotFound when none matched.
  Task<util::Result<T>> One() {
    auto rows = co_await Rows();
    co_return detail::FirstOf<T>(std::move(rows), query_, started_);
  }

 private:
  Pending read_;
  Query query_;
  std::chrono::steady_clock::time_point started_;
};

template <class T>
Task<PendingRows<T>> StartFind(Query q) {
  Args args = q.args;
  std::string sql = detail::FindSql<T>(q, args);
  auto started = std::chrono::steady_clock::now();
  auto read = co_await Start(std::move(sql), std::move(args));
  co_return PendingRows<T>(std::move(read), std::move(q), started);
}

template <class T>
Task<PendingRows<T>> StartFirst(std::string where, Args args, std::vector<std::string> columns = {}) {
  Query q = detail::FirstQuery<T>(where, args, std::move(columns));
  co_return co_await StartFind<T>(std::move(q));
}

template <class T>
Task<util::Result<std::vector<T>>> Find(Query q) {
  auto read = co_await StartFind<T>(std::move(q));
  co_return co_await read.Rows();
}

// First matching row ordered by id; kRecordNotFound when none matches.
template <class T>
Task<util::Result<T>> First(std::string where, Args args, std::vector<std::string> columns = {}) {
  auto read = co_await StartFirst<T>(std::move(where), std::move(args), std::move(columns));
  co_return co_await read.One();
}

}  // namespace store::async
