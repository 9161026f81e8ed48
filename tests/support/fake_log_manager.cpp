#include "support/fake_log_manager.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  FakeLogManager::Mode mode = FakeLogManager::Mode::kOk;
  std::string buffer;
  bool continued = false;  // "100 Continue" sent
  bool recorded = false;
  std::optional<Clock::time_point> answer_at;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr std::string_view kOkAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\nok";

// Parses a complete request out of `c.buffer`; nullopt while more bytes are needed.
std::optional<FakeLogManager::Received> ParseRequest(Connection& c) {
  size_t head_end = c.buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  FakeLogManager::Received r;
  std::string head = c.buffer.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  r.method = request_line.substr(0, sp1);
  r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      r.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  size_t body_start = head_end + 4;
  if (c.buffer.size() < body_start + length) {
    auto expect = r.headers.find("expect");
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
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("FakeLogManager: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeLogManager::~FakeLogManager() {
  char byte = 1;
  (void)!::write(wake_fds_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string FakeLogManager::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

void FakeLogManager::Run() {
  std::vector<Connection> conns;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    int timeout = -1;
    auto now = Clock::now();
    for (const auto& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      if (c.answer_at) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*c.answer_at - now);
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
          c.buffer.append(chunk, static_cast<size_t>(n));
          if (auto request = ParseRequest(c)) {
            c.recorded = true;
            {
              std::lock_guard lock(mu_);
              received_.push_back(std::move(*request));
            }
            cv_.notify_all();
            if (c.mode == Mode::kOk) {
              SendAll(c.fd, kOkAnswer);
              close_it = true;
            } else if (c.mode == Mode::kSlow) {
              c.answer_at = now + delay_;
            }
          }
        }
      }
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
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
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
