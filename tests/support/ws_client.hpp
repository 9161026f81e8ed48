#pragma once
// A small blocking WebSocket client for tests, on POSIX sockets with its own framing so that tests
// see the exact bytes of every frame the server sends (close codes included).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace test_support {

struct WsFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool fin = true;
  std::string payload;
  std::string raw;  // header and payload as received

  bool IsClose() const { return opcode == 8; }
  // The close code of a close frame; 0 when it carries none.
  int CloseCode() const;
};

struct WsClientOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // handshake and writes
  int receiveBufferBytes = 0;  // SO_RCVBUF before connecting; 0 keeps the default
};

class WsClient {
 public:
  // Connects to host:port (IPv4) and performs the opening handshake for `target` (path and
  // query). Fails unless the server answers 101.
  static util::Result<WsClient> Connect(const std::string& host, std::uint16_t port,
                                        const std::string& target, WsClientOptions options = {});
  WsClient(WsClient&& other) noexcept;
  WsClient& operator=(WsClient&& other) noexcept;
  ~WsClient();

  util::Status SendText(std::string_view text);
  util::Status SendBinary(std::string_view data);
  // A close frame with `code` (none when 0) and `reason`.
  util::Status SendClose(std::uint16_t code, std::string_view reason = {});
  util::Status SendFrame(int opcode, std::string_view payload);

  // The next frame of any kind; fails on timeout or end of stream.
  util::Result<WsFrame> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closed the TCP connection within `timeout` (frames are skipped).
  bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Leaves like a closing browser tab: sends close 1001 and closes the socket.
  void Close();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
