// Statement replay: issues over MariaDB Connector/C exactly the statements a route issues,
// with the same SQL text (built by the server's own SQL builder) and the same bound values,
// each statement prepared once per connection and its rows fetched. This is the ceiling a
// route bound by the database can reach; bench/run compares the server's req/s against it.
//
//   db_replay --scenario profile|apikey --connections N --seconds S
//             --host H --port P --user U --database D   (password in $MARIADB_PASSWORD)
//             --session-id ID --user-id ID --token T --key-id ID --role-id ID [--cpu 1]
//             [--async-threads T]: the connections spread over T threads, each driving its share with
//             Connector/C's non-blocking calls and one poll() (not the reference; a ceiling to judge
//             a server that waits for statements on its IO threads)
//             [--pipeline 1]: each connection sends the first statement, then all the others in one
//             write, as the server's pipelined reads do (not the reference either: what a client
//             that pipelines the same statements reaches)
// Prints the scenarios per second; with --cpu 1 also the replay's own CPU time per scenario in
// microseconds (user + system over the run), beside the server's figure in the table.
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/records.hpp"
#include "store/sql.hpp"
#include "store/wire.hpp"

namespace {

std::map<std::string, std::string> opts;

const std::string& Opt(const std::string& name) {
  static const std::string empty;
  auto it = opts.find(name);
  return it == opts.end() ? empty : it->second;
}

// One value to bind: a string, an unsigned number (limit/offset) or "now" as DATETIME.
struct Param {
  enum Kind { kText, kUnsigned, kNow } kind;
  std::string text;
  unsigned long long number = 0;
};
Param Text(std::string s) { return {Param::kText, std::move(s), 0}; }
Param Unsigned(unsigned long long n) { return {Param::kUnsigned, "", n}; }
Param Now() { return {Param::kNow, "", 0}; }

struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// The statements of Executor::First: ORDER BY `id` where the table has one, LIMIT 1 OFFSET 0.
template <class T>
Statement First(const std::string& where, std::vector<Param> params, std::vector<std::string> columns = {}) {
  params.push_back(Unsigned(1));
  params.push_back(Unsigned(0));
  const auto& def = store::Def<T>();
  return {store::sql::Select(def, columns, where, def.hasId ? "`id`" : "", true), std::move(params)};
}

template <class T>
Statement Find(const std::string& where, std::vector<Param> params) {
  return {store::sql::Select(store::Def<T>(), {}, where, "", false), std::move(params)};
}

// The profile's three reads for the user that `owner` names (the route's own SQL text, see
// src/api/async_routes.cpp), `ownerArg` bound to it.
std::vector<Statement> ProfileStatements(const std::string& owner, const std::string& ownerArg) {
  return {
      First<store::User>("id = " + owner, {Text(ownerArg)}, {"id", "email"}),
      Find<store::UserApiKey>("user_id = " + owner, {Text(ownerArg)}),
      Find<store::UserSession>("user_id = " + owner, {Text(ownerArg)}),
  };
}

constexpr const char* kUserOfSession = "(SELECT `user_id` FROM `user_sessions` WHERE `id` = ?)";
constexpr const char* kUserOfKey = "(SELECT `user_id` FROM `user_api_keys` WHERE `token` = ? ORDER BY `id` LIMIT 1)";

std::vector<Statement> Scenario() {
  const std::string& userId = Opt("user-id");
  std::vector<Statement> out;
  if (Opt("scenario") == "profile") {
    // The session lookup, then the profile's reads, which find the session's user themselves.
    out.push_back(First<store::UserSession>("id = ?", {Text(Opt("session-id"))}));
    for (auto& s : ProfileStatements(kUserOfSession, Opt("session-id"))) out.push_back(std::move(s));
    return out;
  }
  {
    // API key validation: key lookup, its owner's role and state, the permission of that role
    // (the owner and the permission found by the key's token), and the usage update.
    out.push_back(First<store::UserApiKey>("token = ?", {Text(Opt("token"))}, {"id", "user_id", "token", "usage_count"}));
    out.push_back(First<store::User>(std::string("id = ") + kUserOfKey, {Text(Opt("token"))}, {"id", "role_id", "deactivated"}));
    out.push_back(First<store::RolePermission>(
        std::string("role_id = (SELECT `role_id` FROM `users` WHERE `id` = ") + kUserOfKey + ") AND permission_id = ?",
        {Text(Opt("token")), Text("user_profile.api_keys")}));
    std::vector<std::string> sets = {"`usage_count` = usage_count + 1", "`last_used` = ?"};
    std::vector<Param> params = {Now()};
    if (store::Def<store::UserApiKey>().hasUpdatedAt) {
      sets.push_back("`updated_at` = ?");
      params.push_back(Now());
    }
    params.push_back(Text(Opt("key-id")));
    out.push_back({store::sql::Update(store::Def<store::UserApiKey>(), sets, "id = ?"), std::move(params)});
  }
  for (auto& s : ProfileStatements("?", userId)) out.push_back(std::move(s));
  return out;
}

MYSQL_TIME NowAsMysqlTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  MYSQL_TIME mt;
  std::memset(&mt, 0, sizeof mt);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  mt.year = static_cast<unsigned>(tm.tm_year + 1900);
  mt.month = static_cast<unsigned>(tm.tm_mon + 1);
  mt.day = static_cast<unsigned>(tm.tm_mday);
  mt.hour = static_cast<unsigned>(tm.tm_hour);
  mt.minute = static_cast<unsigned>(tm.tm_min);
  mt.second = static_cast<unsigned>(tm.tm_sec);
  mt.second_part = static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 * 1000);
  return mt;
}

