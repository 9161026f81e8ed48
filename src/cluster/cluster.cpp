/*
 * Shares fan-out messages and connection counts between processes through one Redis, using two
 * detached threads and one process-wide State. Publish frames a message and queues it;
 * publisherLoop sends the queue in batches and runs the heartbeat that stores this process's
 * counts and reloads the others'. subscriberLoop reads the channel and passes each message to
 * dispatch, which applies presence changes itself and gives other types to a handler. updateState
 * combines the health of both connections into the flag that Publish and Command check. Start sets
 * the address and process id before the threads run, as they read both without a lock.
 */
#include "cluster/cluster.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "util/uuid.hpp"

namespace cluster {
namespace detail {
std::atomic<bool> gEnabled{false};
}
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChannel = "dashboard:events";
// The rest of the key is the process id; heartbeat scans for this prefix and cuts off the same
// length to get the id back.
constexpr std::string_view kPresencePrefix = "dashboard:presence:";
constexpr auto kConnectTimeout = 1000ms;
constexpr auto kCommandTimeout = 1000ms;
// The shared command connection serves the hub thread: a Redis that stops answering may hold it
// this long once, after which commands fail at once until the connection is back.
constexpr auto kSharedCommandTimeout = 500ms;
constexpr auto kHeartbeat = 1000ms;
// A process whose heartbeat stops stops counting after this.
constexpr auto kPresenceExpiry = 4000ms;
// The subscriber hears at least its own heartbeat every kHeartbeat; silence this long means the
// connection is gone (a paused or unreachable Redis).
constexpr auto kSubscriberSilence = 3500ms;
// Both loops double their wait after a failed attempt, up to the maximum: 100, 200, 400, 800,
// 1600, then 2000 ms.
constexpr auto kBackoffMin = 100ms;
constexpr auto kBackoffMax = 2000ms;
// Publishes waiting for the publisher thread; beyond this Redis is too slow and messages are
// dropped (the local tabs have had them).
constexpr std::size_t kMaxQueuedBytes = 256u << 20;
constexpr std::string_view kAlive = "alive";
constexpr std::string_view kPresence = "presence";

// What is known of one other process. An entry can start from a single presence message and then
// lists just the users and sessions named in messages, until a heartbeat replaces it with the full
// set.
struct RemoteProcess {
  // Sequence numbers from localChange start at 1, so -1 marks a state without a number, which
  // loses to a numbered one in heartbeat.
  std::int64_t Seq = -1;
  std::int64_t Total = 0;
  std::unordered_map<std::string, std::int64_t> Users;
  std::unordered_map<std::string, std::int64_t> Sessions;
};

struct State {
  std::string processId;
  RedisAddress address;

  // Handlers
  std::shared_mutex handlersMu;
  std::unordered_map<std::string, Handler> handlers;                            // guarded by handlersMu
  std::vector<std::function<void(bool)>> stateHandlers;                         // guarded by handlersMu
  std::vector<std::function<void(const std::vector<std::string>&)>> presenceHandlers;  // guarded by handlersMu

  // Publish queue
  std::mutex queueMu;
  std::condition_variable queueReady;
  std::deque<std::string> queue;  // guarded by queueMu
  std::size_t queuedBytes = 0;    // guarded by queueMu
  bool dropLogged = false;        // guarded by queueMu

  // Availability
  std::atomic<bool> publisherUp{false};
  std::atomic<bool> subscriberUp{false};
  std::mutex stateMu;
  bool shared = false;         // guarded by stateMu
  bool everShared = false;     // guarded by stateMu
  bool downLogged = false;     // guarded by stateMu
  // Copy of `shared` that Shared() can read without stateMu, so publishing does not wait for a
  // thread that is logging under that lock.
  std::atomic<bool> sharedNow{false};

  // Presence of this process
  std::mutex localMu;
  std::int64_t localSeq = 0;                                   // guarded by localMu
  std::int64_t localTotal = 0;                                 // guarded by localMu
  std::unordered_map<std::string, std::int64_t> localUsers;    // guarded by localMu
  std::unordered_map<std::string, std::int64_t> localSessions; // guarded by localMu

  // Presence of the others
  std::shared_mutex remoteMu;
  std::map<std::string, RemoteProcess> remote;  // guarded by remoteMu

