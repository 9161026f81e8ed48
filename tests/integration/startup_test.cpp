// Start-up of the real binary: the .env template, container mode, folders, the requirements
// file, the tables, and the process's exit statuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "store/connection.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace {

using test_support::ServerProcess;
using test_support::TestDatabase;

// Binary mode keeps the bytes as they are, so callers can compare content and size exactly. A file
// that can't be opened yields an empty string rather than an error, so a missing file shows up as
// a failed comparison in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points the server at the test's own database, the same one that Tables and Count open directly,
// so a test can look at what the server wrote.
std::map<std::string, std::string> EnvFor(const TestDatabase& db, int port) {
  return ServerProcess::BaseEnv(db.host, db.port, db.user, db.password, db.database, port);
}

// Names of the tables in the test's database. A failed connection is reported as a test failure; a
// failed query just gives an empty list, which then differs from the expected tables.
std::vector<std::string> Tables(const TestDatabase& db) {
  auto conn = store::Connection::Open(db.Settings());
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  if (!conn) return {};
  auto r = (*conn)->Execute(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME",
      {db.database});
  std::vector<std::string> out;
  if (r) {
    for (const auto& row : r->rows) out.push_back(std::get<std::string>(row[0]));
  }
  // The database orders by its own collation, which may rank the underscore differently. Sorting
  // again by bytes fixes the order the expected list relies on: '_' (0x5F) comes before 's'
  // (0x73), so "group_task_steps" precedes "group_tasks".
  std::sort(out.begin(), out.end());
  return out;
}

// A loopback port that this process listens on (and so holds) until the object goes.
struct HeldPort {
  // The address keeps port 0, which lets the kernel pick a free port, so there is no gap between
  // finding a port and holding it.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: bind takes the port, listen makes the kernel complete connections even
    // though nobody accepts them, and getsockname reads back the number chosen. The first failing
    // step ends the chain and leaves port at 0; the destructor still closes an open socket.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, and the port would be released while the
  // other object still counts on it.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int fd = -1;
  int port = 0;  // 0 when the port could not be held
};

