// WebSocket fan-out client: opens N tabs on /ws, then, round after round, has the first tab
// send a command that reaches every tab and times from sending it to the moment the last tab
// has received it. Works against the server and against the Node.js peer alike (same
// handshake, same command, same answer). Raw sockets read by --threads epoll loops (each owns
// a slice of the tabs), so the client costs the same for both sides.
//
//   ws_fanout --port P --path "/ws?auth=TOKEN" --tabs N --rounds R [--user-id ID]
//             [--threads T] [--rss-pid PID] [--settle-ms MS] [--round-timeout-ms MS]
//             [--barrier-timeout-ms MS (from the start)] [--floor 1]
// Before the timed rounds comes an untimed barrier: the same command, repeated until one of its
// answers has reached every tab, so the peer has worked off the connect burst (presence
// updates, registrations) and timing starts on a quiet peer. Prints "median_ms p90_ms" of the
// rounds; with --rss-pid, first a line with the resident set of PID in KiB before the tabs
// connected and after the barrier: "before after". With --floor 1 the rounds measure the
// client's own floor instead: the answer is left queued in the sockets until the peer has
// sent it everywhere, and only reading it on every tab is timed.
// A failure prints "ws_fanout: failed: <reason>" and exits 1; a round that times out says
// how many tabs got the answer, how many the peer closed, and whether the missing tabs were
// still receiving other frames (peer behind) or nothing at all (frame never sent).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ws_wire.hpp"

[[noreturn]] void bench::Die(const std::string& what) {
  std::fprintf(stderr, "ws_fanout: failed: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

namespace {

using Clock = std::chrono::steady_clock;
using bench::Connect;
using bench::Die;
using bench::Opt;
using bench::TextFrame;
using bench::WriteAll;

struct Tab {
  int fd = -1;
  std::string in;      // unparsed bytes
  bool got = false;    // received this round's marker
  // Written by the reader thread that owns the tab, read by the main thread after a round.
  std::atomic<long> gotRound{-1};    // last round whose marker arrived
  std::atomic<long> frameRound{-1};  // last round during which any frame arrived
  std::atomic<bool> closed{false};   // the peer closed the connection
};

long RssKib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Consumes whole frames from `tab.in`; true when one of them carries `marker`.
bool ParseFrames(Tab& tab, const std::string& marker) { return bench::ConsumeFrames(tab.in, marker); }

// Reads what is ready on every tab for up to `wait`; returns how many tabs saw the marker
// for the first time.
int Poll(int ep, std::vector<Tab>& tabs, const std::string& marker, int waitMs) {
  epoll_event events[512];
  int n = ::epoll_wait(ep, events, 512, waitMs);
  int newly = 0;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    Tab& tab = tabs[events[i].data.u32];
    while (true) {
      ssize_t r = ::read(tab.fd, buf, sizeof buf);
      if (r > 0) {
        tab.in.append(buf, static_cast<std::size_t>(r));
        if (static_cast<std::size_t>(r) < sizeof buf) break;
        continue;
      }
      if (r == 0) Die("a tab was closed by the server");
      break;  // EAGAIN
    }
    if (ParseFrames(tab, marker) && !tab.got) {
      tab.got = true;
      ++newly;
    }
  }
  return newly;
}

// Drains until nothing arrived for `quietMs` (presence updates of the tabs that connected).
void Settle(int ep, std::vector<Tab>& tabs, int quietMs) {
  auto quietSince = Clock::now();
  epoll_event events[512];
  char buf[65536];
  while (Clock::now() - quietSince < std::chrono::milliseconds(quietMs)) {
    int n = ::epoll_wait(ep, events, 512, 20);
    if (n > 0) quietSince = Clock::now();
    for (int i = 0; i < n; ++i) {
      Tab& tab = tabs[events[i].data.u32];
      while (true) {
        ssize_t r = ::read(tab.fd, buf, sizeof buf);
        if (r == 0) Die("a tab was closed by the server");
        if (r < static_cast<ssize_t>(sizeof buf)) break;
      }
      tab.in.clear();  // only whole frames arrive between rounds; nothing to keep
    }
  }
}

// Round markers: every command the client sends carries the id "bench-r<k>" with a new k, and
// the reader threads count, per tab, the first frame of the current k.
std::string Marker(long k) { return "\"bench-r" + std::to_string(k) + "\""; }

struct Rounds {
  std::atomic<long> current{-1};
  std::atomic<int> received{0};
  std::atomic<long long> lastAtNs{0};  // when the last tab of the round got its answer
  int wanted = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};     // --floor: readers leave the sockets alone
  std::atomic<int> pausedReaders{0};
};

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One reader thread: its own epoll set over its slice of the tabs.
void ReaderLoop(int ep, std::vector<Tab>& tabs, Rounds& r) {
  epoll_event events[512];
  char buf[65536];
  long cachedRound = -2;
  std::string marker;
  while (!r.stop.load(std::memory_order_relaxed)) {
    if (r.paused.load()) {
      r.pausedReaders.fetch_add(1);
      r.paused.wait(true);
      r.pausedReaders.fetch_sub(1);
      continue;
    }
    int n = ::epoll_wait(ep, events, 512, 20);
    const long round = r.current.load();
    if (round != cachedRound) {
      cachedRound = round;
      marker = Marker(round);
    }
    for (int i = 0; i < n; ++i) {
      Tab& tab = tabs[events[i].data.u32];
      std::size_t before = tab.in.size();
      while (true) {
        ssize_t got = ::read(tab.fd, buf, sizeof buf);
        if (got > 0) {
          tab.in.append(buf, static_cast<std::size_t>(got));
          if (static_cast<std::size_t>(got) < sizeof buf) break;
          continue;
        }
        if (got == 0) {
          tab.closed = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, tab.fd, nullptr);
        }
        break;  // EAGAIN or closed
      }
      if (tab.in.size() != before) tab.frameRound.store(round, std::memory_order_relaxed);
      if (ParseFrames(tab, marker) && tab.gotRound.load(std::memory_order_relaxed) != round) {
        tab.gotRound.store(round, std::memory_order_relaxed);
        if (r.received.fetch_add(1) + 1 == r.wanted) r.lastAtNs = NowNs();
      }
    }
  }
}