  // Shared command connection
  std::mutex commandMu;
  RedisConnection command;                          // guarded by commandMu
  std::chrono::steady_clock::time_point nextTry{};  // guarded by commandMu
};

State& S() {
  static State* s = new State();  // never destroyed: the threads run until the process ends
  return *s;
}

std::string processKey(std::string_view pid) { return std::string(kPresencePrefix) + std::string(pid); }

// The three extra bytes reserved are the newlines between the four parts. dispatch splits at the
// first three newlines, so type and header must hold none, while the payload may hold any bytes.
std::string frame(std::string_view type, std::string_view header, std::string_view payload) {
  std::string out;
  out.reserve(S().processId.size() + type.size() + header.size() + payload.size() + 3);
  out.append(S().processId).append(1, '\n').append(type).append(1, '\n').append(header).append(1, '\n').append(payload);
  return out;
}

// Copies the handlers and releases the lock before calling them, so a handler may register another
// one. The callers have let go of remoteMu by now, so a handler can also ask RemoteUserConnected
// without a deadlock.
void notifyPresence(const std::vector<std::string>& usersGone) {
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers;
  {
    std::shared_lock lock(S().handlersMu);
    handlers = S().presenceHandlers;
  }
  for (auto& h : handlers) h(usersGone);
}

// Users connected to `gone` and to no remaining process; caller holds remoteMu exclusively.
void collectGoneUsers(const RemoteProcess& gone, std::vector<std::string>& out) {
  // `gone` must already be out of `remote`, or its users would be found there. Example: a user
  // with count 2 here and 1 in a remaining process is not reported. Two processes leaving together
  // can report the same user twice.
  for (const auto& [user, count] : gone.Users) {
    if (count <= 0) continue;
    bool elsewhere = std::any_of(S().remote.begin(), S().remote.end(), [&](const auto& p) {
      auto it = p.second.Users.find(user);
      return it != p.second.Users.end() && it->second > 0;
    });
    if (!elsewhere) out.push_back(user);
  }
}

void clearRemote() {
  std::vector<std::string> gone;
  {
    std::unique_lock lock(S().remoteMu);
    if (S().remote.empty()) return;
    // The map is emptied before the users are collected, so none is found elsewhere and a user is
    // reported once per process that held it. The sort and unique below reduce that to one entry.
    auto old = std::move(S().remote);
    S().remote.clear();
    for (const auto& [pid, proc] : old) collectGoneUsers(proc, gone);
  }
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  notifyPresence(gone);
}

// Both threads call this when their own connection comes up or fails; handlers run only when the
// combined state flips. Example: the publisher connects while the subscriber is still down, so
// nowShared is false, equals `shared`, and with an empty reason the call returns silently. Once
// the subscriber follows, nowShared is true, the flip is logged and the handlers get true.
void updateState(const std::string& why) {
  State& s = S();
  const bool nowShared = s.publisherUp.load() && s.subscriberUp.load();
  std::vector<std::function<void(bool)>> handlers;
  {
    std::lock_guard lock(s.stateMu);
    if (nowShared == s.shared) {
      // The first failure before Redis was ever reached is said once, too.
      if (!nowShared && !s.downLogged && !why.empty()) {
        s.downLogged = true;
        spdlog::error("Redis unavailable at {}, err: {}; serving this process's tabs only", s.address.Redacted(), why);
      }
      return;
    }
    s.shared = nowShared;
    // Stored before the handlers run, so a handler that publishes on reconnect is not turned away
    // by Shared().
    s.sharedNow.store(nowShared);
    if (nowShared) {
      if (s.everShared || s.downLogged) {
        spdlog::info("Redis available again at {}; delivering to the tabs of every process", s.address.Redacted());
      } else {
        spdlog::info("Connected to Redis at {} as process {}", s.address.Redacted(), s.processId);
      }
      s.everShared = true;
      s.downLogged = false;
    } else {
      s.downLogged = true;
      spdlog::error("Redis unavailable at {}, err: {}; serving this process's tabs only", s.address.Redacted(),
                    why.empty() ? "connection lost" : why);
    }
  }
  // stateMu is released by now because clearRemote calls handlers too. Presence handlers hear of
  // the lost users before the state handlers hear of the lost connection.
  if (!nowShared) clearRemote();
  {
    std::shared_lock lock(s.handlersMu);
    handlers = s.stateHandlers;
  }
  for (auto& h : handlers) h(nowShared);
}

// A missing key and a non-integer value both give 0, which applyPresenceDelta treats as no
// connections left.
std::int64_t jsonInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A presence change of another process (in its order).
void applyPresenceDelta(std::string_view origin, std::string_view header) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the message is ignored.
  auto j = nlohmann::json::parse(header, nullptr, false);
  if (!j.is_object()) return;
  std::unique_lock lock(S().remoteMu);
  // The entry is created on a process's first message, so it counts before the next heartbeat
  // finds its key.
  RemoteProcess& p = S().remote[std::string(origin)];
  p.Seq = jsonInt(j, "seq");
  p.Total = jsonInt(j, "n");
  // Counts are absolute, not increments, so applying one twice does no harm and a later message
  // for the same user makes up for a lost one. Example: "uc" 2 sets the user to 2, and "uc" 0
  // removes the user.
  auto set = [](std::unordered_map<std::string, std::int64_t>& m, const nlohmann::json& j, const char* k,
                const char* c) {
    auto key = j.find(k);
    if (key == j.end() || !key->is_string()) return;
    std::int64_t count = jsonInt(j, c);
    if (count > 0) {
      m[key->get<std::string>()] = count;
    } else {
      m.erase(key->get<std::string>());
    }
  };
  set(p.Users, j, "u", "uc");
  set(p.Sessions, j, "s", "sc");
}

