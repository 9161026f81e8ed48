#include "store/async.hpp"

#include <deque>
#include <mutex>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace store::async {
namespace {

namespace net = boost::asio;

// Opens connections away from the IO threads. Never destroyed: a coroutine may still be waiting
// for it while the process ends.
net::thread_pool& Opener() {
  static auto* pool = new net::thread_pool(2);
  return *pool;
}

// A pooled connection and its socket as the io_context sees it (not owned: the driver closes it).
struct Link {
  Link(std::unique_ptr<Connection> c, const net::any_io_executor& ex) : conn(std::move(c)), socket(ex) {
    boost::system::error_code ec;
    socket.assign(conn->Socket(), ec);
    if (ec) conn->MarkBroken();
  }
  ~Link() {
    if (socket.is_open()) socket.release();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::unique_ptr<Connection> conn;
  net::posix::stream_descriptor socket;
};

// The connections of one io_context; only that context's thread touches it.
class PoolService : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit PoolService(net::execution_context& ctx) : service(ctx) {}

  class Lease {
   public:
    Lease(PoolService* pool, std::unique_ptr<Link> link) : pool_(pool), link_(std::move(link)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr && link_) pool_->Release(std::move(link_));
    }
    Link& operator*() { return *link_; }
    Link* operator->() { return link_.get(); }

   private:
    PoolService* pool_;
    std::unique_ptr<Link> link_;
  };

  Task<util::Result<Lease>> Acquire(const ConnectionSettings& settings) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      if (closed_) co_return util::Fail("the server is stopping");
      if (!idle_.empty()) {
        auto link = std::move(idle_.back());
        idle_.pop_back();
        co_return Lease(this, std::move(link));
      }
      if (open_ < kConnectionsPerContext) {
        ++open_;
        auto opened = co_await Open(settings);
        if (!opened) {
          --open_;
          WakeOne();
          co_return std::unexpected(opened.error());
        }
        co_return Lease(this, std::make_unique<Link>(std::move(*opened), ex));
      }
      // Every connection is on loan: wait until one comes back (a release cancels the timer).
      net::steady_timer timer(ex, net::steady_timer::time_point::max());
      Waiter waiter(*this, timer);
      boost::system::error_code ec;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (waiter.link) co_return Lease(this, std::move(waiter.link));
    }
  }

 private:
  // A coroutine waiting for a connection. A released connection is handed to the longest waiting
  // one, so a request that has just arrived cannot take it first and nobody waits for ever.
  struct Waiter {
    Waiter(PoolService& p, net::steady_timer& t) : pool(p), timer(&t) { pool.waiters_.push_back(this); }
    ~Waiter() {
      std::erase(pool.waiters_, this);
      // Handed over, but the coroutine went away before using it.
      if (link) pool.Release(std::move(link));
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    PoolService& pool;
    net::steady_timer* timer;
    std::unique_ptr<Link> link;
  };

  // Lets the opener thread hand a connection back only while the context is alive.
  struct Gate {
    std::mutex mu;
    std::optional<net::any_io_executor> ex;  // guarded by mu; reset when the context shuts down
  };

  // Opens a connection on the opener thread; its answer comes back through the context.
  Task<util::Result<std::unique_ptr<Connection>>> Open(const ConnectionSettings& settings) {
    auto ex = co_await net::this_coro::executor;
    {
      std::lock_guard lock(gate_->mu);
      if (!gate_->ex) gate_->ex = ex;
    }
    using Opened = util::Result<std::unique_ptr<Connection>>;
    auto done = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
    auto slot = std::make_shared<std::optional<Opened>>();
    // The timer belongs to the context: the opener thread never owns it, so it is never
    // destroyed there (after the context, its service with it, may be gone).
    std::weak_ptr<net::steady_timer> wakeUp = done;
    net::post(Opener(), [gate = gate_, settings, wakeUp, slot] {
      Opened opened = Connection::Open(settings, true);
      std::lock_guard lock(gate->mu);
      // The context or the waiting coroutine is gone: the connection closes here. (The timer is
      // taken only while the context is known to be alive, and handed to it at once.)
      if (!gate->ex) return;
      auto timer = wakeUp.lock();
      if (!timer) return;
      net::post(*gate->ex, [done = std::move(timer), slot, opened = std::move(opened)]() mutable {
        *slot = std::move(opened);
        done->cancel();
      });
    });
    boost::system::error_code ec;
    co_await done->async_wait(net::redirect_error(net::use_awaitable, ec));
    if (!*slot) co_return util::Fail("the server is stopping");
    co_return std::move(**slot);
  }

  void shutdown() override {
    {
      std::lock_guard lock(gate_->mu);
      gate_->ex.reset();
    }
    closed_ = true;
    idle_.clear();
    for (auto* w : waiters_) w->timer->cancel();
  }

 public:
  // As Pool::DropClosedIdle: the idle connections the server has closed go, and as many waiters
  // may open new ones.
  void DropClosedIdle() {
    std::size_t before = idle_.size();
    std::erase_if(idle_, [](const std::unique_ptr<Link>& l) { return l->conn->ClosedByServer(); });
    for (std::size_t n = before - idle_.size(); n > 0; --n) {
      --open_;
      WakeOne();
    }
  }

 private:
  // Wakes the longest waiting coroutine without a connection: it may open one in place of one
  // that was dropped.
  void WakeOne() {
    if (waiters_.empty()) return;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->timer->cancel();
  }

  void Release(std::unique_ptr<Link> link) {
    if (closed_ || link->conn->Broken() || !link->socket.is_open()) {
      --open_;
      link.reset();
      WakeOne();
      return;
    }
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->link = std::move(link);
      w->timer->cancel();
      return;
    }
    idle_.push_back(std::move(link));
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<std::unique_ptr<Link>> idle_;
  std::deque<Waiter*> waiters_;
  std::size_t open_ = 0;  // idle plus on loan
  bool closed_ = false;
};