// No .env file is written before the start; that absence is what makes the server create the
// template and stop.
TEST(Startup, FirstPlainStartWritesTheTemplateAndEndsWithStatus1) {
  ServerProcess server;
  server.Start();
  EXPECT_EQ(server.WaitForExit(), 1);
  EXPECT_NE(server.Stdout().find("Server is starting...\n"), std::string::npos);
  EXPECT_NE(server.Stdout().find("Config .env was created. Please configure and start the server again."),
            std::string::npos);
  EXPECT_EQ(ReadAll(server.Path(".env")), std::string(config::kEnvTemplate));
  struct stat st {};
  ASSERT_EQ(::stat(server.Path(".env").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving only the permissions: read and write
  // for the owner, read for everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing else was prepared.
  EXPECT_FALSE(std::filesystem::exists(server.Path("groupTasks")));
}

TEST(Startup, UnreachableDatabaseEndsWithStatus2WithoutThePassword) {
  ServerProcess server;
  // The database port comes from FreePort with nothing started on it, so connecting fails. The
  // password is distinctive enough that finding it in the output can only mean it was printed.
  auto env = ServerProcess::BaseEnv("127.0.0.1", std::to_string(test_support::FreePort()), "nobody",
                                    "secret-db-password-42", "nothing", test_support::FreePort());
  server.WriteEnvFile(env);
  server.Start();
  EXPECT_EQ(server.WaitForExit(), 2);
  std::string out = server.Stdout() + server.Stderr();
  EXPECT_EQ(out.find("secret-db-password-42"), std::string::npos);
  EXPECT_FALSE(server.Stderr().empty());
}

// Ports from FreePort are only free when asked: another test's server may take the port first.
// A server that never listens (its database is unreachable) must not count as up just because
// someone else answers on its port.
TEST(Startup, WaitingForThePortIgnoresAnotherProcessListeningThere) {
  // Must be taken before the server starts and stay in scope to the end of the test, so that
  // something answers on the port throughout.
  HeldPort held;
  ASSERT_GT(held.port, 0);
  const int port = held.port;

  ServerProcess server;
  server.WriteEnvFile(ServerProcess::BaseEnv("127.0.0.1", std::to_string(test_support::FreePort()), "nobody",
                                             "secret", "nothing", port));
  EXPECT_FALSE(server.StartAndWaitForPort(port, {}, std::chrono::seconds(30)));
  // Status 2 is the database failure. A start that had got as far as the taken port would end with
  // 1, as in the next test.
  EXPECT_EQ(server.WaitForExit(), 2);
}

// A port that another process holds: the start ends with status 1 and says why, at once (the
// process used to hang in its exit, deaf to SIGTERM and SIGINT).
TEST(Startup, TakenPortEndsWithStatus1) {
  // A working database is needed here: with an unreachable one the start ends with status 2, even
  // when the port is taken too.
  auto db = TestDatabase::Create();
  if (!db) GTEST_SKIP() << TestDatabase::kSkipReason;
  HeldPort held;
  ASSERT_GT(held.port, 0);
  const int port = held.port;

  ServerProcess server;
  server.WriteEnvFile(EnvFor(*db, port));
  server.Start();
  EXPECT_EQ(server.WaitForExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(server.Stderr().find("Failed to listen: failed to listen on 127.0.0.1:" + std::to_string(port) +
                                 ": bind: Address already in use"),
            std::string::npos)
      << server.Stderr();
}

TEST(Startup, PreparesFoldersAndTablesOnceAndServes) {
  auto db = TestDatabase::Create();
  if (!db) GTEST_SKIP() << TestDatabase::kSkipReason;
  ServerProcess server;
  int port = test_support::FreePort();
  server.WriteEnvFile(EnvFor(*db, port));
  ASSERT_TRUE(server.StartAndWaitForPort(port)) << server.Stderr();

  for (const char* folder : {"groupTasks/groups", "groupTasks/runningTasks", "groupTasks/logs", "public/avatars",
                             "public/grouptasks", "public/sounds", "public/equipmentdocumentation"}) {
    EXPECT_TRUE(std::filesystem::is_directory(server.Path(folder))) << folder;
    // The log names each folder with a leading "./" and a closing slash, for example
    // "./public/avatars/".
    EXPECT_NE(server.Stderr().find(std::string("Created server directory: ./") + folder + "/"), std::string::npos);
  }
  std::string requirements = ReadAll(server.Path("groupTasks/groups/requirements.txt"));
  // The size pins the whole length of the default text, while the next check reads only its first
  // 41 characters. Changing the default text means changing this number.
  EXPECT_EQ(requirements.size(), 173u);
  EXPECT_EQ(requirements.substr(0, 41), "# HERE YOU CAN DEFINE GLOBAL REQUIREMENTS");
  EXPECT_NE(server.Stderr().find("Created global requirements.txt file"), std::string::npos);

  std::vector<std::string> expected = {"equipment_documentations", "group_task_schedules", "group_task_step_attempts", "group_task_steps", "group_tasks",
                                       "log_manager_server_connections", "notifications", "role_permissions",
                                       "roles", "scanners", "user_api_keys", "user_sessions", "users"};
  EXPECT_EQ(Tables(*db), expected);

  // A second start finds everything in place and reports no creation.
  std::ofstream(server.Path("groupTasks/groups/requirements.txt")) << "requests\n";
  server.Kill();
  ASSERT_TRUE(server.StartAndWaitForPort(port)) << server.Stderr();
  // The first start logged both of these texts, so the checks rely on Stderr() holding the output
  // of the latest start only.
  EXPECT_EQ(server.Stderr().find("Created server directory"), std::string::npos);
  EXPECT_EQ(server.Stderr().find("Created global requirements.txt file"), std::string::npos);
  // The content written between the two starts survives, so an existing file is not replaced by
  // the default text.
  EXPECT_EQ(ReadAll(server.Path("groupTasks/groups/requirements.txt")), "requests\n");
  EXPECT_EQ(Tables(*db), expected);
}

TEST(Startup, ContainerModeReadsOnlyTheEnvironmentAndCopiesTheSwaggerFolder) {
  auto db = TestDatabase::Create();
  if (!db) GTEST_SKIP() << TestDatabase::kSkipReason;
  ServerProcess server;
  int port = test_support::FreePort();
  std::filesystem::create_directories(server.Path("swagger"));
  std::ofstream(server.Path("swagger/openapi.json")) << "{}";
  std::filesystem::create_directories(server.Path("public/swagger"));
  // An older copy is already in the target folder, so finding "{}" there later proves that the
  // copy overwrites existing files.
  std::ofstream(server.Path("public/swagger/openapi.json")) << "old";
  auto env = EnvFor(*db, port);
  env["DOCKER"] = "1";
  env["DEBUG"] = "true";
  // The settings go in through the process environment and no .env file is written. The check
  // after this one also shows that container mode does not create the template.
  ASSERT_TRUE(server.StartAndWaitForPort(port, env, std::chrono::seconds(40))) << server.Stderr();
  EXPECT_FALSE(std::filesystem::exists(server.Path(".env")));
  EXPECT_NE(server.Stdout().find("Load env from system"), std::string::npos);
  EXPECT_NE(server.Stdout().find("Waiting for mariadb docker"), std::string::npos);
  EXPECT_EQ(ReadAll(server.Path("public/swagger/openapi.json")), "{}");
  EXPECT_NE(server.Stderr().find("Copied swagger folder to ./public/swagger/"), std::string::npos);
}

TEST(Startup, ContainerModeEndsWithStatus2WhenTheSwaggerFolderHasASubFolder) {
  ServerProcess server;
  std::filesystem::create_directories(server.Path("swagger/nested"));
  auto env = ServerProcess::BaseEnv("127.0.0.1", "1", "u", "p", "d", test_support::FreePort());
  env["DOCKER"] = "1";
  server.Start(env);
  EXPECT_EQ(server.WaitForExit(std::chrono::seconds(40)), 2);
  // An unreachable database also ends with status 2, so the status alone would not show that the
  // copy was the cause; this message does.
  EXPECT_NE(server.Stderr().find("Failed to copy swagger folder: "), std::string::npos);
}

}  // namespace

namespace {

// Returns the single number of a COUNT query, which arrives as text and is converted. Failures
// give -1, which no real count can equal, so a broken query can't pass as an expected 0.
std::int64_t Count(const TestDatabase& db, const std::string& sql, const store::Args& args) {
  auto conn = store::Connection::Open(db.Settings());
  if (!conn) return -1;
  auto r = (*conn)->Execute(sql, args);
  if (!r || r->rows.empty()) return -1;
  return std::stoll(std::get<std::string>(r->rows[0][0]));
}

TEST(Startup, MasterRoleFollowsTheCatalogueAcrossRestartsAndTheAdminIsMadeOnce) {
  auto db = TestDatabase::Create();
  if (!db) GTEST_SKIP() << TestDatabase::kSkipReason;
  ServerProcess server;
  int port = test_support::FreePort();
  server.WriteEnvFile(EnvFor(*db, port));
  ASSERT_TRUE(server.StartAndWaitForPort(port)) << server.Stderr();
  EXPECT_NE(server.Stderr().find("No users found. Master account was created:"), std::string::npos);
  EXPECT_NE(server.Stderr().find("Username: admin"), std::string::npos);
  EXPECT_EQ(server.Stderr().find("admin-password-1"), std::string::npos);

  const std::string masterRows =
      "SELECT COUNT(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id WHERE r.master = 1";
  // With no group task category on disk, the master role holds 21 permissions. This is the base
  // for the counts below and changes with the catalogue.
  EXPECT_EQ(Count(*db, masterRows, {}), 21);

  // A lost row comes back, and a new category brings its four permissions, at the next start.
  auto conn = store::Connection::Open(db->Settings());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Execute("DELETE FROM role_permissions WHERE permission_id = ?", {std::string("consoles.view")}));
  std::filesystem::create_directories(server.Path("groupTasks/groups/printing"));
  std::ofstream(server.Path("groupTasks/groups/printing/index.json")) << R"({"category":"Printing","tasks":[]})";
  // The running server is stopped first because the test is about what the next start does with
  // the deleted row and the new folder.
  server.Kill();
  ASSERT_TRUE(server.StartAndWaitForPort(port)) << server.Stderr();
  // Deleting consoles.view left 20 rows; the restored row and the four of the new category make
  // 25. Had the lost row not come back, the count would be 24.
  EXPECT_EQ(Count(*db, masterRows, {}), 25);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM role_permissions WHERE permission_id = ?",
                  {std::string("group_tasks.overview.printing.view")}),
            1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM users", {}), 1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM roles WHERE master = 1", {}), 1);
  // The user made by the first start is found again, so neither a second account nor the message
  // about it appears.
  EXPECT_EQ(server.Stderr().find("No users found"), std::string::npos);

  // The category's folder goes: its permissions leave every role at the next start.
  ASSERT_TRUE((*conn)->Execute("INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)",
                               {std::string("other-role"), std::string("group_tasks.overview.printing.view")}));
  std::filesystem::remove_all(server.Path("groupTasks/groups/printing"));
  server.Kill();
  ASSERT_TRUE(server.StartAndWaitForPort(port)) << server.Stderr();
  EXPECT_EQ(Count(*db, masterRows, {}), 21);
  // masterRows counts only master roles and would miss the row inserted for "other-role". This
  // query covers every role, so 0 means that row is gone as well.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM role_permissions WHERE permission_id LIKE ?",
                  {std::string("group_tasks.overview.printing.%")}),
            0);
}

}  // namespace