// Splits what frame built. Example: "ab12\nfanout\n{}\nx\ny" gives origin "ab12", type "fanout",
// header "{}" and payload "x\ny"; the fourth newline stays in the payload. Text with fewer than
// three newlines is ignored.
void dispatch(std::string_view data) {
  auto a = data.find('\n');
  if (a == std::string_view::npos) return;
  auto b = data.find('\n', a + 1);
  if (b == std::string_view::npos) return;
  auto c = data.find('\n', b + 1);
  if (c == std::string_view::npos) return;
  // The views point into the reply held by subscriberLoop, so a handler that needs the data after
  // it returns must copy it.
  Message m{data.substr(0, a), data.substr(a + 1, b - a - 1), data.substr(b + 1, c - b - 1), data.substr(c + 1)};
  // Delivered to our own tabs when it was sent; the echo only proves the channel works.
  if (m.Origin == S().processId) return;
  // This type and the presence type are consumed before the lookup, so a handler registered under
  // either name would not be called.
  if (m.Type == kAlive) return;
  if (m.Type == kPresence) {
    applyPresenceDelta(m.Origin, m.Header);
    return;
  }
  Handler handler;
  {
    std::shared_lock lock(S().handlersMu);
    auto it = S().handlers.find(std::string(m.Type));
    if (it == S().handlers.end()) return;
    // Copied so that it runs without the lock; a handler calling OnMessage would otherwise
    // deadlock on handlersMu.
    handler = it->second;
  }
  // A std::exception escaping from this detached thread would end the process; caught here, it
  // costs one message.
  try {
    handler(m);
  } catch (const std::exception& ex) {
    spdlog::error("Failed to handle cluster message {}, err: {}", m.Type, ex.what());
  }
}

void subscriberLoop() {
  State& s = S();
  auto backoff = kBackoffMin;
  RedisConnection conn;
  while (true) {
    std::string why;
    if (auto connected = conn.Connect(s.address, kConnectTimeout); !connected) {
      why = connected.error().message;
    } else if (auto sub = conn.Command({"SUBSCRIBE", kChannel}); !sub) {
      why = sub.error().message;
    } else if (sub->IsError()) {
      why = sub->Str;
      // An error reply leaves the connection open, so it has to be closed here.
      conn.Close();
    } else {
      // With the 1000 ms limit from Connect still in force, a heartbeat arriving slightly late
      // would already count as a lost connection.
      conn.SetTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kSubscriberSilence));
      s.subscriberUp.store(true);
      updateState("");
      backoff = kBackoffMin;
      while (true) {
        auto reply = conn.Read();
        if (!reply) {
          why = reply.error().message;
          break;
        }
        if (reply->Type == RedisReply::Kind::Array && reply->Elements.size() == 3 &&
            reply->Elements[0].Str == "message") {
          dispatch(reply->Elements[2].Str);
        }
      }
      conn.Close();
      s.subscriberUp.store(false);
    }
    updateState(why);
    std::this_thread::sleep_for(backoff);
    // A successful subscription resets the wait, so the first retry after a lost session comes
    // after 100 ms.
    backoff = std::min(backoff * 2, std::chrono::duration_cast<decltype(backoff)>(kBackoffMax));
  }
}

