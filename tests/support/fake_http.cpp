/*
 * Holds the socket setup, head parsing and sending that a fake server's loop is built from. The
 * loop polls Fd and WakeFd, gathers bytes into a buffer until ParseHead returns a value, and
 * answers with SendAll. Wake may be called from another thread to end the poll.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace test_support::fake_http {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  // When a non-blank character exists both searches find one, so testing `b` is enough.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

Listener::Listener(const char* owner) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back after the bind.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string(owner) + ": cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string Listener::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Listener::Wake() {
  // Listener never reads this byte back, so WakeFd stays readable.
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
}

std::optional<RequestHead> ParseHead(const std::string& buffer) {
  size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  RequestHead r;
  std::string head = buffer.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  r.method = request_line.substr(0, sp1);
  r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A request line without headers leaves nothing for the loop.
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
  // For "GET / HTTP/1.1" and a blank line, head_end is 14 and the body starts at 18.
  r.bodyStart = head_end + 4;
  return r;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
    // test process. send may take only part, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace test_support::fake_http
