/*
 * Speaks the client side of WebSocket over a blocking TCP socket. Connect performs the HTTP
 * upgrade, after which the send methods build masked frames in SendFrame and push them out through
 * writeAll. Incoming bytes collect in Impl::pending, from which parseFrame cuts one frame at a
 * time, so bytes read too early wait there for the next Receive. Frames are handed over singly:
 * fragments are not joined and pings are not answered.
 */
#include "support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace test_support {

// The code is the first two payload bytes, high byte first: 0x03 0xE9 gives 1001. Without the
// casts a signed char such as 0xE9 would turn negative and spoil the result.
int WsFrame::CloseCode() const {
  if (payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

// Owns the socket, so an early return from Connect closes it too. -1 means no open socket.
struct WsClient::Impl {
  int fd = -1;
  std::string pending;  // bytes read but not yet parsed
  std::chrono::milliseconds timeout{10000};
  std::mt19937 random{std::random_device{}()};

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // The timeout applies to each wait for room in the send buffer, not to the whole write.
  util::Status writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return util::Fail("write timeout");
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the test process.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return util::Fail(std::string("send: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Reads more bytes into `pending`, waiting until `deadline`.
  util::Status readSome(std::chrono::steady_clock::time_point deadline) {
    // A deadline already passed gives a negative value, which poll would take as waiting forever,
    // hence the lower limit of 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready <= 0) return util::Fail("timeout");
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero bytes mean the peer closed its side. WaitForEnd tells this from "timeout" by the
    // message text, so the two must stay different.
    if (n == 0) return util::Fail("end of stream");
    if (n < 0) return util::Fail(std::string("recv: ") + std::strerror(errno));
    pending.append(buffer, static_cast<std::size_t>(n));
    return {};
  }

  // Parses one frame from `pending` if complete.
  bool parseFrame(WsFrame& frame) {
    // Nothing is removed from `pending` until the whole frame is there, so a false return can
    // simply be retried after more bytes.
    if (pending.size() < 2) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
    std::size_t header = 2;
    // Seven bits hold lengths up to 125; 126 announces a 16-bit and 127 a 64-bit length, both high
    // byte first. The bytes 0x01 0x2C after 126 mean 300, and an unmasked frame of that size takes
    // 4 + 300 bytes.
    std::uint64_t length = b[1] & 0x7f;
    const bool masked = (b[1] & 0x80) != 0;
    if (length == 126) {
      if (pending.size() < 4) return false;
      length = (std::uint64_t{b[2]} << 8) | b[3];
      header = 4;
    } else if (length == 127) {
      if (pending.size() < 10) return false;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
      header = 10;
    }
    // The four mask bytes stand directly before the payload, which is why unmasking below starts
    // at header - 4.
    if (masked) header += 4;
    if (pending.size() < header + length) return false;
    frame.fin = (b[0] & 0x80) != 0;
    frame.opcode = b[0] & 0x0f;
    // `raw` keeps the bytes as they arrived, so a masked payload stays masked in it.
    frame.raw = pending.substr(0, header + length);
    frame.payload = pending.substr(header, length);
    if (masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ pending[header - 4 + i % 4]);
      }
    }
    pending.erase(0, header + length);
    return true;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here and not in the header because unique_ptr needs the complete Impl to
// delete it.
WsClient::WsClient(WsClient&& other) noexcept = default;
WsClient& WsClient::operator=(WsClient&& other) noexcept = default;
WsClient::~WsClient() = default;

util::Result<WsClient> WsClient::Connect(const std::string& host, std::uint16_t port,
                                         const std::string& target, WsClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return util::Fail("socket failed");
  // The buffer size must be set before connecting, since TCP settles its window scaling during the
  // connection setup.
  if (options.receiveBufferBytes > 0) {
    ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
                 sizeof options.receiveBufferBytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return util::Fail("bad host");
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return util::Fail(std::string("connect: ") + std::strerror(errno));
  }
  // Without Nagle's algorithm small frames leave at once and do not wait for earlier data to be
  // acknowledged.
  const int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                        std::to_string(port) +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& [name, value] : options.headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  if (auto sent = impl->writeAll(request); !sent) return std::unexpected(sent.error());

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::size_t end;
  while ((end = impl->pending.find("\r\n\r\n")) == std::string::npos) {
    if (auto read = impl->readSome(deadline); !read) return std::unexpected(read.error());
  }
  const std::string head = impl->pending.substr(0, end);
  // Only the response head is removed. A server may send its first frames right behind it, and
  // those must stay for Receive.
  impl->pending.erase(0, end + 4);
  if (!head.starts_with("HTTP/1.1 101")) return util::Fail("handshake refused: " + head);
  return WsClient(std::move(impl));
}

// Clients have to mask every frame they send. The final bit is set each time, and the opcode is
// passed through, so a test can send control or undefined frames as well.
util::Status WsClient::SendFrame(int opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | (opcode & 0x0f));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    // Eight length bytes, highest first; the cast keeps the shift by 56 valid where size_t has 32
    // bits.
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((std::uint64_t{n} >> (8 * i)) & 0xff);
  }
  char mask[4];
  for (char& m : mask) m = static_cast<char>(impl_->random() & 0xff);
  frame.append(mask, 4);
  const std::size_t start = frame.size();
  frame.append(payload);
  for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return impl_->writeAll(frame);
}

util::Status WsClient::SendText(std::string_view text) { return SendFrame(1, text); }
util::Status WsClient::SendBinary(std::string_view data) { return SendFrame(2, data); }

util::Status WsClient::SendClose(std::uint16_t code, std::string_view reason) {
  std::string payload;
  // With code 0 the payload stays empty and `reason` is dropped, since a reason can only follow a
  // code.
  if (code != 0) {
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload += reason;
  }
  return SendFrame(8, payload);
}

util::Result<WsFrame> WsClient::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WsFrame frame;
  // Buffered bytes are tried first, so a complete frame is returned without waiting on the socket.
  while (!impl_->parseFrame(frame)) {
    if (auto read = impl_->readSome(deadline); !read) return std::unexpected(read.error());
  }
  return frame;
}

bool WsClient::WaitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Frames left over from earlier reads are discarded as well, so Receive cannot return them
    // afterwards.
    impl_->pending.clear();
    auto read = impl_->readSome(deadline);
    // Any failure but a timeout counts as the end, so a connection reset gives true like an
    // orderly close.
    if (!read) return read.error().message != "timeout";
  }
}

void WsClient::Close() {
  // impl_ is null in a moved-from client, and fd is -1 after a first Close; both make this call do
  // nothing.
  if (!impl_ || impl_->fd < 0) return;
  (void)SendClose(1001);  // going away, as a closing browser tab
  ::close(impl_->fd);
  impl_->fd = -1;
}

}  // namespace test_support