// Writes this process's presence with its expiry and reads the others'.
util::Status heartbeat(RedisConnection& conn) {
  State& s = S();
  const std::string key = processKey(s.processId);
  std::vector<std::string> fields;
  std::int64_t seq = 0;
  std::int64_t total = 0;
  {
    // Sequence number and counts are copied under one lock so that they belong together: readers
    // judge the whole set by that number. The network calls below run without the lock.
    std::lock_guard lock(s.localMu);
    seq = s.localSeq;
    total = s.localTotal;
    // Two strings per user and session, plus four for "seq" and "n": 2 users and 3 sessions need 2
    // * 5 + 4 = 14.
    fields.reserve(2 * (s.localUsers.size() + s.localSessions.size()) + 4);
    fields.insert(fields.end(), {"seq", std::to_string(seq), "n", std::to_string(total)});
    for (const auto& [u, c] : s.localUsers) fields.insert(fields.end(), {"u:" + u, std::to_string(c)});
    for (const auto& [id, c] : s.localSessions) fields.insert(fields.end(), {"s:" + id, std::to_string(c)});
  }
  std::vector<std::string_view> hset{"HSET", key};
  // hset holds views into `fields`, which must stay unchanged until the pipeline has run.
  for (const auto& f : fields) hset.push_back(f);
  const std::string expiry = std::to_string(std::chrono::milliseconds(kPresenceExpiry).count());
  const std::string alive = frame(kAlive, "{}", "");
  // DEL drops users and sessions that have left, as HSET alone would keep their old fields. MULTI
  // and EXEC make the swap atomic, so a reader does not find the key missing halfway. The PUBLISH
  // comes back on our own subscription and keeps it within its silence limit.
  auto written = conn.Pipeline({{"MULTI"}, {"DEL", key}, hset, {"PEXPIRE", key, expiry}, {"EXEC"},
                                {"PUBLISH", kChannel, alive}});
  if (!written) return util::Fail(written.error().message);

  // The others: every presence key but ours.
  std::vector<std::string> keys;
  // SCAN starts at cursor 0 and is finished when Redis returns 0 again. It may return a key twice;
  // the emplace calls below then keep the first copy.
  std::string cursor = "0";
  const std::string pattern = std::string(kPresencePrefix) + "*";
  do {
    auto scanned = conn.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (!scanned) return util::Fail(scanned.error().message);
    if (scanned->Type != RedisReply::Kind::Array || scanned->Elements.size() != 2) break;
    cursor = scanned->Elements[0].Str;
    for (const auto& k : scanned->Elements[1].Elements) {
      if (k.Str != key) keys.push_back(k.Str);
    }
  } while (cursor != "0");
  std::vector<std::vector<std::string_view>> reads;
  for (const auto& k : keys) reads.push_back({"HGETALL", k});
  std::vector<RedisReply> replies;
  if (!reads.empty()) {
    auto read = conn.Pipeline(reads);
    if (!read) return util::Fail(read.error().message);
    replies = std::move(*read);
  }

  std::vector<std::string> gone;
  bool changed = false;
  {
    std::unique_lock lock(s.remoteMu);
    std::map<std::string, RemoteProcess> next;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& r = replies[i];
      // A key can expire between SCAN and HGETALL, which then gives an empty array; that process
      // is treated as gone.
      if (r.Type != RedisReply::Kind::Array || r.Elements.empty()) continue;
      RemoteProcess p;
      // Names and values alternate. The prefixes keep ids apart from the two plain fields: a user
      // called "n" is stored as "u:n".
      for (std::size_t f = 0; f + 1 < r.Elements.size(); f += 2) {
        const std::string& name = r.Elements[f].Str;
        std::int64_t value = std::atoll(r.Elements[f + 1].Str.c_str());
        if (name == "seq") p.Seq = value;
        else if (name == "n") p.Total = value;
        else if (name.starts_with("u:")) p.Users[name.substr(2)] = value;
        else if (name.starts_with("s:")) p.Sessions[name.substr(2)] = value;
      }
      std::string pid = keys[i].substr(kPresencePrefix.size());
      auto known = s.remote.find(pid);
      // A change heard on the channel after the other process wrote its heartbeat is newer.
      if (known != s.remote.end() && known->second.Seq > p.Seq) {
        next.emplace(pid, std::move(known->second));
      } else {
        if (known == s.remote.end() || known->second.Total != p.Total) changed = true;
        next.emplace(pid, std::move(p));
      }
    }
    std::map<std::string, RemoteProcess> old = std::move(s.remote);
    s.remote = std::move(next);
    for (const auto& [pid, proc] : old) {
      // Entries kept from before were moved into `next` and are hollow in `old`; this skip keeps
      // them from being read.
      if (s.remote.contains(pid)) continue;
      // Stopped or dead: its heartbeat expired.
      changed = true;
      collectGoneUsers(proc, gone);
    }
  }
  // Every beat: the handler re-sends the count only when it differs from the one last sent, which
  // also mends a count message of another process that crossed a change of a third.
  (void)changed;
  notifyPresence(gone);
  return {};
}

