#pragma once
// Runs the real server binary in a temporary working folder, for integration tests.
#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>

namespace test_support {

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort();

class ServerProcess {
 public:
  // Makes a fresh working folder; nothing runs yet.
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& WorkDir() const { return workDir_; }
  // The running server's process id; -1 before Start.
  pid_t Pid() const { return pid_; }
  std::string Path(const std::string& relative) const { return workDir_ + "/" + relative; }

  // Writes `.env` in the working folder from key/value pairs (in key order).
  void WriteEnvFile(const std::map<std::string, std::string>& values) const;
  // The .env values of a usable configuration: database settings, HOST/PORT and folders.
  static std::map<std::string, std::string> BaseEnv(const std::string& dbHost, const std::string& dbPort,
                                                    const std::string& dbUser, const std::string& dbPassword,
                                                    const std::string& dbName, int port);

  // Starts the binary with the working folder as cwd. `environment` is added to a minimal
  // environment (PATH, HOME, TZ).
  void Start(const std::map<std::string, std::string>& environment = {});
  // Starts and waits until this process reports that it listens on the port; false when it ended first
  // or the time ran out. The bound is generous: sanitized builds on a busy two-core machine
  // start slowly, and a server that is up returns at once.
  bool StartAndWaitForPort(int port, const std::map<std::string, std::string>& environment = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Waits for the process to end; returns its exit status (or 128 + signal), -1 on time-out.
  int WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends SIGKILL (no orderly stop) and reaps the process.
  void Kill();
  // Sends `sig` (e.g. SIGTERM for an orderly stop); WaitForExit then gives the status.
  void Signal(int sig);
  bool Running();

  // What the process wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard error (or output) until it contains `text`; false on time-out.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Start the server as a parent that ignores SIGCHLD would (through bash's `trap '' CHLD`): the
  // ignored disposition is inherited across exec.
  bool startWithChildSignalsIgnored = false;

 private:
  std::string workDir_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

}  // namespace test_support
