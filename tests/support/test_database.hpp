#pragma once
// A private, uniquely named database for one test, made from the DASHBOARD_TEST_DB_HOST,
// _PORT, _USER and _PASSWORD environment variables and dropped when the object ends.
//
//   auto db = test_support::TestDatabase::Create();
//   if (!db) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
//   store::InitDatabase(db->Settings(), false);   // or db->host, db->port, ... for a .env
#include <memory>
#include <string>

#include "store/connection.hpp"

namespace test_support {

class TestDatabase {
 public:
  static constexpr const char* kSkipReason = "DASHBOARD_TEST_DB_* not set";

  // nullptr when the environment variables are unset; a failure to create the database
  // is a test failure (reported through gtest) and also gives nullptr.
  static std::unique_ptr<TestDatabase> Create();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;

  store::ConnectionSettings Settings() const { return {host, port, user, password, database}; }
  // The server itself, without a default database (for server-wide statements in tests).
  store::ConnectionSettings ServerSettings() const { return {host, port, user, password, ""}; }

 private:
  TestDatabase() = default;
};

}  // namespace test_support