void publisherLoop() {
  State& s = S();
  auto backoff = kBackoffMin;
  RedisConnection conn;
  auto nextBeat = std::chrono::steady_clock::now();
  std::vector<std::string> batch;
  while (true) {
    if (!conn.Connected()) {
      if (auto connected = conn.Connect(s.address, kConnectTimeout); !connected) {
        {
          // Nobody else can have these: the local tabs got them when they were sent.
          std::lock_guard lock(s.queueMu);
          s.queue.clear();
          s.queuedBytes = 0;
        }
        updateState(connected.error().message);
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::duration_cast<decltype(backoff)>(kBackoffMax));
        continue;
      }
      s.publisherUp.store(true);
      updateState("");
      backoff = kBackoffMin;
      // A beat is due at once after connecting, so this process is seen by the others, and learns
      // their counts, without waiting a full interval.
      nextBeat = std::chrono::steady_clock::now();
    }
    {
      std::unique_lock lock(s.queueMu);
      // Wakes for a queued message or when the beat is due. Once nextBeat has passed, this returns
      // without waiting, so steady traffic cannot hold the heartbeat back.
      s.queueReady.wait_until(lock, nextBeat, [&] { return !s.queue.empty(); });
      batch.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.end()));
      s.queue.clear();
      s.queuedBytes = 0;
      s.dropLogged = false;
    }
    std::string why;
    if (!batch.empty()) {
      std::vector<std::vector<std::string_view>> commands;
      commands.reserve(batch.size());
      for (const auto& m : batch) commands.push_back({"PUBLISH", kChannel, m});
      // The batch is cleared whether or not this worked, so messages of a failed batch are not
      // sent again after the reconnect.
      if (auto sent = conn.Pipeline(commands); !sent) why = sent.error().message;
      batch.clear();
    }
    if (why.empty() && std::chrono::steady_clock::now() >= nextBeat) {
      // Counted from now, not from the old due time, so a long stall is followed by one beat
      // instead of a burst.
      nextBeat = std::chrono::steady_clock::now() + kHeartbeat;
      if (auto beat = heartbeat(conn); !beat) why = beat.error().message;
    }
    if (!why.empty()) {
      // The next pass connects again at once; the back-off applies to failed connects.
      conn.Close();
      s.publisherUp.store(false);
      updateState(why);
    }
  }
}

}  // namespace

bool Shared() { return S().sharedNow.load(std::memory_order_relaxed); }
const std::string& ProcessId() { return S().processId; }

util::Status Start(const std::string& redisUrl) {
  auto address = ParseRedisUrl(redisUrl);
  if (!address) return util::Fail(address.error().message);
  State& s = S();
  s.address = std::move(*address);
  s.processId = util::NewUuidV4();
  s.processId.erase(std::remove(s.processId.begin(), s.processId.end(), '-'), s.processId.end());
  // Pairs with the acquire load in Enabled(): a thread that sees true also sees the address and
  // the process id.
  detail::gEnabled.store(true, std::memory_order_release);
  spdlog::info("Sharing fan-out and presence over Redis at {} as process {}", s.address.Redacted(), s.processId);
  std::thread(subscriberLoop).detach();
  std::thread(publisherLoop).detach();
  return {};
}

void OnMessage(const std::string& type, Handler handler) {
  std::unique_lock lock(S().handlersMu);
  // A second handler for the same type replaces the first, whereas state and presence handlers add
  // up.
  S().handlers[type] = std::move(handler);
}

void OnStateChange(std::function<void(bool)> handler) {
  std::unique_lock lock(S().handlersMu);
  S().stateHandlers.push_back(std::move(handler));
}

