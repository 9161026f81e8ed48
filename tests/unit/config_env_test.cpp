/*
 * Checks how settings are read: the built-in template text, the parser for KEY=value lines, the
 * creation of the .env file and its loading into the process environment. The parser tests work on
 * strings through AsMap, while the ConfigFileTest fixture gives each of its tests a temporary
 * folder. The file tests also change state of the whole process, namely environment variables and
 * the umask, and put it back once the call under test has run.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "util/uuid.hpp"

namespace {

// Assigning by key lets a later pair replace an earlier one of the same name, so the size of the
// map counts distinct keys, not parsed lines.
std::map<std::string, std::string> AsMap(std::string_view text) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : config::ParseEnv(text)) m[k] = v;
  return m;
}

TEST(ConfigEnv, TemplateIsExactly26LinesWithoutFinalNewline) {
  std::string_view t = config::kEnvTemplate;
  // Twenty-six lines hold 25 newlines when the last line has none.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 25);
  EXPECT_FALSE(t.ends_with('\n'));
  EXPECT_TRUE(t.starts_with("DEBUG=false\nCOLORIZED_OUTPUT=true\nHOST=127.0.0.1\nPORT=8080\n\n# Folder paths\n"));
  EXPECT_TRUE(t.ends_with("MARIADB_PASSWORD=change-me42\nMARIADB_DATABASE_NAME=db_database_name\n\nINITIAL_ADMIN_PASSWORD="));
  // Read back, the template leaves the keys it lacks empty.
  auto cfg = config::ConfigFromLookup([m = AsMap(t)](std::string_view k) -> std::optional<std::string> {
    // A key that is absent must give nullopt, which is not the same as a key present with an empty
    // value, such as INITIAL_ADMIN_PASSWORD here.
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_FALSE(cfg.Debug);
  EXPECT_TRUE(cfg.ColorizedOutput);
  EXPECT_EQ(cfg.FolderPaths.GroupTasksGroups, "./groupTasks/groups/");
  EXPECT_EQ(cfg.MariaDB.Password, "change-me42");
  EXPECT_EQ(cfg.LogManagerServerUrl, "");
  EXPECT_EQ(cfg.OstrelAPI.Base, "");
  EXPECT_EQ(cfg.OstrelAPI.Token, "");
  EXPECT_EQ(cfg.InitialAdminPassword, "");
}

TEST(ConfigEnv, BoolIsTrueOnlyForExactTrue) {
  EXPECT_TRUE(config::ParseBool("true"));
  for (auto v : {"True", "TRUE", "1", "yes", "", " true"}) EXPECT_FALSE(config::ParseBool(v)) << v;
}

TEST(ConfigEnv, ParsesSyntaxAndSkipsMalformedLines) {
  auto m = AsMap(
      "# comment\n"
      "\n"
      "A=plain\r\n"
      "export B=exported\n"
      "C=\"dq \\\"x\\\" \\n end\" # comment\n"
      "D='single \\n #kept'\n"
      "E=value # inline comment\n"
      "F=a#b\n"
      "no equals sign\n"
      "BAD KEY=x\n"
      "G=\"unterminated\n"
      "=novalue\n"
      "H=\n"
      "  I = spaced  \n");
  EXPECT_EQ(m["A"], "plain");
  EXPECT_EQ(m["B"], "exported");
  EXPECT_EQ(m["C"], "dq \"x\" \n end");
  EXPECT_EQ(m["D"], "single \\n #kept");
  EXPECT_EQ(m["E"], "value");
  EXPECT_EQ(m["F"], "a#b");
  EXPECT_EQ(m["H"], "");
  EXPECT_EQ(m["I"], "spaced");
  // Tested with contains, because a lookup by [] would itself insert the key and spoil the count
  // below.
  EXPECT_FALSE(m.contains("G"));
  EXPECT_FALSE(m.contains("BAD KEY"));
  EXPECT_EQ(m.size(), 8u);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("config-test-" + util::NewUuidV4());
    std::filesystem::create_directories(dir_);
    ::unsetenv("DOCKER");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, CreatesTemplateOnceWithMode0644) {
  auto path = dir_ / ".env";
  // Under a umask of 077 a plain create with mode 0644 would end up as 0600, so the mode check
  // below shows that the result does not depend on the umask.
  auto old = ::umask(077);
  auto r = config::CreateEnvConfigFileIfNotExists(path);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, config::EnvFileOutcome::kCreated);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), config::kEnvTemplate);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = config::CreateEnvConfigFileIfNotExists(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, config::EnvFileOutcome::kExists);
}

TEST_F(ConfigFileTest, DockerModeWritesNothing) {
  ::setenv("DOCKER", "1", 1);
  auto r = config::CreateEnvConfigFileIfNotExists(dir_ / ".env");
  ::unsetenv("DOCKER");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, config::EnvFileOutcome::kDocker);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".env"));
}

TEST_F(ConfigFileTest, WriteFailureIsAnError) {
  auto r = config::CreateEnvConfigFileIfNotExists(dir_ / "missing-dir" / ".env");
  // ENOENT on the lookup, then the write fails because the folder is missing.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("No such file"), std::string::npos);
}

TEST_F(ConfigFileTest, EnvironmentWinsOverFile) {
  auto path = dir_ / ".env";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // LoadEnvFile reads it.
  std::ofstream(path) << "H1_TEST_KEEP=file\nH1_TEST_NEW=file\nDEBUG_H1=true\n";
  ::setenv("H1_TEST_KEEP", "env", 1);
  ::unsetenv("H1_TEST_NEW");
  config::LoadEnvFile(path);
  EXPECT_STREQ(std::getenv("H1_TEST_KEEP"), "env");
  EXPECT_STREQ(std::getenv("H1_TEST_NEW"), "file");
  config::LoadEnvFile(dir_ / "does-not-exist");  // silently ignored
  ::unsetenv("H1_TEST_KEEP");
  ::unsetenv("H1_TEST_NEW");
  ::unsetenv("DEBUG_H1");
}

}  // namespace
