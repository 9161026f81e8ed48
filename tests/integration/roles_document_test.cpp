// The roles list as it is after roles were made and renamed over the WebSocket, checked against
// swagger/openapi.json by the same validator as every other answer.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "integration/accounts_roles_users_fixture.hpp"

namespace {

using namespace accounts_test;
namespace fs = std::filesystem;

// The source tree, from this file's place in it (tests/integration/).
const std::string kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path().string();

// Returns the exit code and appends stdout and stderr to output; -1 means the pipe could not be
// opened or the process did not exit normally. The shell answers 127 when it can't find the
// program, so a missing node fails the check too.
int RunCommand(const std::string& command, std::string& output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // Comes after reading to the end: pclose() waits for the process, which would stall if it still
  // had to write to a full pipe.
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RolesDocument : public AccountsServer {};

TEST_F(RolesDocument, ListWithACreatedAndARenamedRoleFitsTheDocument) {
  if (!fs::exists(kSourceDir + "/tools/openapi/node_modules/ajv-formats")) GTEST_SKIP() << "the validator is not installed";
  Tab admin = OpenAdmin("admin", "/admin-area/roles");
  Settle({&admin});
  admin.Send(7, json::object());
  auto created = admin.Next(19);
  ASSERT_TRUE(created);
  const std::string generated = (*created)["DisplayName"];
  EXPECT_EQ(generated.rfind("New Role ", 0), 0u) << generated;
  // The prefix takes 9 bytes, which leaves 36 for the generated part. At 45 bytes such a name is
  // longer than the 30 that a rename allows.
  EXPECT_EQ(generated.size(), 45u);
  admin.Send(7, json::object());
  auto second = admin.Next(19);
  ASSERT_TRUE(second);
  // Renaming keeps to 3 to 30 bytes: a longer name is ignored, a fitting one is taken.
  admin.Send(8, {{"RoleId", (*second)["Id"]}, {"Changes", {{"DisplayName", std::string(31, 'x')}, {"Description", "d"}}}});
  // Takes the answer to the ignored rename off the queue, so that the next wait for 20 gets that
  // of the second rename.
  ASSERT_TRUE(admin.Next(20));
  admin.Send(8, {{"RoleId", (*second)["Id"]}, {"Changes", {{"DisplayName", "Clerks"}}}});
  ASSERT_TRUE(admin.Next(20));

  auto roles = Call("GET", "/v1/adminarea/roles", {{"X-Authorization", LoginToken("admin", kAdminPassword)}});
  ASSERT_EQ(roles.status, 200);
  json body = json::parse(roles.body);
  std::vector<std::string> names;
  for (const auto& r : body["Roles"]) names.push_back(r["DisplayName"]);
  EXPECT_NE(std::find(names.begin(), names.end(), generated), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Clerks"), names.end());

  const std::string file = Server().Path("roles-answers.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node reads it.
  std::ofstream(file) << json::array({{{"method", "GET"}, {"path", "/v1/adminarea/roles"}, {"status", roles.status},
                                       {"contentType", roles.Header("Content-Type")}, {"body", roles.body}}})
                             .dump();
  std::string output;
  int status = RunCommand("node '" + kSourceDir + "/tools/openapi/validate-answers.js' '" + kSourceDir +
                       "/swagger/openapi.json' '" + file + "'",
                   output);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
