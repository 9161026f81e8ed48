#include "store/async.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <thread>
#include <unordered_set>

#include "store/resumer.hpp"
#include "store/wire.hpp"

namespace store::async {
namespace {

namespace net = boost::asio;

// Opens a connection away from the IO threads, on a thread of its own: opens are rare (a handful
// per context after a restart), and one that hangs on a database that accepts but never answers
// (until the connect limit) must not hold up the opens of other contexts behind it.
template <class F>
void OnOpenerThread(F&& open) {
  try {
    std::thread(std::forward<F>(open)).detach();
  } catch (const std::system_error& e) {
    spdlog::error("Failed to start a database connection thread, err: {}", e.what());
  }
}

// Lets the opener thread hand a connection back only while the context is alive.
struct Gate {
  std::mutex mu;
  std::optional<net::any_io_executor> ex;  // guarded by mu; reset when the context shuts down

  void Close() {
    std::lock_guard lock(mu);
    ex.reset();
  }
};

// Opens a connection on the opener thread; its answer comes back through the context.
Task<util::Result<std::unique_ptr<Connection>>> OpenConnection(std::shared_ptr<Gate> gate,
                                                              const ConnectionSettings& settings) {
  auto ex = co_await net::this_coro::executor;
  {
    std::lock_guard lock(gate->mu);
    if (!gate->ex) gate->ex = ex;
  }
  using Opened = util::Result<std::unique_ptr<Connection>>;
  auto done = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  auto slot = std::make_shared<std::optional<Opened>>();
  // The timer belongs to the context: the opener thread never owns it, so it is never
  // destroyed there (after the context, its service with it, may be gone).
  std::weak_ptr<net::steady_timer> wakeUp = done;
  OnOpenerThread([gate, settings, wakeUp, slot] {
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

// A driver connection and its socket as the io_context sees it (not owned: the driver closes it).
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

  Task<util::Result<Lease>> Acquire(const ConnectionSettings& settings, std::chrono::steady_clock::time_point deadline) {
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
      // Every connection is on loan: wait until one comes back (a release cancels the timer), at
      // most until the statement's time is up.
      net::steady_timer timer(ex, deadline);
      Waiter waiter(*this, timer);
      boost::system::error_code ec;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (waiter.link) co_return Lease(this, std::move(waiter.link));
      if (!ec) co_return util::Fail(kStatementTimedOut);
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

  Task<util::Result<std::unique_ptr<Connection>>> Open(const ConnectionSettings& settings) {
    co_return co_await OpenConnection(gate_, settings);
  }

  void shutdown() override {
    gate_->Close();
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

// Ends the socket waits of a statement when its time is up. Shared with the timer's handler,
// which may run after the statement has finished.
struct TimeLimit {
  net::posix::stream_descriptor* socket;
  bool finished = false;
  bool reached = false;
};

// Runs one statement on the link, waiting on its socket whenever the driver asks to, until
// `deadline`; a statement that runs out of time leaves its connection broken (the answer may
// still come) and fails with kStatementTimedOut.
Task<util::Result<QueryResult>> ExecuteOn(Link& link, const std::string& sql, const Args& args,
                                          std::chrono::steady_clock::time_point deadline) {
  StatementInFlight statement(*link.conn, sql, args);
  int wait = statement.Start();
  if (wait == 0) co_return statement.Take();
  auto limit = std::make_shared<TimeLimit>(TimeLimit{&link.socket});
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  timer.async_wait([limit](const boost::system::error_code& ec) {
    if (ec || limit->finished) return;
    limit->reached = true;
    boost::system::error_code ignored;
    limit->socket->cancel(ignored);
  });
  struct Finished {
    TimeLimit& limit;
    ~Finished() { limit.finished = true; }
  } finished{*limit};
  while (wait != 0) {
    if (limit->reached) {
      link.conn->MarkBroken();
      co_return util::Fail(kStatementTimedOut);
    }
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
      // The time is up, or the wait itself failed (the context is stopping): the statement is
      // abandoned.
      link.conn->MarkBroken();
      if (limit->reached) co_return util::Fail(kStatementTimedOut);
      co_return util::Fail(fmt::format("waiting for the database failed: {}", ec.message()));
    }
    wait = statement.Resume(ready);
  }
  co_return statement.Take();
}

// ---- Pipelined reads ----
//
// A read is written on one of the context's pipelined connections as soon as it starts, behind
// the reads already there (the server answers a connection's commands in order), and the
// answers are read back one after another. The statements are prepared on each connection once
// (COM_STMT_PREPARE) and executed with their values bound (COM_STMT_EXECUTE), as the driver
// does; only the bytes are written and read here.

}  // namespace

// One statement as prepared on one connection.
struct Prepared : wire::Shape {
  enum class State { kPreparing, kReady, kViaDriver, kFailed } state = State::kPreparing;
  util::Error error;                             // kFailed: why the prepare was refused
  std::vector<std::shared_ptr<Command>> waiting;  // executes sent once the prepare is answered
};

// A command on a pipelined connection (or, for Pending, a statement left to the driver).
struct Command : wire::Reply {  // the reply: where reading its answer stands
  enum class Kind { kPrepare, kExecute } kind = Kind::kExecute;
  std::string sql;
  Args args;
  std::shared_ptr<Prepared> statement;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // When the answer must have come (the statement time limit from `started`): set by Start.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int attempt = 0;
  // Of an execute on a wire: its place in the wire's list of unfinished commands.
  std::list<std::shared_ptr<Command>>::iterator onWire;
  bool listed = false;


  // The outcome.
  bool done = false;
  bool viaDriver = false;  // run it with StatementInFlight instead
  bool lost = false;       // the connection broke before the whole answer came
  util::Result<QueryResult> result = util::Fail("statement not finished");
  std::unique_ptr<Resumer> resume;  // the coroutine waiting in Get

  void Finish(util::Result<QueryResult> r) {
    result = std::move(r);
    done = true;
    if (auto waiting = std::move(resume)) waiting->Resume();
  }
};

namespace {

constexpr const char* kLostConnection = "Error 2013 (HY000): Lost connection to server during query";
constexpr const char* kMalformedAnswer = "Error 2027 (HY000): Malformed packet";
constexpr std::size_t kStatementsPerWire = 64;  // prepared statements kept per connection
constexpr auto kIdleBeforeCheck = std::chrono::milliseconds(500);

// A pipelined connection: the driver opened it; its socket is written and read here.
struct Wire : std::enable_shared_from_this<Wire> {
  Wire(std::unique_ptr<Connection> c, const net::any_io_executor& ex, std::uint64_t n)
      : link(std::move(c), ex),
        eofDeprecated(link.conn->EofPacketsDeprecated()),
        broken(link.conn->Broken()),
        serial(n),
        watchdog(ex) {}

  Link link;
  const bool eofDeprecated;
  bool broken;
  const std::uint64_t serial;  // order of opening within the context
  // Every execute started here and not finished, whether sent or waiting for its prepare: a
  // break ends them all.
  std::list<std::shared_ptr<Command>> unfinished;
  // Fires at the oldest answer's deadline while answers are awaited; armed when the first answer
  // is awaited and re-armed at most once per time limit while answers keep coming.
  net::steady_timer watchdog;
  bool watching = false;
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  std::uint64_t watchGeneration = 0;  // of the watchdog's current wait
  std::unordered_set<std::string> logged;  // failure causes already logged for this connection
  std::string out;       // written as soon as the context's current handlers are through
  std::size_t sent = 0;  // of out
  bool writing = false;
  wire::PacketReader in;
  std::array<char, 16384> readBuffer;
  bool reading = false;
  std::deque<std::shared_ptr<Command>> answers;  // in the order the server answers them
  std::size_t load = 0;  // executes started here and not finished
  std::unordered_map<std::string, std::shared_ptr<Prepared>> statements;
  std::deque<std::string> statementOrder;  // oldest first

  // For an idle connection: true (and broken) when the server has closed it. Looked at only after
  // a pause (the server's idle time-out is seconds at least), so that a busy connection pays no
  // system call; a connection lost sooner loses the reads sent on it, which go again on a new one.
  bool IdleClosed() {
    if (std::chrono::steady_clock::now() - idleSince < kIdleBeforeCheck) return false;
    if (!link.conn->ClosedByServer()) return false;
    Break();
    return true;
  }

  // Commands are queued that the next write sends.
  bool Unwritten() const { return writing && sent == 0 && !out.empty(); }

  void Queue(std::shared_ptr<Command> command, std::string_view payload) {
    wire::AppendCommand(out, payload);
    answers.push_back(std::move(command));
    Flush();
    Read();
    Watch();
  }

  void StopWatching() {
    watching = false;
    ++watchGeneration;
    watchdog.cancel();
  }

  void Watch() {
    if (watching || broken || answers.empty()) return;
    watching = true;
    watchdog.expires_at(answers.front()->deadline);
    watchdog.async_wait([self = shared_from_this(), generation = ++watchGeneration](const boost::system::error_code& ec) {
      if (generation != self->watchGeneration) return;  // stopped (and maybe armed again) since
      self->watching = false;
      if (ec || self->broken || self->answers.empty()) return;
      if (std::chrono::steady_clock::now() >= self->answers.front()->deadline) return self->TimedOut();
      self->Watch();
    });
  }

  // The server has not answered in time (stalled, or a link that died without a reset): the
  // connection cannot be trusted any more, and nothing on it is sent again.
  void TimedOut() {
    Log(kStatementTimedOut);
    Break(kStatementTimedOut, false);
  }

  // A failure of this connection, once per cause: the code only, never values.
  void Log(std::string_view what) {
    std::string cause(what.substr(0, what.find(':')));
    if (!logged.insert(cause).second) return;
    spdlog::error("Failed to read from the database on a pipelined connection, err: {}", cause);
  }

  void SendExecute(const std::shared_ptr<Command>& command) {
    const Prepared& p = *command->statement;
    if (p.params != command->args.size()) {
      Done(command, util::Fail(fmt::format("statement expects {} values, got {}", p.params, command->args.size())));
      return;
    }
    Queue(command, wire::ExecuteCommand(p.id, command->args));
  }

  void Done(const std::shared_ptr<Command>& command, util::Result<QueryResult> r) {
    if (command->kind == Command::Kind::kExecute) --load;
    if (command->listed) {
      command->listed = false;
      unfinished.erase(command->onWire);
    }
    command->Finish(std::move(r));
  }

  void DoneViaDriver(const std::shared_ptr<Command>& command) {
    command->viaDriver = true;
    Done(command, util::Fail("left to the driver"));
  }

  // Forgets a statement (its table changed, or the cache is full); the server frees it. With
  // `only`, just that statement: a newer one of the same text may be on its way meanwhile.
  void Drop(const std::string& sql, const Prepared* only = nullptr) {
    auto it = statements.find(sql);
    if (it == statements.end()) return;
    if (only != nullptr && it->second.get() != only) return;
    if (it->second->state == Prepared::State::kReady) {
      wire::AppendCommand(out, wire::CloseCommand(it->second->id));
      Flush();
    }
    statements.erase(it);
    std::erase(statementOrder, sql);
  }

  void Start(const std::shared_ptr<Command>& command) {
    ++load;
    command->onWire = unfinished.insert(unfinished.end(), command);
    command->listed = true;
    auto it = statements.find(command->sql);
    if (it != statements.end()) {
      command->statement = it->second;
      switch (it->second->state) {
        case Prepared::State::kReady: SendExecute(command); return;
        case Prepared::State::kPreparing: it->second->waiting.push_back(command); return;
        case Prepared::State::kViaDriver: DoneViaDriver(command); return;
        case Prepared::State::kFailed: break;  // prepared afresh below
      }
      statements.erase(it);
      std::erase(statementOrder, command->sql);
    }
    while (statements.size() >= kStatementsPerWire) {
      // Statements being prepared are never the oldest ready one; skip them.
      auto victim = std::find_if(statementOrder.begin(), statementOrder.end(), [&](const std::string& sql) {
        return statements.at(sql)->state != Prepared::State::kPreparing;
      });
      if (victim == statementOrder.end()) break;
      Drop(std::string(*victim));
    }
    auto statement = std::make_shared<Prepared>();
    statement->waiting.push_back(command);
    command->statement = statement;
    statements.emplace(command->sql, statement);
    statementOrder.push_back(command->sql);
    auto prepare = std::make_shared<Command>();
    prepare->kind = Command::Kind::kPrepare;
    prepare->sql = command->sql;
    prepare->deadline = command->deadline;
    prepare->statement = statement;
    Queue(prepare, wire::PrepareCommand(command->sql));
  }

  // Writes after the handlers that are ready now have run, so that the reads they start go in
  // the same write.
  void Flush() {
    if (writing || broken || sent == out.size()) return;
    writing = true;
    net::post(link.socket.get_executor(), [self = shared_from_this()] { self->Write(); });
  }

  void Write() {
    while (!broken && sent < out.size()) {
      ssize_t n = ::send(link.socket.native_handle(), out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        link.socket.async_wait(net::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            if (ec) return self->Break();
                            self->Write();
                          });
        return;
      }
      return Break();
    }
    out.clear();
    sent = 0;
    writing = false;
  }

  void Read() {
    if (reading || broken || answers.empty()) return;
    reading = true;
    // A read with a buffer: the reactor tries it at once and keeps the socket registered as it
    // is (a bare wait for readability would change its registration each time).
    link.socket.async_read_some(net::buffer(readBuffer),
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                             self->reading = false;
                             if (ec || n == 0) return self->Break();
                             self->OnRead(n);
                           });
  }

  void OnRead(std::size_t n) {
    in.Append(readBuffer.data(), n);
    while (!broken && !answers.empty()) {
      auto packet = in.Next();
      if (!packet) break;
      Feed(*packet);
    }
    // Bytes that answer nothing: the server's last words before it closes the connection.
    if (!broken && answers.empty() && !in.Empty()) {
      if (auto packet = in.Next(); packet && !packet->empty() && static_cast<unsigned char>((*packet)[0]) == 0xFF) {
        Log(wire::ParseError(*packet).text);
      }
      return Break();
    }
    Read();
  }

  // The connection is gone: every command on it fails (as lost, to be sent once more on a new
  // connection, unless `resend` is false), and the context stops using it.
  void Break(const char* why = kLostConnection, bool resend = true, bool log = true) {
    if (broken) return;
    broken = true;
    if (resend && log) Log(why);
    link.conn->MarkBroken();
    boost::system::error_code ec;
    link.socket.cancel(ec);  // the waits end, and with them the last owners of this connection
    StopWatching();
    answers.clear();
    for (auto& [sql, statement] : statements) statement->waiting.clear();
    auto pending = std::move(unfinished);
    unfinished.clear();
    for (auto& c : pending) {
      c->listed = false;
      c->lost = resend;
      Done(c, util::Fail(why));
    }
  }

  void Feed(std::string_view packet) {
    auto command = answers.front();
    wire::Fed fed = command->kind == Command::Kind::kPrepare
                        ? wire::FeedPrepare(*command, *command->statement, packet, eofDeprecated)
                        : wire::FeedExecute(*command, *command->statement, packet, eofDeprecated);
    if (fed == wire::Fed::kMore) return;
    // A malformed answer, or the server ending the connection: nothing after it can be trusted.
    if (fed == wire::Fed::kMalformed) return Break(kMalformedAnswer);
    if (command->failure && IsConnectionLost(command->failureCode)) return Break();
    answers.pop_front();
    // Nothing left to wait for: the watchdog goes (it would keep an otherwise idle context busy).
    if (answers.empty()) {
      idleSince = std::chrono::steady_clock::now();
      if (watching) StopWatching();
    }
    if (command->kind == Command::Kind::kPrepare) return OnPrepared(*command);
    if (command->metadataResent) {
      // The table changed shape and the server prepared the statement again: the executes
      // behind this one come with the new columns.
      command->statement->columns = command->columns;
      if (command->undecodable) command->statement->state = Prepared::State::kViaDriver;
    }
    if (command->undecodable) return DoneViaDriver(command);
    if (command->failure) {
      // As the driver does: a statement that failed is prepared afresh next time; only this
      // command's own statement, never a newer one of the same text that is being prepared.
      Drop(command->sql, command->statement.get());
      Log(command->failure->message);
      return Done(command, std::unexpected(*command->failure));
    }
    Done(command, std::move(command->rows));
  }

  // A prepare was answered: its executes go out, or are left to the driver.
  void OnPrepared(Command& prepare) {
    auto statement = prepare.statement;
    auto waiting = std::move(statement->waiting);
    statement->waiting.clear();
    if (prepare.failure) {
      statement->state = Prepared::State::kFailed;
      statement->error = *prepare.failure;
      Log(statement->error.message);
      for (auto& c : waiting) Done(c, std::unexpected(statement->error));
      return;
    }
    bool decodable = std::all_of(statement->columns.begin(), statement->columns.end(), wire::Decodable);
    statement->state = decodable ? Prepared::State::kReady : Prepared::State::kViaDriver;
    for (auto& c : waiting) {
      if (decodable) {
        SendExecute(c);
      } else {
        DoneViaDriver(c);
      }
    }
  }
};

// The pipelined connections of one io_context; only that context's thread touches it.
class PipelineService : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit PipelineService(net::execution_context& ctx) : service(ctx) {}

  // A connection for the next read: the one whose write has still to go out, so that reads
  // started together travel together; else the least busy. One connection serves until it has
  // kBatchDepth reads on it (the deeper the queue, the fewer round trips and wake-ups per read);
  // then another is opened, up to kConnectionsPerContext.
  //
  // A read sent again after its connection broke takes only a connection opened from now on
  // (`fresh`): the others of the context may have been closed by the same restart or idle
  // time-out without the context having noticed yet. Waits for an open until `deadline`.
  Task<util::Result<std::shared_ptr<Wire>>> Pick(const ConnectionSettings& settings,
                                                 std::chrono::steady_clock::time_point deadline, bool fresh) {
    auto ex = co_await net::this_coro::executor;
    const std::uint64_t minSerial = fresh ? nextSerial_ : 0;
    for (;;) {
      if (closed_) co_return util::Fail("the server is stopping");
      DropBroken();
      std::shared_ptr<Wire> best;
      for (auto& w : wires_) {
        if (w->serial < minSerial) continue;
        // An idle connection may have been closed by the server meanwhile (wait_timeout, KILL),
        // which nothing reads while nothing is awaited: looked at before it is used again.
        if (w->answers.empty() && !w->writing && w->IdleClosed()) continue;
        if (w->Unwritten() && w->load < kBatchDepth) co_return w;
        if (!best || w->load < best->load) best = w;
      }
      const bool room = wires_.size() + opening_ < kConnectionsPerContext;
      if (best) {
        if (best->load >= kBatchDepth && room) OpenOne(settings, ex);
        co_return best;
      }
      if (fresh && !room && opening_ == 0) {
        // No room for a new one: the least busy of those the context still trusts.
        for (auto& w : wires_) {
          if (!best || w->load < best->load) best = w;
        }
        if (best) co_return best;
      }
      // (A connection whose open is under way counts as fresh: its serial is given when it is up.)
      if (opening_ == 0) OpenOne(settings, ex);
      // Wait for the connection being opened, at most until the statement's time is up.
      net::steady_timer timer(ex, deadline);
      waiters_.push_back(&timer);
      struct Leave {
        std::vector<net::steady_timer*>& list;
        net::steady_timer* t;
        ~Leave() { std::erase(list, t); }
      } leave{waiters_, &timer};
      const std::uint64_t failuresBefore = failures_;
      boost::system::error_code ec;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (!ec) co_return util::Fail(kStatementTimedOut);
      if (failures_ != failuresBefore) {
        // The open failed: report why (the next read tries again).
        DropBroken();
        if (!wires_.empty()) continue;
        co_return std::unexpected(lastFailure_);
      }
    }
  }

 private:
  void DropBroken() {
    std::erase_if(wires_, [](const std::shared_ptr<Wire>& w) { return w->broken; });
  }

  void OpenOne(const ConnectionSettings& settings, const net::any_io_executor& ex) {
    ++opening_;
    net::co_spawn(ex, Opening(settings), net::detached);
  }

  Task<void> Opening(ConnectionSettings settings) {
    auto opened = co_await OpenConnection(gate_, settings);
    --opening_;
    if (closed_) co_return;
    if (opened) {
      auto w = std::make_shared<Wire>(std::move(*opened), co_await net::this_coro::executor, nextSerial_++);
      if (!w->broken) wires_.push_back(std::move(w));
    } else {
      ++failures_;
      lastFailure_ = opened.error();
      // Once per failing cause in a row, not once per read that waited for it.
      std::string cause = lastFailure_.message.substr(0, lastFailure_.message.find(':'));
      if (cause != lastLoggedOpenFailure_) {
        spdlog::error("Failed to open a pipelined database connection, err: {}", cause);
        lastLoggedOpenFailure_ = std::move(cause);
      }
    }
    if (opened) lastLoggedOpenFailure_.clear();
    for (auto* t : waiters_) t->cancel();
  }

  void shutdown() override {
    gate_->Close();
    closed_ = true;
    for (auto& w : wires_) w->Break("the server is stopping", false, false);
    wires_.clear();
    for (auto* t : waiters_) t->cancel();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<std::shared_ptr<Wire>> wires_;
  std::vector<net::steady_timer*> waiters_;
  std::size_t opening_ = 0;
  std::uint64_t nextSerial_ = 0;
  std::string lastLoggedOpenFailure_;
  std::uint64_t failures_ = 0;
  util::Error lastFailure_;
  bool closed_ = false;
};

// One statement through the driver on the context's pool, with the retry rule of Run.
Task<util::Result<QueryResult>> RunViaDriver(const std::string& sql, const Args& args,
                                             std::chrono::steady_clock::time_point started) {
  auto ex = co_await net::this_coro::executor;
  auto& pool = net::use_service<PoolService>(net::query(ex, net::execution::context_as<net::execution_context&>));
  const bool readOnly = IsReadOnlyStatement(sql);
  util::Result<QueryResult> r = util::Fail("no connection");
  const auto deadline = started + DB().Settings().StatementTimeout();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lease = co_await pool.Acquire(DB().Settings(), deadline);
    if (!lease) {
      r = std::unexpected(lease.error());
      break;
    }
    r = co_await ExecuteOn(**lease, sql, args, deadline);
    if (r || !(*lease)->conn->Broken()) break;
    // The lease drops the broken connection; idle ones the server closed as well go now.
    pool.DropClosedIdle();
    if (std::chrono::steady_clock::now() >= deadline) {
      r = util::Fail(kStatementTimedOut);
      break;
    }
    if (!(*lease)->conn->MaySendElsewhere(readOnly)) break;
  }
  if (!r) LogStatementFailure(sql, r.error().message, started);
  co_return r;
}

// Sends the command's read on one of the context's pipelined connections.
Task<void> Send(std::shared_ptr<Command> command) {
  auto ex = co_await net::this_coro::executor;
  auto& pipes = net::use_service<PipelineService>(net::query(ex, net::execution::context_as<net::execution_context&>));
  command->deadline = command->started + DB().Settings().StatementTimeout();
  auto wire = co_await pipes.Pick(DB().Settings(), command->deadline, command->attempt > 0);
  if (!wire) {
    command->Finish(std::unexpected(wire.error()));
    co_return;
  }
  (*wire)->Start(command);
}

}  // namespace

Task<Pending> Start(std::string sql, Args args) {
  auto command = std::make_shared<Command>();
  command->sql = std::move(sql);
  command->args = std::move(args);
  if (!IsReadOnlyStatement(command->sql)) {
    command->viaDriver = true;
    command->done = true;
    co_return Pending(std::move(command));
  }
  co_await Send(command);
  co_return Pending(std::move(command));
}

namespace {
std::atomic<bool> compareWithDriver{false};
std::atomic<std::uint64_t> driverMismatches{0};
}  // namespace

void SetCompareWithDriver(bool on) { compareWithDriver = on; }
std::uint64_t DriverMismatches() { return driverMismatches.load(); }

bool Pending::FailedUnsent() const {
  const Command& c = *command_;
  return c.done && !c.viaDriver && !c.lost && !c.result && c.statement == nullptr;
}

Task<util::Result<QueryResult>> Pending::Get() {
  auto& c = *command_;
  for (;;) {
    if (!c.done) {
      co_await net::async_initiate<decltype(net::use_awaitable), void()>(
          [&c](auto handler) { c.resume = MakeResumer(std::move(handler)); },
          net::use_awaitable);
      if (!c.done) co_return util::Fail("the server is stopping");
    }
    if (c.viaDriver) co_return co_await RunViaDriver(c.sql, c.args, c.started);
    if (c.result || !c.lost || c.attempt > 0) break;
    // The connection broke under the read: once more, on another one.
    ++c.attempt;
    Command fresh;
    fresh.sql = std::move(c.sql);
    fresh.args = std::move(c.args);
    fresh.started = c.started;
    fresh.attempt = c.attempt;
    c = std::move(fresh);
    co_await Send(command_);
  }
  if (!c.result) LogStatementFailure(c.sql, c.result.error().message, c.started);
  if (c.result && compareWithDriver.load(std::memory_order_relaxed)) {
    auto driver = co_await RunViaDriver(c.sql, c.args, std::chrono::steady_clock::now());
    if (!driver || driver->columns != c.result->columns || !(driver->rows == c.result->rows)) {
      ++driverMismatches;
      spdlog::error("Pipelined read differs from the driver's: {}", c.sql);
    }
  }
  co_return std::move(c.result);
}

Task<util::Result<QueryResult>> Run(std::string sql, Args args) {
  auto read = co_await Start(std::move(sql), std::move(args));
  co_return co_await read.Get();
}

}  // namespace store::async
