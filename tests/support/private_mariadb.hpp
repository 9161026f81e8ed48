#pragma once
// A MariaDB server of a test's own (scripts/mariadb-local in a temp folder), for the faults that
// the shared test database must never see: stopped, paused with SIGSTOP, restarted on its port,
// or replaced by a listener that accepts and never answers.
//
//   auto db = test_support::PrivateMariaDb::Start();
//   if (!db) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
//   db->Pause(); ... db->Continue();
#include <memory>
#include <string>

#include "store/connection.hpp"

namespace test_support {

class PrivateMariaDb {
 public:
  // nullptr when the test database environment is unset (the test skips); a server that does
  // not start is a test failure and also gives nullptr.
  static std::unique_ptr<PrivateMariaDb> Start();
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  bool Stop();
  // Starts again on the same port, with the same data.
  bool Restart();
  // SIGSTOP / SIGCONT of the server process: it keeps its connections and answers nothing.
  bool Pause();
  bool Continue();

  std::string host = "127.0.0.1";
  std::string port;
  std::string user;
  std::string password;
  // The database the server uses (created on the first start of the server binary).
  std::string database = "dashboard";

  store::ConnectionSettings ServerSettings() const { return {host, port, user, password, ""}; }
  // The same with the server's database as the default one.
  store::ConnectionSettings Settings() const { return {host, port, user, password, database}; }

 private:
  PrivateMariaDb() = default;
  int Pid() const;
  std::string dir_;
  bool paused_ = false;
};

// Accepts connections on 127.0.0.1:port and never answers (a database that hangs before its
// handshake); the connections stay open until the object ends.
class SilentListener {
 public:
  explicit SilentListener(int port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool Listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace test_support
