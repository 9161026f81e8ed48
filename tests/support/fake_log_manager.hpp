#pragma once
// A tiny stand-in for the log manager server: an HTTP/1.1 listener on 127.0.0.1 with a port
// chosen by the system, served by one thread. It records every request it reads completely
// and answers according to its mode:
//   kOk     - 200 with body "ok" at once
//   kRefuse - accepts and closes the connection at once, reading nothing (no request recorded)
//   kHang   - reads and records the request, then never answers (until destroyed)
//   kSlow   - reads and records the request, answers 200 "ok" after `delay`
// Each connection carries one request ("Connection: close").
//
//   test_support::FakeLogManager fake;                     // kOk
//   logging::SetLogManagerServerUrl(fake.Url());
//   ... ASSERT_TRUE(fake.WaitForRequests(1, 5s)); fake.Requests()[0].body ...
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http.hpp"

namespace test_support {

class FakeLogManager {
 public:
  enum class Mode { kOk, kRefuse, kHang, kSlow };

  struct Received {
    std::string method;
    std::string target;                         // e.g. "/v1/log"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit FakeLogManager(Mode mode = Mode::kOk,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(500));
  ~FakeLogManager();
  FakeLogManager(const FakeLogManager&) = delete;
  FakeLogManager& operator=(const FakeLogManager&) = delete;

  int Port() const { return listener_.Port(); }
  std::string Url() const;  // "http://127.0.0.1:<port>", without trailing slash

  // Applies to connections accepted from now on.
  void SetMode(Mode mode) { mode_ = mode; }

  std::vector<Received> Requests() const;
  std::vector<std::string> Bodies() const;
  // Connections accepted so far, whatever the mode.
  int Connections() const { return connections_; }
  // Waits until at least `count` requests were recorded; false on timeout.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until a recorded body contains `text`; false on timeout.
  bool WaitForBody(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void Run();

  std::atomic<Mode> mode_;
  std::chrono::milliseconds delay_;
  fake_http::Listener listener_{"FakeLogManager"};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> received_;  // guarded by mu_

  std::thread thread_;
};

}  // namespace test_support