[[noreturn]] void Die(const char* what, const char* detail) {
  std::fprintf(stderr, "db_replay: %s: %s\n", what, detail);
  std::exit(1);
}

// Binds one statement's values; the buffers live in the caller's vectors.
void BindParams(const std::vector<Param>& params, std::vector<MYSQL_BIND>& binds, std::vector<unsigned long>& lengths,
                std::vector<MYSQL_TIME>& times) {
  for (std::size_t k = 0; k < params.size(); ++k) {
    MYSQL_BIND& b = binds[k];
    std::memset(&b, 0, sizeof b);
    switch (params[k].kind) {
      case Param::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(params[k].text.data());
        b.buffer_length = lengths[k] = params[k].text.size();
        b.length = &lengths[k];
        break;
      case Param::kUnsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<unsigned long long*>(&params[k].number);
        b.is_unsigned = 1;
        break;
      case Param::kNow:
        times[k] = NowAsMysqlTime();
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[k];
        break;
    }
  }
}

// Fetches a stored result, every column read as text into one buffer: the least a client can do
// with the rows. Frees the result and its metadata.
void ReadRows(MYSQL_STMT* stmt, MYSQL_RES* meta, char* cell, std::size_t cellSize) {
  unsigned n = mysql_num_fields(meta);
  std::vector<MYSQL_BIND> out(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  std::size_t each = cellSize / (n ? n : 1);
  for (unsigned c = 0; c < n; ++c) {
    std::memset(&out[c], 0, sizeof out[c]);
    out[c].buffer_type = MYSQL_TYPE_STRING;
    out[c].buffer = cell + c * each;
    out[c].buffer_length = each;
    out[c].length = &lengths[c];
    out[c].is_null = &nulls[c];
  }
  mysql_stmt_bind_result(stmt, out.data());
  while (true) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA || rc == 1) break;
  }
  mysql_stmt_free_result(stmt);
  mysql_free_result(meta);
}

struct Prepared {
  MYSQL_STMT* stmt;
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<MYSQL_TIME> times;
};

// A connection with the scenario's statements prepared; `nonblocking` allows the _start/_cont calls.
MYSQL* Open(const std::vector<Statement>& scenario, bool nonblocking, std::vector<Prepared>& prepared) {
  MYSQL* mysql = mysql_init(nullptr);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (nonblocking) mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  const char* password = std::getenv("MARIADB_PASSWORD");
  if (!mysql_real_connect(mysql, Opt("host").c_str(), Opt("user").c_str(), password ? password : "",
                          Opt("database").c_str(), static_cast<unsigned>(std::stoi(Opt("port"))), nullptr, 0)) {
    Die("connect", mysql_error(mysql));
  }
  for (const auto& s : scenario) {
    Prepared p{mysql_stmt_init(mysql), {}, {}, {}};
    if (mysql_stmt_prepare(p.stmt, s.sql.data(), s.sql.size()) != 0) Die(s.sql.c_str(), mysql_stmt_error(p.stmt));
    my_bool updateMaxLength = 1;
    mysql_stmt_attr_set(p.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    p.binds.resize(s.params.size());
    p.lengths.resize(s.params.size());
    p.times.resize(s.params.size());
    prepared.push_back(std::move(p));
  }
  return mysql;
}

// One connection running the scenario in a loop until `stop`; counts whole scenarios.
void Worker(const std::vector<Statement>& scenario, std::atomic<bool>& stop, std::atomic<long>& done) {
  std::vector<Prepared> prepared;
  MYSQL* mysql = Open(scenario, false, prepared);
  char cell[65536];
  long count = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < scenario.size(); ++i) {
      Prepared& p = prepared[i];
      BindParams(scenario[i].params, p.binds, p.lengths, p.times);
      if (!p.binds.empty() && mysql_stmt_bind_param(p.stmt, p.binds.data()) != 0) Die("bind", mysql_stmt_error(p.stmt));
      if (mysql_stmt_execute(p.stmt) != 0) Die("execute", mysql_stmt_error(p.stmt));
      MYSQL_RES* meta = mysql_stmt_result_metadata(p.stmt);
      if (meta == nullptr) continue;
      if (mysql_stmt_store_result(p.stmt) != 0) Die("store", mysql_stmt_error(p.stmt));
      ReadRows(p.stmt, meta, cell, sizeof cell);
    }
    ++count;
  }
  done += count;
  for (auto& p : prepared) mysql_stmt_close(p.stmt);
  mysql_close(mysql);
}

