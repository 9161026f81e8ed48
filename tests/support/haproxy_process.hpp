#pragma once
// Debian's HAProxy in front of two server processes, for the multi-process tests. It runs the
// example configuration of the repository (deploy/haproxy.cfg) with the addresses of a test: a
// free port of its own, the two servers' ports, a runtime socket in a temp folder, health checks
// every 200 ms and a 2 s idle time-out, so the configuration operators copy is the one the tests exercise.
//
//   auto proxy = test_support::HaproxyProcess::Start({port1, port2});
//   if (!proxy) GTEST_SKIP() << "haproxy is not installed";
//   ConnectTab(proxy->Port(), token);          // round robin over app1 and app2
//   proxy->WaitForServer("app2", "DOWN");      // after the second server was killed
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class HaproxyProcess {
 public:
  // `timeout client` and `timeout server` of the tests' proxy (60 s in the example).
  static constexpr const char* kIdleTimeout = "2s";

  // The haproxy binary, or empty when it is not installed.
  static std::string Binary();
  // The configuration the proxy runs.
  static std::string ConfigPath();

  // nullptr when haproxy is not installed; a proxy that does not come up (or whose servers are
  // not both UP in time) is a test failure and also gives nullptr. `serverPorts` are app1 and
  // app2 on 127.0.0.1.
  static std::unique_ptr<HaproxyProcess> Start(const std::vector<int>& serverPorts);
  ~HaproxyProcess();
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // One command on the runtime socket (e.g. "set server dashboard/app1 state drain"); its
  // answer, or nullopt when the socket could not be reached.
  std::optional<std::string> Admin(const std::string& command) const;
  // The health state of a server as "show stat" reports it ("UP", "DOWN", "DRAIN", "MAINT",
  // "UP 1/2", ...); empty when unknown.
  std::string ServerStatus(const std::string& server) const;
  // Polls until the status starts with `status`.
  bool WaitForServer(const std::string& server, const std::string& status,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Connections the proxy holds to a server now ("scur" of "show stat").
  int CurrentSessions(const std::string& server) const;

  // What the proxy logged so far (one line per request or tab, see the configuration).
  std::string Log() const;

 private:
  HaproxyProcess() = default;
  bool Launch(const std::vector<int>& serverPorts);
  void Stop();
  // The field `column` of the server's line of "show stat".
  std::string StatField(const std::string& server, const std::string& column) const;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
