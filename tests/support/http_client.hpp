#pragma once
// A small blocking HTTP/1.1 client on POSIX sockets for tests: raw bytes or method/path/headers/
// body out, status, headers and body back (Content-Length, chunked, read-to-close, HEAD).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace test_support {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Case-insensitive; the last occurrence; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to host:port (IPv4); `timeout` bounds every later read and write.
  static util::Result<HttpClient> Connect(std::string host, std::uint16_t port,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  ~HttpClient();

  util::Status SendRaw(std::string_view bytes);
  // Reads one answer; `head` for answers to HEAD (no body follows).
  util::Result<HttpResponse> ReadResponse(bool head = false);
  // Sends a request (Host and, with a body, Content-Length added unless given) and reads the answer.
  util::Result<HttpResponse> Request(std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::string_view body = {});
  // True when the server closed the connection (reads end of stream) within the timeout.
  bool WaitClosed();

 private:
  explicit HttpClient(int fd) : fd_(fd) {}
  util::Result<std::string> ReadLine();
  util::Status Fill();
  util::Result<std::string> ReadExact(std::size_t n);

  int fd_ = -1;
  std::string buffer_;  // bytes received and not yet consumed
};

// One request on a fresh connection to 127.0.0.1:port.
util::Result<HttpResponse> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 std::string_view body = {});

}  // namespace test_support
