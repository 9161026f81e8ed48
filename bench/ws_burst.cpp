// WebSocket connect and disconnect bursts: a probe tab connects first; then N tabs connect as
// fast as their handshakes go, and later all leave at once (close 1001, then the socket closes,
// as a closing browser does). Right after the last handshake, and right after the last leave, the
// probe sends a command (25 for a notification that does not exist, answered with 43) and times
// its answer. The end of a burst is the probe's connected-clients count (command 2) reaching
// N + 1, and 1. Every tab reads all the time, so no frame backs up in the server.
//
//   ws_burst --port P --path "/ws?auth=TOKEN" --tabs N
// Prints "handshakes_ms register_ms probe_ms unregister_ms probe_ms" (the time the N handshakes
// took, then the four figures above).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  std::fprintf(stderr, "ws_burst: %s (%s)\n", what.c_str(), std::strerror(errno));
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
};

// Consumes whole frames from `tab.in`; true when one of them carries `marker`.
bool ParseFrames(Tab& tab, const std::string& marker) { return bench::ConsumeFrames(tab.in, marker); }

const std::string kUpgradeRequest(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Reads the 101 answer of a tab whose upgrade request was written, then makes it non-blocking
// and adds it to `ep` under `index`.
void FinishHandshake(int ep, Tab& tab, std::uint32_t index) {
  char buf[4096];
  while (tab.in.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::read(tab.fd, buf, sizeof buf);
    if (r <= 0) Die("handshake");
    tab.in.append(buf, static_cast<std::size_t>(r));
  }
  if (tab.in.compare(0, 12, "HTTP/1.1 101") != 0) Die("handshake refused: " + tab.in.substr(0, tab.in.find('\r')));
  tab.in.erase(0, tab.in.find("\r\n\r\n") + 4);
  ::fcntl(tab.fd, F_SETFL, ::fcntl(tab.fd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = index;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, tab.fd, &ev) != 0) Die("epoll_ctl");
}

// What the burst's probe waits for: the first frame that carries `marker`, and when it came.
struct Watch {
  std::string marker;
  bool seen = false;
  Clock::time_point at;
};

// Checks the probe's whole frames against `watches`, then drops them.
void CheckProbe(Tab& tab, const std::vector<Watch*>& watches) {
  for (Watch* w : watches) {
    if (w->seen) continue;
    Tab copy;
    copy.in = tab.in;
    if (ParseFrames(copy, w->marker)) {
      w->seen = true;
      w->at = Clock::now();
    }
  }
  ParseFrames(tab, "");
}

// Reads what is ready on every open tab (frames of the others are dropped); the probe's frames
// are checked against `watches`.
void Pump(int ep, std::vector<Tab>& tabs, std::size_t probe, const std::vector<Watch*>& watches, int waitMs) {
  epoll_event events[512];
  int n = ::epoll_wait(ep, events, 512, waitMs);
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    const std::size_t index = events[i].data.u32;
    Tab& tab = tabs[index];
    if (tab.fd < 0) continue;
    while (true) {
      ssize_t r = ::read(tab.fd, buf, sizeof buf);
      if (r > 0) {
        if (index == probe) tab.in.append(buf, static_cast<std::size_t>(r));
        if (static_cast<std::size_t>(r) < sizeof buf) break;
        continue;
      }
      if (r == 0) Die("a tab was closed by the server");
      break;  // EAGAIN
    }
    if (index == probe) CheckProbe(tab, watches);
  }
}

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

int RunBurst(int port, const std::string& path, int tabsWanted) {
  const std::string request = kUpgradeRequest(path);
  int ep = ::epoll_create1(0);
  std::vector<Tab> tabs(static_cast<std::size_t>(tabsWanted) + 1);
  const std::size_t probe = static_cast<std::size_t>(tabsWanted);
  tabs[probe].fd = Connect(port);
  WriteAll(tabs[probe].fd, request);
  FinishHandshake(ep, tabs[probe], static_cast<std::uint32_t>(probe));
  Watch alone{"\"Cmd\":2,\"Body\":1}"};
  CheckProbe(tabs[probe], {&alone});  // frames that came with the upgrade answer
  for (auto start = Clock::now(); !alone.seen;) {
    Pump(ep, tabs, probe, {&alone}, 50);
    if (Clock::now() - start > std::chrono::seconds(10)) Die("the probe was not registered");
  }
  auto wait = [&](std::vector<Watch*> watches, const char* what) {
    const auto start = Clock::now();
    while (!std::all_of(watches.begin(), watches.end(), [](Watch* w) { return w->seen; })) {
      Pump(ep, tabs, probe, watches, 50);
      if (Clock::now() - start > std::chrono::seconds(300)) Die(std::string("timed out waiting for ") + what);
    }
  };
  auto probeCommand = [&](const std::string& id) {
    WriteAll(tabs[probe].fd, TextFrame("{\"Cmd\":25,\"Body\":{\"notificationId\":\"" + id + "\"}}"));
  };

  // Connect burst; handshakes in batches, so the listen backlog never overflows.
  Watch all{"\"Cmd\":2,\"Body\":" + std::to_string(tabsWanted + 1) + "}"};
  Watch answer1{"\"burst-probe-1\""};
  const auto connectStart = Clock::now();
  constexpr int kBatch = 64;
  for (int start = 0; start < tabsWanted; start += kBatch) {
    int end = std::min(tabsWanted, start + kBatch);
    for (int i = start; i < end; ++i) {
      tabs[i].fd = Connect(port);
      WriteAll(tabs[i].fd, request);
    }
    for (int i = start; i < end; ++i) FinishHandshake(ep, tabs[i], static_cast<std::uint32_t>(i));
    Pump(ep, tabs, probe, {&all}, 0);
  }
  const auto probe1Sent = Clock::now();
  probeCommand("burst-probe-1");
  wait({&all, &answer1}, "the connect burst");

  // Disconnect burst.
  Watch none{"\"Cmd\":2,\"Body\":1}"};
  Watch answer2{"\"burst-probe-2\""};
  const std::string leave = [] {
    std::string f{static_cast<char>(0x88), static_cast<char>(0x82), 0x12, 0x34, 0x56, 0x78};
    f.push_back(static_cast<char>(0x03 ^ 0x12));  // 1001, masked
    f.push_back(static_cast<char>(0xe9 ^ 0x34));
    return f;
  }();
  const auto leaveStart = Clock::now();
  for (int i = 0; i < tabsWanted; ++i) {
    (void)::write(tabs[i].fd, leave.data(), leave.size());
    ::close(tabs[i].fd);
    tabs[i].fd = -1;
  }
  const auto probe2Sent = Clock::now();
  probeCommand("burst-probe-2");
  wait({&none, &answer2}, "the disconnect burst");

  std::printf("%.0f %.0f %.0f %.0f %.0f\n", Ms(connectStart, probe1Sent), Ms(connectStart, all.at), Ms(probe1Sent, answer1.at), Ms(leaveStart, none.at),
              Ms(probe2Sent, answer2.at));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::ParseOptions(argc, argv);
  return RunBurst(std::atoi(Opt("port").c_str()), Opt("path", "/ws"), std::atoi(Opt("tabs", "2000").c_str()));
}
