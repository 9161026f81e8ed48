/*
 * Opens an IPv4 TCP connection, writes a request on it and parses the answer, blocking at each
 * step. Fill alone appends received bytes to buffer_; ReadLine and ReadExact take what they need
 * from its front and leave the rest, so an answer may arrive cut at any byte. ReadResponse builds
 * on these two and must run once for each answer, in the order the requests went out. Failures
 * come back as results with a message, and the socket belongs to one client object at a time.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace test_support {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, so bytes above 127 have to pass through
           // unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  // Headers are kept in arrival order, so walking backwards makes the last of several equal names
  // win.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (EqualNoCase(it->first, name)) return it->second;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualNoCase(h.first, name); });
}

util::Result<HttpClient> HttpClient::Connect(std::string host, std::uint16_t port,
                                             std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(std::string("socket: ") + std::strerror(errno));
  timeval tv{};
  // The timeout is split into whole seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec
  // 500000. It applies to each recv or send by itself, so an answer that trickles in may take
  // longer in total. Zero would mean no limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return util::Fail("not an IPv4 address: " + host);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is taken before close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return util::Fail("connect: " + err);
  }
  return HttpClient(fd);
}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs
// here.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  // Without this check a self-move would close the socket that the object is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status HttpClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection closed by the peer into an EPIPE error; otherwise
    // SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::string("send: ") + std::strerror(errno));
    }
    // send may accept only part of the bytes, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns after one successful recv, however few bytes it brought, so callers loop until they have
// enough. End of stream counts as a failure too, which stops those loops when the peer closes
// early.
util::Status HttpClient::Fill() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(std::string("recv: ") + std::strerror(errno));
    if (n == 0) return util::Fail("connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return {};
  }
}

util::Result<std::string> HttpClient::ReadLine() {
  for (;;) {
    // The search covers the whole buffer after each Fill, so a CRLF split between two reads is
    // still found.
    auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
}

util::Result<std::string> HttpClient::ReadExact(std::size_t n) {
  while (buffer_.size() < n) {
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

util::Result<HttpResponse> HttpClient::ReadResponse(bool head) {
  HttpResponse r;
  auto statusLine = ReadLine();
  if (!statusLine) return std::unexpected(statusLine.error());
  // "HTTP/1.1 200 OK"
  auto sp1 = statusLine->find(' ');
  if (sp1 == std::string::npos || statusLine->compare(0, 5, "HTTP/") != 0) {
    return util::Fail("bad status line: " + *statusLine);
  }
  auto sp2 = statusLine->find(' ', sp1 + 1);
  try {
    // For "HTTP/1.1 200 OK" sp1 is 8 and sp2 is 12, so three characters from position 9 give
    // "200". Without a reason phrase sp2 is npos and substr runs to the end of the line.
    r.status = std::stoi(statusLine->substr(sp1 + 1, sp2 - sp1 - 1));
  } catch (...) {
    return util::Fail("bad status line: " + *statusLine);
  }
  if (sp2 != std::string::npos) r.reason = statusLine->substr(sp2 + 1);
  for (;;) {
    auto line = ReadLine();
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) return util::Fail("bad header line: " + *line);
    r.headers.emplace_back(line->substr(0, colon), Trim(std::string_view(*line).substr(colon + 1)));
  }
  // These answers end at the empty line even when they carry a Content-Length, so waiting for a
  // body would block until the timeout or take bytes of the next answer.
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;

  // Chunked framing is tested first and so takes precedence over a Content-Length.
  if (EqualNoCase(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto sizeLine = ReadLine();
      if (!sizeLine) return std::unexpected(sizeLine.error());
      std::size_t size = 0;
      try {
        // stoul stops at the first character that isn't a hex digit, so a chunk extension is
        // ignored: "1a;x=y" gives 26.
        size = std::stoul(*sizeLine, nullptr, 16);
      } catch (...) {
        return util::Fail("bad chunk size: " + *sizeLine);
      }
      if (size == 0) {
        // Trailers, then the empty line.
        for (;;) {
          auto t = ReadLine();
          if (!t) return std::unexpected(t.error());
          if (t->empty()) return r;
        }
      }
      // The two extra bytes are the CRLF after the chunk data. For "5", seven bytes are consumed
      // and five are appended to the body.
      auto data = ReadExact(size + 2);
      if (!data) return std::unexpected(data.error());
      r.body.append(*data, 0, size);
    }
  }
  if (r.HasHeader("Content-Length")) {
    std::size_t length = 0;
    try {
      length = std::stoul(r.Header("Content-Length"));
    } catch (...) {
      return util::Fail("bad Content-Length");
    }
    auto data = ReadExact(length);
    if (!data) return std::unexpected(data.error());
    r.body = std::move(*data);
    return r;
  }
  // No framing: the body runs to the end of the connection.
  for (;;) {
    auto st = Fill();
    if (!st) break;
  }
  // buffer_ may already hold body bytes that arrived with the headers, so it is the whole body.
  // The clear is needed because a moved-from string has no specified content.
  r.body = std::move(buffer_);
  buffer_.clear();
  return r;
}

util::Result<HttpResponse> HttpClient::Request(
    std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out;
  out.reserve(256 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false;
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    hasHost = hasHost || EqualNoCase(name, "Host");
    // A caller that passes Transfer-Encoding gets no Content-Length and must supply the body
    // already encoded, since it is sent as given.
    hasLength = hasLength || EqualNoCase(name, "Content-Length") || EqualNoCase(name, "Transfer-Encoding");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!hasHost) out.append("Host: localhost\r\n");
  if (!hasLength && !body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n");
  out.append(body);
  if (auto st = SendRaw(out); !st) return std::unexpected(st.error());
  // An answer to HEAD may announce a length without sending a body, so the reader has to be told.
  // The comparison is case-sensitive.
  return ReadResponse(method == "HEAD");
}

// Reads directly from the socket and throws the data away, leaving buffer_ untouched, so answers
// still wanted must be read before this call. A reset counts as closed; a timeout gives false.
bool HttpClient::WaitClosed() {
  for (;;) {
    char c[4096];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

util::Result<HttpResponse> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body) {
  auto client = HttpClient::Connect("127.0.0.1", port);
  if (!client) return std::unexpected(client.error());
  // The client is local, so its destructor closes the connection once the answer has been read.
  return client->Request(method, target, headers, body);
}

}  // namespace test_support