void OnRemotePresenceChanged(std::function<void(const std::vector<std::string>&)> handler) {
  std::unique_lock lock(S().handlersMu);
  S().presenceHandlers.push_back(std::move(handler));
}

void Publish(std::string_view type, std::string_view header, std::string_view payload) {
  if (!Enabled() || !Shared()) return;
  std::string m = frame(type, header, payload);
  State& s = S();
  {
    std::lock_guard lock(s.queueMu);
    // The size includes the frame. A message that would pass the limit is refused, yet a smaller
    // one may still fit afterwards. The log line appears once until the publisher next empties the
    // queue.
    if (s.queuedBytes + m.size() > kMaxQueuedBytes) {
      if (!s.dropLogged) spdlog::error("Failed to publish to Redis, err: too many messages waiting; dropped");
      s.dropLogged = true;
      return;
    }
    s.queuedBytes += m.size();
    s.queue.push_back(std::move(m));
  }
  s.queueReady.notify_one();
}

namespace {

// While Redis is away Publish drops the message but the counts still change here, so the first
// heartbeat after a reconnect writes current numbers.
void localChange(const std::string& userId, const std::string& sessionId, std::int64_t delta) {
  State& s = S();
  nlohmann::json header;
  {
    std::lock_guard lock(s.localMu);
    ++s.localSeq;
    s.localTotal += delta;
    // Returns the new count, never below 0, and erases the key when nothing is left. The count is
    // copied first because erase invalidates the reference. Example: 1 with delta -1 becomes 0,
    // the key goes, and the 0 sent makes the receivers erase it too.
    auto apply = [delta](std::unordered_map<std::string, std::int64_t>& m, const std::string& k) {
      std::int64_t& c = m[k];
      c += delta;
      std::int64_t now = c;
      if (c <= 0) m.erase(k);
      return now < 0 ? 0 : now;
    };
    header = {{"seq", s.localSeq}, {"n", s.localTotal}, {"u", userId}, {"uc", apply(s.localUsers, userId)},
              {"s", sessionId}, {"sc", apply(s.localSessions, sessionId)}};
  }
  // Queued in the same order as the fan-outs that follow it (the count message).
  Publish(kPresence, header.dump());
}

}  // namespace

void LocalClientAdded(const std::string& userId, const std::string& sessionId) {
  if (Enabled()) localChange(userId, sessionId, 1);
}
void LocalClientRemoved(const std::string& userId, const std::string& sessionId) {
  if (Enabled()) localChange(userId, sessionId, -1);
}

std::int64_t RemoteConnectionCount() {
  if (!Enabled()) return 0;
  std::shared_lock lock(S().remoteMu);
  std::int64_t n = 0;
  for (const auto& [pid, p] : S().remote) n += p.Total;
  return n;
}

bool RemoteUserConnected(const std::string& userId) {
  if (!Enabled()) return false;
  std::shared_lock lock(S().remoteMu);
  // Finding the key is enough: localChange and presence messages both erase a user whose count
  // reaches zero.
  return std::any_of(S().remote.begin(), S().remote.end(), [&](const auto& p) { return p.second.Users.contains(userId); });
}

bool RemoteSessionConnected(const std::string& sessionId) {
  if (!Enabled()) return false;
  std::shared_lock lock(S().remoteMu);
  return std::any_of(S().remote.begin(), S().remote.end(),
                     [&](const auto& p) { return p.second.Sessions.contains(sessionId); });
}

util::Result<RedisReply> Command(const std::vector<std::string_view>& args) {
  if (!Enabled() || !Shared()) return util::Fail("Redis unavailable");
  State& s = S();
  // Held for the whole round trip, since replies on one connection are matched by order; callers
  // take turns.
  std::lock_guard lock(s.commandMu);
  if (!s.command.Connected()) {
    const auto now = std::chrono::steady_clock::now();
    // Example: a command fails at 10 s, which closes the connection and sets nextTry to 12 s. A
    // call at 11 s fails here at once; one at 12.5 s tries to connect.
    if (now < s.nextTry) return util::Fail("Redis unavailable");
    if (auto connected = s.command.Connect(s.address, kSharedCommandTimeout); !connected) {
      s.nextTry = now + kBackoffMax;
      return util::Fail(connected.error().message);
    }
  }
  auto reply = s.command.Command(args);
  // A Redis error reply is still an answer and does not start the pause.
  if (!reply) s.nextTry = std::chrono::steady_clock::now() + kBackoffMax;
  return reply;
}

}  // namespace cluster
