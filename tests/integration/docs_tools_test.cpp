// Checks of the operator-facing files by the tools that read them: the OpenAPI document by a
// validator from the npm registry (tools/openapi), the systemd unit by systemd-analyze.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const std::string kSourceDir = DASHBOARD_SOURCE_DIR;

struct Outcome {
  std::string Output;  // standard output and standard error together
  int ExitStatus = -1;
};

Outcome RunCommand(const std::string& command) {
  Outcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) outcome.Output.append(buf, n);
  int status = ::pclose(pipe);
  outcome.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

bool HaveProgram(const std::string& name) { return RunCommand("command -v " + name).ExitStatus == 0; }

std::string Quote(const std::string& text) { return "'" + text + "'"; }

TEST(OpenApiValidator, DocumentIsValidOpenApi) {
  if (!HaveProgram("node")) GTEST_SKIP() << "node is not installed (scripts/install-deps installs nodejs and npm)";
  ASSERT_TRUE(fs::exists(kSourceDir + "/tools/openapi/node_modules/@seriousme/openapi-schema-validator"))
      << "the validator is not installed: run `npm ci` in tools/openapi (the build does it when npm is found)";
  Outcome outcome = RunCommand("cd " + Quote(kSourceDir) + " && node tools/openapi/validate.js swagger/openapi.json");
  EXPECT_EQ(outcome.ExitStatus, 0) << outcome.Output;
}

TEST(OpenApiValidator, RefusesABrokenDocument) {
  if (!HaveProgram("node")) GTEST_SKIP() << "node is not installed (scripts/install-deps installs nodejs and npm)";
  if (!fs::exists(kSourceDir + "/tools/openapi/node_modules")) GTEST_SKIP() << "validator not installed";
  // A dangling reference passes a plain schema check, so the validator must resolve references too.
  std::string dir = (fs::temp_directory_path() / "docs-openapi-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/broken.json";
  std::ofstream(file) << R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{"/a":{"get":{)"
                      << R"("responses":{"200":{"description":"d","content":{"application/json":{)"
                      << R"("schema":{"$ref":"#/components/schemas/Missing"}}}}}}}}})";
  Outcome outcome = RunCommand("node " + Quote(kSourceDir + "/tools/openapi/validate.js") + " " + Quote(file));
  fs::remove_all(dir);
  EXPECT_EQ(outcome.ExitStatus, 1) << outcome.Output;
  EXPECT_NE(outcome.Output.find("Missing"), std::string::npos) << outcome.Output;
}

class SystemdUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("systemd-analyze")) {
      GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd, see scripts/install-deps)";
    }
    dir_ = (fs::temp_directory_path() / "docs-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    // Some containers cannot run the verifier at all; tell that apart from a faulty unit.
    const std::string probe = dir_ + "/probe.service";
    std::ofstream(probe) << "[Service]\nExecStart=/bin/true\n";
    Outcome outcome = RunCommand("systemd-analyze verify " + Quote(probe));
    if (outcome.ExitStatus != 0 || !outcome.Output.empty()) {
      GTEST_SKIP() << "systemd-analyze verify cannot run here: " << outcome.Output;
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(SystemdUnit, VerifiesWithoutAnyComplaint) {
  std::ifstream in(kSourceDir + "/contrib/dashboard-server.service");
  ASSERT_TRUE(in) << "contrib/dashboard-server.service is missing";
  std::stringstream text;
  text << in.rdbuf();
  // The verifier insists that ExecStart names an existing program; point it at the build's.
  const std::string unit = std::regex_replace(text.str(), std::regex("^ExecStart=.*$", std::regex::multiline),
                                              std::string("ExecStart=") + DASHBOARD_SERVER_BINARY);
  ASSERT_NE(unit.find(std::string("ExecStart=") + DASHBOARD_SERVER_BINARY), std::string::npos);
  const std::string file = dir_ + "/dashboard-server.service";
  std::ofstream(file) << unit;
  Outcome outcome = RunCommand("systemd-analyze verify " + Quote(file));
  EXPECT_EQ(outcome.ExitStatus, 0) << outcome.Output;
  // Unknown or misspelt keys are only warnings, so any output counts as a failure.
  EXPECT_EQ(outcome.Output, "");
}

}  // namespace
