#pragma once
// Statements from coroutines on an IO thread. While the database works, the thread serves its
// other connections: the statement's socket is waited on through the thread's io_context. Each
// io_context has a small pool of connections of its own, used only by its thread, so nothing is
// locked and no other thread is woken; connections are opened on a helper thread, because the
// connect (name lookup, handshake) blocks.
//
//   auto session = co_await store::async::First<store::UserSession>("id = ?", {sessionId});
//
// Same SQL, binding, decoding, statement log and retry rule as store::DB(); usable once
// InitDatabase succeeded. Values are taken by value: they live in the coroutine's frame.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/database.hpp"

namespace store::async {

template <class T>
using Task = boost::asio::awaitable<T>;

// Connections one io_context keeps at most; more statements at once wait for one to be free.
inline constexpr std::size_t kConnectionsPerContext = 4;

// One statement, retried once on a fresh connection when the connection broke and the
// statement is a read or certainly was not sent (the rule of Database::Exec).
Task<util::Result<QueryResult>> Run(std::string sql, Args args);

template <class T>
Task<util::Result<std::vector<T>>> Find(Query q) {
  Args args = q.args;
  std::string sql = detail::FindSql<T>(q, args);
  auto r = co_await Run(std::move(sql), std::move(args));
  if (!r) co_return std::unexpected(r.error());
  co_return detail::MapRows<T>(*r);
}

// First matching row ordered by id; kRecordNotFound when none matches.
template <class T>
Task<util::Result<T>> First(std::string where, Args args, std::vector<std::string> columns = {}) {
  Query q = detail::FirstQuery<T>(where, args, std::move(columns));
  auto started = std::chrono::steady_clock::now();
  auto rows = co_await Find<T>(q);
  co_return detail::FirstOf<T>(std::move(rows), q, started);
}

}  // namespace store::async