std::string RoundFailure(const std::vector<Tab>& tabs, long round, const char* what) {
  int got = 0, closed = 0, busy = 0, silent = 0;
  for (const auto& t : tabs) {
    if (t.gotRound.load() == round) {
      ++got;
    } else if (t.closed.load()) {
      ++closed;
    } else if (t.frameRound.load() == round) {
      ++busy;
    } else {
      ++silent;
    }
  }
  return std::string(what) + ": " + std::to_string(got) + " of " + std::to_string(tabs.size()) +
         " tabs got the answer; of the others " + std::to_string(closed) + " were closed by the peer, " +
         std::to_string(busy) + " were still receiving other frames (peer behind), " + std::to_string(silent) +
         " received nothing (frame never sent or client stalled)";
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ws_fanout: failed: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  bench::ParseOptions(argc, argv);
  const int port = std::atoi(Opt("port").c_str());
  const std::string path = Opt("path", "/ws");
  const int tabsWanted = std::atoi(Opt("tabs", "100").c_str());
  const int rounds = std::atoi(Opt("rounds", "50").c_str());
  const int settleMs = std::atoi(Opt("settle-ms", "500").c_str());
  const std::string rssPid = Opt("rss-pid");

  const auto programStart = Clock::now();
  long rssBefore = rssPid.empty() ? 0 : RssKib(rssPid);
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  int ep = ::epoll_create1(0);
  std::vector<Tab> tabs(static_cast<std::size_t>(tabsWanted));
  // Handshakes in batches, so the listen backlog never overflows.
  constexpr int kBatch = 64;
  for (int start = 0; start < tabsWanted; start += kBatch) {
    int end = std::min(tabsWanted, start + kBatch);
    for (int i = start; i < end; ++i) {
      tabs[i].fd = Connect(port);
      WriteAll(tabs[i].fd, request);
    }
    for (int i = start; i < end; ++i) {
      std::string& in = tabs[i].in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(tabs[i].fd, buf, sizeof buf);
        if (r <= 0) Die("handshake");
        in.append(buf, static_cast<std::size_t>(r));
      }
      if (in.compare(0, 12, "HTTP/1.1 101") != 0) Die("handshake refused: " + in.substr(0, in.find('\r')));
      in.erase(0, in.find("\r\n\r\n") + 4);
      in.clear();  // frames that came with the answer are presence updates
      ::fcntl(tabs[i].fd, F_SETFL, ::fcntl(tabs[i].fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, tabs[i].fd, &ev) != 0) Die("epoll_ctl");
    }
    // Keep the presence updates flowing out of the server while the rest connects.
    while (Poll(ep, tabs, "", 0) > 0) {
    }
  }
  Settle(ep, tabs, settleMs);

  // Hand the tabs to the reader threads, round-robin, each with an epoll set of its own.
  const int threadCount = std::max(1, std::atoi(Opt("threads", "1").c_str()));
  std::vector<int> eps(static_cast<std::size_t>(threadCount));
  for (auto& e : eps) e = ::epoll_create1(0);
  for (int i = 0; i < tabsWanted; ++i) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, tabs[i].fd, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    if (::epoll_ctl(eps[i % threadCount], EPOLL_CTL_ADD, tabs[i].fd, &ev) != 0) Die("epoll_ctl");
  }
  Rounds r;
  r.wanted = tabsWanted;
  std::vector<std::thread> readers;
  for (int t = 0; t < threadCount; ++t) readers.emplace_back([&, t] { ReaderLoop(eps[t], tabs, r); });
  auto stopReaders = [&] {
    r.stop = true;
    r.paused = false;
    r.paused.notify_all();
    for (auto& t : readers) t.join();
  };

  long nextRound = 0;
  // Sends one command with a fresh marker; returns its round number.
  auto send = [&](int cmd) {
    const long k = nextRound++;
    r.received = 0;
    r.lastAtNs = 0;
    r.current = k;
    for (auto& t : tabs) t.got = false;
    const std::string payload =
        "{\"Cmd\":" + std::to_string(cmd) + ",\"Body\":{\"ScannerId\":\"bench-r" + std::to_string(k) + "\"}}";
    WriteAll(tabs[0].fd, TextFrame(payload));
    return k;
  };
  auto anyClosed = [&] {
    return std::any_of(tabs.begin(), tabs.end(), [](const Tab& t) { return t.closed.load(); });
  };

  // Barrier: untimed; a registration still on its way can miss one answer, so the command is
  // sent again (new marker) every two seconds until one answer reached every tab. Its limit
  // counts from the start of the program, so that a slow connect burst still ends with a
  // diagnosis before an outer time limit kills the client.
  {
    const auto limit = std::chrono::milliseconds(std::atoi(Opt("barrier-timeout-ms", "600000").c_str()));
    const auto started = programStart;
    bool done = false;
    long k = -1;
    while (!done) {
      k = send(15);
      const auto sent = Clock::now();
      while (r.received.load() < tabsWanted && Clock::now() - sent < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      done = r.received.load() >= tabsWanted;
      if (!done && anyClosed()) Fail(RoundFailure(tabs, k, "barrier"));
      if (!done && Clock::now() - started > limit) {
        std::string what = RoundFailure(tabs, k, "barrier timed out");
        if (!rssPid.empty()) what += "; peer's resident set " + std::to_string(RssKib(rssPid)) + " KiB with the tabs open";
        Fail(what);
      }
    }
    // Let the answers of earlier barrier attempts drain before timing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  if (!rssPid.empty()) {
    std::printf("%ld %ld\n", rssBefore, RssKib(rssPid));
    std::fflush(stdout);
  }

  const bool floor = !Opt("floor").empty();
  const auto roundLimit = std::chrono::milliseconds(std::atoi(Opt("round-timeout-ms", "10000").c_str()));
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const int cmd = round % 2 == 0 ? 15 : 16;
    if (floor) {
      r.paused = true;
      while (r.pausedReaders.load() < threadCount) std::this_thread::yield();
    }
    const long k = send(cmd);
    long long startNs = NowNs();
    if (floor) {
      // The peer writes the answer into every socket meanwhile; then only reading is timed.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(200, tabsWanted / 4)));
      startNs = NowNs();
      r.paused = false;
      r.paused.notify_all();
    }
    const auto started = Clock::now();
    while (r.received.load() < tabsWanted) {
      if (Clock::now() - started > roundLimit) Fail(RoundFailure(tabs, k, "round timed out"));
      if (anyClosed()) Fail(RoundFailure(tabs, k, "a tab was closed by the peer"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    times.push_back(static_cast<double>(r.lastAtNs.load() - startNs) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopReaders();
  std::sort(times.begin(), times.end());
  std::printf("%.3f %.3f\n", times[times.size() / 2], times[times.size() * 9 / 10]);
  return 0;
}