// Runs one statement on the link, waiting on its socket whenever the driver asks to.
Task<util::Result<QueryResult>> ExecuteOn(Link& link, const std::string& sql, const Args& args) {
  StatementInFlight statement(*link.conn, sql, args);
  int wait = statement.Start();
  while (wait != 0) {
    boost::system::error_code ec;
    int ready = 0;
    if (wait & StatementInFlight::kWaitWrite) {
      co_await link.socket.async_wait(net::posix::stream_descriptor::wait_write,
                                      net::redirect_error(net::use_awaitable, ec));
      ready = StatementInFlight::kWaitWrite;
    } else {
      co_await link.socket.async_wait(net::posix::stream_descriptor::wait_read,
                                      net::redirect_error(net::use_awaitable, ec));
      ready = StatementInFlight::kWaitRead;
    }
    if (ec) {
      // The wait itself failed (the context is stopping): the statement is abandoned.
      link.conn->MarkBroken();
      co_return util::Fail(fmt::format("waiting for the database failed: {}", ec.message()));
    }
    wait = statement.Resume(ready);
  }
  co_return statement.Take();
}

}  // namespace

Task<util::Result<QueryResult>> Run(std::string sql, Args args) {
  auto started = std::chrono::steady_clock::now();
  auto ex = co_await net::this_coro::executor;
  auto& pool = net::use_service<PoolService>(net::query(ex, net::execution::context_as<net::execution_context&>));
  const bool readOnly = IsReadOnlyStatement(sql);
  util::Result<QueryResult> r = util::Fail("no connection");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lease = co_await pool.Acquire(DB().Settings());
    if (!lease) {
      r = std::unexpected(lease.error());
      break;
    }
    r = co_await ExecuteOn(**lease, sql, args);
    if (r || !(*lease)->conn->Broken()) break;
    // The lease drops the broken connection; idle ones the server closed as well go now.
    pool.DropClosedIdle();
    if (!(*lease)->conn->MaySendElsewhere(readOnly)) break;
  }
  if (!r) LogStatementFailure(sql, r.error().message, started);
  co_return r;
}

}  // namespace store::async
