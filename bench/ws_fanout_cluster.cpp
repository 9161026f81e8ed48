// WebSocket fan-out over several server processes that share one Redis: opens N tabs on /ws,
// spread round robin over the given ports (tab i on port i mod P), then, round after round, has a
// tab of one process send a command that reaches every tab of every process, and times from
// sending it to the moment the last tab, wherever it is, has received it. The sending process
// changes every round, so half of the rounds start on each of two processes.
//
//   ws_fanout_cluster --ports P1,P2 --path "/ws?auth=TOKEN" --tabs N --rounds R [--threads T]
//                     [--settle-ms MS] [--round-timeout-ms MS] [--barrier-timeout-ms MS]
// Before the timed rounds comes an untimed barrier (the same command, sent again every two
// seconds until one answer has reached every tab), so the connect burst is worked off. Prints
// "median_ms p90_ms" of the rounds. A failure prints "ws_fanout_cluster: failed: <reason>" and
// exits 1; a round that times out says how many tabs of each port got the answer.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ws_wire.hpp"

[[noreturn]] void bench::Die(const std::string& what) {
  std::fprintf(stderr, "ws_fanout_cluster: failed: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

namespace {

using Clock = std::chrono::steady_clock;
using bench::Opt;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ws_fanout_cluster: failed: %s\n", what.c_str());
  std::exit(1);
}

struct Tab {
  int fd = -1;
  int portIndex = 0;
  std::string in;                    // unparsed bytes; only its reader thread touches it
  std::atomic<long> gotRound{-1};    // last round whose marker arrived
  std::atomic<bool> closed{false};
};

struct Rounds {
  std::atomic<long> current{-1};
  std::atomic<int> received{0};
  std::atomic<long long> lastAtNs{0};  // when the last tab of the round got its answer
  int wanted = 0;
  std::atomic<bool> stop{false};
};

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string Marker(long k) { return "\"bench-r" + std::to_string(k) + "\""; }

// One reader thread: its own epoll set over its slice of the tabs.
void ReaderLoop(int ep, std::vector<Tab>& tabs, Rounds& r) {
  epoll_event events[512];
  char buf[65536];
  long cachedRound = -2;
  std::string marker;
  while (!r.stop.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(ep, events, 512, 20);
    const long round = r.current.load();
    if (round != cachedRound) {
      cachedRound = round;
      marker = Marker(round);
    }
    for (int i = 0; i < n; ++i) {
      Tab& tab = tabs[events[i].data.u32];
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
      if (bench::ConsumeFrames(tab.in, marker) && tab.gotRound.load(std::memory_order_relaxed) != round) {
        tab.gotRound.store(round, std::memory_order_relaxed);
        if (r.received.fetch_add(1) + 1 == r.wanted) r.lastAtNs = NowNs();
      }
    }
  }
}

std::string RoundFailure(const std::vector<Tab>& tabs, const std::vector<int>& ports, long round, const char* what) {
  std::vector<int> got(ports.size()), all(ports.size()), closed(ports.size());
  for (const auto& t : tabs) {
    ++all[t.portIndex];
    if (t.gotRound.load() == round) ++got[t.portIndex];
    if (t.closed.load()) ++closed[t.portIndex];
  }
  std::string out = what;
  for (std::size_t p = 0; p < ports.size(); ++p) {
    out += (p == 0 ? ": " : "; ") + std::string("port ") + std::to_string(ports[p]) + " " + std::to_string(got[p]) +
           " of " + std::to_string(all[p]) + " tabs got the answer, " + std::to_string(closed[p]) + " closed";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::ParseOptions(argc, argv);
  std::vector<int> ports;
  {
    std::istringstream in(Opt("ports"));
    std::string p;
    while (std::getline(in, p, ',')) {
      if (!p.empty()) ports.push_back(std::atoi(p.c_str()));
    }
  }
  if (ports.empty()) Fail("--ports P1,P2 is required");
  const std::string path = Opt("path", "/ws");
  const int tabsWanted = std::max(static_cast<int>(ports.size()), std::atoi(Opt("tabs", "100").c_str()));
  const int rounds = std::max(1, std::atoi(Opt("rounds", "15").c_str()));
  const int threadCount = std::max(1, std::atoi(Opt("threads", "4").c_str()));
  const auto programStart = Clock::now();
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  std::vector<Tab> tabs(static_cast<std::size_t>(tabsWanted));
  std::vector<int> eps(static_cast<std::size_t>(threadCount));
  for (auto& e : eps) e = ::epoll_create1(0);
  // Handshakes in batches, so no listen backlog overflows; frames that arrive meanwhile (the
  // connection counts of later registrations) are dropped while the sockets are still blocking.
  constexpr int kBatch = 64;
  for (int start = 0; start < tabsWanted; start += kBatch) {
    const int end = std::min(tabsWanted, start + kBatch);
    for (int i = start; i < end; ++i) {
      tabs[i].portIndex = i % static_cast<int>(ports.size());
      tabs[i].fd = bench::Connect(ports[tabs[i].portIndex]);
      bench::WriteAll(tabs[i].fd, request);
    }
    for (int i = start; i < end; ++i) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(tabs[i].fd, buf, sizeof buf);
        if (r <= 0) bench::Die("handshake");
        in.append(buf, static_cast<std::size_t>(r));
      }
      if (in.compare(0, 12, "HTTP/1.1 101") != 0) Fail("handshake refused: " + in.substr(0, in.find('\r')));
      tabs[i].in = in.substr(in.find("\r\n\r\n") + 4);
      ::fcntl(tabs[i].fd, F_SETFL, ::fcntl(tabs[i].fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      if (::epoll_ctl(eps[i % threadCount], EPOLL_CTL_ADD, tabs[i].fd, &ev) != 0) bench::Die("epoll_ctl");
    }
  }

  Rounds r;
  r.wanted = tabsWanted;
  std::vector<std::thread> readers;
  for (int t = 0; t < threadCount; ++t) readers.emplace_back([&, t] { ReaderLoop(eps[t], tabs, r); });
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(Opt("settle-ms", "500").c_str())));

  long nextRound = 0;
  // Sends one command with a fresh marker from a tab of process `from`; returns its round.
  auto send = [&](int cmd, int from) {
    const long k = nextRound++;
    r.received = 0;
    r.lastAtNs = 0;
    r.current = k;
    const std::string payload =
        "{\"Cmd\":" + std::to_string(cmd) + ",\"Body\":{\"ScannerId\":\"bench-r" + std::to_string(k) + "\"}}";
    bench::WriteAll(tabs[static_cast<std::size_t>(from)].fd, bench::TextFrame(payload));
    return k;
  };
  auto anyClosed = [&] { return std::any_of(tabs.begin(), tabs.end(), [](const Tab& t) { return t.closed.load(); }); };

  {
    const auto limit = std::chrono::milliseconds(std::atoi(Opt("barrier-timeout-ms", "600000").c_str()));
    bool done = false;
    while (!done) {
      const long k = send(15, 0);
      const auto sent = Clock::now();
      while (r.received.load() < tabsWanted && Clock::now() - sent < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      done = r.received.load() >= tabsWanted;
      if (!done && anyClosed()) Fail(RoundFailure(tabs, ports, k, "barrier"));
      if (!done && Clock::now() - programStart > limit) Fail(RoundFailure(tabs, ports, k, "barrier timed out"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  const auto roundLimit = std::chrono::milliseconds(std::atoi(Opt("round-timeout-ms", "10000").c_str()));
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    // Tab 0 is on the first port, tab 1 on the second.
    const int from = round % static_cast<int>(ports.size());
    const long k = send(round % 2 == 0 ? 15 : 16, from);
    const long long startNs = NowNs();
    const auto started = Clock::now();
    while (r.received.load() < tabsWanted) {
      if (Clock::now() - started > roundLimit) Fail(RoundFailure(tabs, ports, k, "round timed out"));
      if (anyClosed()) Fail(RoundFailure(tabs, ports, k, "a tab was closed by the server"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    times.push_back(static_cast<double>(r.lastAtNs.load() - startNs) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.stop = true;
  for (auto& t : readers) t.join();
  std::sort(times.begin(), times.end());
  std::printf("%.3f %.3f\n", times[times.size() / 2], times[times.size() * 9 / 10]);
  return 0;
}
