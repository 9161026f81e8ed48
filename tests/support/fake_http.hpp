#pragma once
// The parts every fake HTTP peer of the tests shares: a listening socket on 127.0.0.1 with a
// port chosen by the system plus a wake-up pipe for stopping the serving thread, and reading a
// request head. Each fake keeps its own loop, since they answer (and hang) differently.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace test_support::fake_http {

// Listens on 127.0.0.1; throws std::runtime_error("<owner>: cannot listen on 127.0.0.1").
class Listener {
 public:
  explicit Listener(const char* owner);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Fd() const { return fd_; }
  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>"
  // Readable once Wake was called: the serving thread polls it to know when to stop.
  int WakeFd() const { return wake_[0]; }
  void Wake();

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
};

struct RequestHead {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  std::size_t bodyStart = 0;                  // offset of the body in the buffer
};

// The head of the request in `buffer`; nothing while its blank line has not arrived.
std::optional<RequestHead> ParseHead(const std::string& buffer);

std::string Lower(std::string s);

// Writes everything unless the peer has gone.
void SendAll(int fd, std::string_view data);

}  // namespace test_support::fake_http
