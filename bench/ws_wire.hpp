#pragma once
// The wire side of the WebSocket load clients: plain TCP connections to 127.0.0.1, masked client
// text frames, a frame splitter that looks for a marker in what arrived, and the "--name value"
// options of the command line. Die() is the client's own: it prints the failure and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace bench {

[[noreturn]] void Die(const std::string& what);

inline std::map<std::string, std::string>& Options() {
  static std::map<std::string, std::string> options;
  return options;
}
// Reads "--name value" pairs.
inline void ParseOptions(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) Options()[argv[i] + 2] = argv[i + 1];
}
inline std::string Opt(const std::string& name, const std::string& fallback = "") {
  auto it = Options().find(name);
  return it == Options().end() ? fallback : it->second;
}

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write");
    off += static_cast<std::size_t>(n);
  }
}

// A masked client text frame.
inline std::string TextFrame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Consumes the whole frames at the start of `in`; true when one of them carries `marker`.
inline bool ConsumeFrames(std::string& in, const std::string& marker) {
  bool found = false;
  std::size_t pos = 0;
  const std::string& b = in;
  while (b.size() - pos >= 2) {
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[pos + i]); };
    std::size_t header = 2;
    std::uint64_t len = u(1) & 0x7f;
    if (len == 126) {
      if (b.size() - pos < 4) break;
      len = (std::uint64_t(u(2)) << 8) | u(3);
      header = 4;
    } else if (len == 127) {
      if (b.size() - pos < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | u(2 + i);
      header = 10;
    }
    if (b.size() - pos < header + len) break;
    if (!marker.empty() && std::string_view(b).substr(pos + header, len).find(marker) != std::string_view::npos) {
      found = true;
    }
    pos += header + len;
  }
  in.erase(0, pos);
  return found;
}

}  // namespace bench
