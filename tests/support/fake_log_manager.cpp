/*
 * A single thread polls its connections, gathers each request with its body, records it and then
 * answers at once, after a delay or not at all, depending on the connection's mode. Recorded
 * requests are shared with the tests under mu_, and cv_ wakes those waiting for a count or a text.
 * Delayed answers are deadlines kept per connection, so a slow one does not hold up the others.
 */
#include "support/fake_log_manager.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace test_support {

using fake_http::Lower;
using fake_http::SendAll;

namespace {

using Clock = std::chrono::steady_clock;

// `mode` is fixed when the connection is accepted. `answer_at` is set only for a recorded request
// whose answer is delayed.
struct Connection {
  int fd = -1;
  FakeLogManager::Mode mode = FakeLogManager::Mode::kOk;
  std::string buffer;
  bool continued = false;  // "100 Continue" sent
  bool recorded = false;
  std::optional<Clock::time_point> answer_at;
};

constexpr std::string_view kOkAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\nok";

// Parses a complete request out of `c.buffer`; nullopt while more bytes are needed.
std::optional<FakeLogManager::Received> ParseRequest(Connection& c) {
  auto head = fake_http::ParseHead(c.buffer);
  if (!head) return std::nullopt;
  FakeLogManager::Received r{std::move(head->method), std::move(head->target), std::move(head->headers), ""};
  size_t length = 0;
  // Without a Content-Length the body counts as empty and the request ends with its head.
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  size_t body_start = head->bodyStart;
  // With a head of 80 bytes and a length of 20, the request is complete at 100 bytes. Until then
  // each new chunk has the buffer parsed again from its start.
  if (c.buffer.size() < body_start + length) {
    auto expect = r.headers.find("expect");
    // A client that sent this header may hold its body back until told to go on. The flag keeps
    // later passes over the same head from sending the line again.
    if (!c.continued && expect != r.headers.end() && Lower(expect->second) == "100-continue") {
      SendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
      c.continued = true;
    }
    return std::nullopt;
  }
  r.body = c.buffer.substr(body_start, length);
  return r;
}

}  // namespace

FakeLogManager::FakeLogManager(Mode mode, std::chrono::milliseconds delay)
    : mode_(mode), delay_(delay) {
  // Started in the body because Run reads mode_ and delay_.
  thread_ = std::thread([this] { Run(); });
}

FakeLogManager::~FakeLogManager() {
  // Ends a poll that may have no timeout, so that the join returns.
  listener_.Wake();
  if (thread_.joinable()) thread_.join();
}

std::string FakeLogManager::Url() const { return listener_.Url(); }

std::vector<FakeLogManager::Received> FakeLogManager::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeLogManager::Bodies() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> bodies;
  for (const auto& r : received_) bodies.push_back(r.body);
  return bodies;
}

bool FakeLogManager::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so requests that came earlier count. The result is
  // false if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool FakeLogManager::WaitForBody(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Each wake-up searches all recorded bodies, not just the newest.
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(received_.begin(), received_.end(),
                       [&](const Received& r) { return r.body.find(text) != std::string::npos; });
  });
}

void FakeLogManager::Run() {
  std::vector<Connection> conns;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({listener_.WakeFd(), POLLIN, 0});
    fds.push_back({listener_.Fd(), POLLIN, 0});
    // Stays -1, an unlimited wait, unless some connection has an answer due.
    int timeout = -1;
    auto now = Clock::now();
    for (const auto& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      if (c.answer_at) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*c.answer_at - now);
        // The cast drops fractions, so one is added to avoid waking too early: 2.7 ms left gives
        // 3, and an overdue answer gives 1. The nearest deadline decides the timeout.
        int ms = static_cast<int>(std::max<long long>(0, wait.count()) + 1);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    ::poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents != 0) break;

    // Walk the connections polled above before adding new ones.
    now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      bool close_it = false;
      if (fds[i + 2].revents != 0) {
        char chunk[4096];
        ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
          close_it = true;
        } else if (!c.recorded) {
          // Reached only before the request is recorded; later bytes are read and dropped.
          c.buffer.append(chunk, static_cast<size_t>(n));
          if (auto request = ParseRequest(c)) {
            c.recorded = true;
            {
              std::lock_guard lock(mu_);
              // Stored before the notification and the answer, so a woken waiter or an answered
              // client finds it.
              received_.push_back(std::move(*request));
            }
            cv_.notify_all();
            if (c.mode == Mode::kOk) {
              SendAll(c.fd, kOkAnswer);
              close_it = true;
            } else if (c.mode == Mode::kSlow) {
              // Modes other than kOk and kSlow set no deadline, so the connection stays open
              // unanswered until the client leaves or the server stops.
              c.answer_at = now + delay_;
            }
          }
        }
      }
      // Outside the revents test because a due answer usually follows a poll timeout, with no
      // event on the socket.
      if (!close_it && c.answer_at && *c.answer_at <= now) {
        SendAll(c.fd, kOkAnswer);
        close_it = true;
      }
      if (close_it) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });

    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Counts refused connections too.
        ++connections_;
        // Read once, so one connection is judged by a single mode throughout.
        Mode mode = mode_;
        if (mode == Mode::kRefuse) {
          ::close(fd);
        } else {
          conns.push_back(Connection{.fd = fd, .mode = mode});
        }
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace test_support