// Several connections on one thread with Connector/C's non-blocking calls, one poll() for all of
// them: what a server that waits for statements on its IO threads could reach.
void AsyncWorker(const std::vector<Statement>& scenario, int connections, std::atomic<bool>& stop,
                 std::atomic<long>& done) {
  struct Run {
    MYSQL* mysql = nullptr;
    std::vector<Prepared> prepared;
    std::size_t step = 0;
    bool storing = false;  // waiting in store_result, else in execute
    int wait = 0;          // MYSQL_WAIT_* of the pending call, 0: start the next statement
  };
  std::vector<Run> runs(static_cast<std::size_t>(connections));
  for (auto& r : runs) r.mysql = Open(scenario, true, r.prepared);
  char cell[65536];
  long count = 0;
  // Drives one connection until it must wait; `events` are what the socket became ready for.
  auto advance = [&](Run& r, int events) {
    for (;;) {
      Prepared& p = r.prepared[r.step];
      int ret = 0;
      if (r.wait == 0) {
        BindParams(scenario[r.step].params, p.binds, p.lengths, p.times);
        if (!p.binds.empty() && mysql_stmt_bind_param(p.stmt, p.binds.data()) != 0) Die("bind", mysql_stmt_error(p.stmt));
        r.storing = false;
        r.wait = mysql_stmt_execute_start(&ret, p.stmt);
        if (r.wait != 0) return;
      } else if (!r.storing) {
        r.wait = mysql_stmt_execute_cont(&ret, p.stmt, events);
        if (r.wait != 0) return;
      }
      if (!r.storing) {
        if (ret != 0) Die("execute", mysql_stmt_error(p.stmt));
        if (mysql_stmt_field_count(p.stmt) != 0) {
          r.storing = true;
          r.wait = mysql_stmt_store_result_start(&ret, p.stmt);
          if (r.wait != 0) return;
        }
      } else {
        r.wait = mysql_stmt_store_result_cont(&ret, p.stmt, events);
        if (r.wait != 0) return;
      }
      if (r.storing) {
        if (ret != 0) Die("store", mysql_stmt_error(p.stmt));
        ReadRows(p.stmt, mysql_stmt_result_metadata(p.stmt), cell, sizeof cell);
      }
      r.wait = 0;
      if (++r.step == r.prepared.size()) {
        r.step = 0;
        ++count;
      }
    }
  };
  for (auto& r : runs) advance(r, 0);
  std::vector<pollfd> fds(runs.size());
  while (!stop.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      int w = runs[i].wait;
      fds[i] = {static_cast<int>(mysql_get_socket(runs[i].mysql)),
                static_cast<short>(((w & MYSQL_WAIT_READ) ? POLLIN : 0) | ((w & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                   ((w & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0)),
                0};
    }
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) Die("poll", std::strerror(errno));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      short re = fds[i].revents;
      if (re == 0) continue;
      int events = ((re & (POLLIN | POLLERR | POLLHUP)) ? MYSQL_WAIT_READ : 0) | ((re & POLLOUT) ? MYSQL_WAIT_WRITE : 0) |
                   ((re & POLLPRI) ? MYSQL_WAIT_EXCEPT : 0);
      advance(runs[i], events);
    }
  }
  done += count;
  // Statements still under way are cut off; a benchmark's connections need no orderly end.
  for (auto& r : runs) mysql_close(r.mysql);
}

