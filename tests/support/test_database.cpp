/*
 * Creates a database under a fresh name on the server given by the environment and drops it in the
 * destructor. Both steps open their own connection without a default database, since the named one
 * does not exist yet at the first.
 */
#include "support/test_database.hpp"

#include <atomic>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace test_support {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Process id and counter separate parallel and repeated calls, and the random part separates
// machines sharing a server, as in test_4711_0_0a1b2c3d.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("test_{}_{}_{:08x}", getpid(), counter++, rd());
}

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::Create() {
  if (Env("DASHBOARD_TEST_DB_HOST").empty() || Env("DASHBOARD_TEST_DB_USER").empty()) return nullptr;
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->host = Env("DASHBOARD_TEST_DB_HOST");
  db->port = Env("DASHBOARD_TEST_DB_PORT");
  db->user = Env("DASHBOARD_TEST_DB_USER");
  db->password = Env("DASHBOARD_TEST_DB_PASSWORD");
  db->database = UniqueName();
  auto conn = store::Connection::Open(db->ServerSettings());
  if (!conn) {
    ADD_FAILURE() << "cannot reach the test database server: " << conn.error().message;
    return nullptr;
  }
  // The name is made above from digits and letters only.
  auto st = (*conn)->ExecuteDirect("CREATE DATABASE `" + db->database + "` CHARACTER SET utf8mb4");
  if (!st) {
    ADD_FAILURE() << "cannot create test database: " << st.error().message;
    return nullptr;
  }
  return db;
}

TestDatabase::~TestDatabase() {
  auto conn = store::Connection::Open(ServerSettings());
  // IF EXISTS matters because this also runs when Create gives up before the database was made.
  if (conn) (void)(*conn)->ExecuteDirect("DROP DATABASE IF EXISTS `" + database + "`");
}

}  // namespace test_support