// One connection sending the scenario's first statement, then the rest in one write, with the
// protocol's execute command (the server's own encoder and packet reader); reads the answers
// to the last packet and counts rows, as a client must.
void PipelineWorker(const std::vector<Statement>& scenario, std::atomic<bool>& stop, std::atomic<long>& done) {
  std::vector<Prepared> prepared;
  MYSQL* mysql = Open(scenario, false, prepared);
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  const bool eofDeprecated = (mysql->server_capabilities & mysql->client_flag & (1UL << 24)) != 0;
  store::wire::PacketReader in;
  char buf[65536];
  auto next = [&]() -> std::string_view {
    for (;;) {
      if (auto p = in.Next()) return *p;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) Die("recv", "connection closed");
      in.Append(buf, static_cast<std::size_t>(n));
    }
  };
  // One binary result set (or an OK packet); dies on an error packet.
  auto result = [&] {
    std::string_view head = next();
    if (static_cast<unsigned char>(head[0]) == 0xFF) Die("execute", store::wire::ParseError(head).text.c_str());
    if (head[0] == 0) return;
    std::string_view rest = head;
    auto columns = store::wire::ReadLength(rest);
    if (!columns) Die("execute", "malformed column count");
    if (rest.empty() || rest[0] != 0) {
      for (std::uint64_t c = 0; c < *columns; ++c) next();
    }
    if (!eofDeprecated) next();
    while (static_cast<unsigned char>(next()[0]) != 0xFE) {
    }
  };
  auto args = [](const Statement& s) {
    store::Args out;
    for (const auto& p : s.params) {
      if (p.kind == Param::kText) out.emplace_back(p.text);
      else if (p.kind == Param::kUnsigned) out.emplace_back(static_cast<std::uint64_t>(p.number));
      else out.emplace_back(util::Now());
    }
    return out;
  };
  auto send = [&](const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) Die("send", std::strerror(errno));
      at += static_cast<std::size_t>(n);
    }
  };
  long count = 0;
  std::string out;
  while (!stop.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < scenario.size();) {
      // The first statement alone (its answer decides the rest), then all the others together.
      std::size_t end = i == 0 ? 1 : scenario.size();
      out.clear();
      for (std::size_t k = i; k < end; ++k) {
        store::wire::AppendCommand(out, store::wire::ExecuteCommand(static_cast<std::uint32_t>(prepared[k].stmt->stmt_id), args(scenario[k])));
      }
      send(out);
      for (std::size_t k = i; k < end; ++k) result();
      i = end;
    }
    ++count;
  }
  done += count;
  mysql_close(mysql);  // the statements go with the connection
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) Die("bad argument", argv[i]);
    opts[argv[i] + 2] = argv[i + 1];
  }
  const int connections = Opt("connections").empty() ? 64 : std::stoi(Opt("connections"));
  const double seconds = Opt("seconds").empty() ? 10 : std::stod(Opt("seconds"));
  mysql_library_init(0, nullptr, nullptr);
  std::vector<Statement> scenario = Scenario();
  if (!Opt("print").empty()) {
    for (const auto& s : scenario) std::printf("%s\n", s.sql.c_str());
    return 0;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  auto cpuUs = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  };
  const double cpuStart = cpuUs();
  std::vector<std::thread> threads;
  auto started = std::chrono::steady_clock::now();
  const int asyncThreads = Opt("async-threads").empty() ? 0 : std::stoi(Opt("async-threads"));
  if (asyncThreads > 0) {
    for (int t = 0; t < asyncThreads; ++t) {
      int share = connections / asyncThreads + (t < connections % asyncThreads ? 1 : 0);
      if (share > 0) threads.emplace_back([&, share] { AsyncWorker(scenario, share, stop, done); });
    }
  } else if (!Opt("pipeline").empty()) {
    for (int i = 0; i < connections; ++i) threads.emplace_back([&] { PipelineWorker(scenario, stop, done); });
  } else {
    for (int i = 0; i < connections; ++i) threads.emplace_back([&] { Worker(scenario, stop, done); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // One line: requests (scenarios) per second [, CPU microseconds per scenario].
  std::printf("%.1f", static_cast<double>(done.load()) / elapsed);
  if (!Opt("cpu").empty()) std::printf(" %.1f", done.load() > 0 ? (cpuUs() - cpuStart) / static_cast<double>(done.load()) : 0.0);
  std::printf("\n");
  return 0;
}
