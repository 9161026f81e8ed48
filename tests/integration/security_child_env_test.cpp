// Steps do not see the server's secrets: the real binary with secrets in its .env and its
// environment runs a step that prints its environment, and the step log read over HTTP holds
// none of them, while ordinary variables and those handed through on purpose arrive.
#include <filesystem>
#include <map>
#include <string>

#include "security_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace security_test;
using nlohmann::json;

const std::map<std::string, std::string> kSecretsInEnvFile = {
    {"SMTP_SECRET", "smtp-secret-value-31"},
    {"PASSED_API_KEY", "passed-key-value-77"},
};
const std::map<std::string, std::string> kSecretsInEnvironment = {
    {"DEPLOY_TOKEN", "deploy-token-value-55"},
    {"backup_password", "backup-password-value-66"},
};

class SecurityChildEnv : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    std::map<std::string, std::string> env = kSecretsInEnvFile;
    std::map<std::string, std::string> environment = kSecretsInEnvironment;
    environment["LANG"] = "C.UTF-8";
    environment["GROUPTASKS_PASS_ENV"] = " PASSED_API_KEY ,NOT_SET_ANYWHERE";
    StartServer(env, environment, [](const test_support::ServerProcess& server) {
      fs::path groups = server.Path("groupTasks/groups");
      fs::create_directories(groups);
      fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "child_env" / "env_dump", groups / "env_dump",
               fs::copy_options::recursive);
    });
  }
};

TEST_F(SecurityChildEnv, StepLogShowsNoSecretsButWhatIsPassedOnPurpose) {
  auto login = Login("admin", "admin-password-1");
  ASSERT_EQ(login.status, 200) << login.body;
  const Headers auth = {{"X-Authorization", test_support::SessionOf(login)}, {"Content-Type", "application/json"}};

  const std::string description = "env " + util::NewUuidV4();
  json start = {{"category", "childenv"}, {"groupId", "env_dump"}, {"description", description},
                {"globalInputs", json::array()}};
  auto started = Call("POST", "/v1/grouptasks/start", auth, start.dump());
  ASSERT_EQ(started.status, 200) << started.body;

  std::string log;
  ASSERT_TRUE(PollFor(
      [&] {
        auto list = Call("GET", "/v1/grouptasks/childenv?page=1", auth);
        json tasks = json::parse(list.body, nullptr, false)["GroupTasks"];
        if (!tasks.is_array()) return false;
        for (const json& t : tasks) {
          if (t.value("Description", "") != description || t.value("Status", 0) != 1) continue;
          auto steps = Call("GET", "/v1/grouptasks/childenv/steps/" + t.value("Id", ""), auth);
          json s = json::parse(steps.body, nullptr, false)["GroupTaskSteps"];
          if (s.is_array() && !s.empty()) log = s[0].value("Log", "");
          return true;
        }
        return false;
      },
      60s));
  ASSERT_NE(log.find("PATH="), std::string::npos) << log;

  // The server's own secret settings: neither their names nor their values.
  std::map<std::string, std::string> held = {{"MARIADB_USERNAME", db_->user},
                                             {"MARIADB_PASSWORD", db_->password},
                                             {"INITIAL_ADMIN_PASSWORD", "admin-password-1"},
                                             {"OSTREL_API_TOKEN", inventory_->Token()}};
  held.insert(kSecretsInEnvironment.begin(), kSecretsInEnvironment.end());
  held.insert({"SMTP_SECRET", kSecretsInEnvFile.at("SMTP_SECRET")});
  for (const auto& [name, value] : held) {
    EXPECT_EQ(log.find("\n" + name + "="), std::string::npos) << name;
    EXPECT_FALSE(log.starts_with(name + "=")) << name;
    // The database user name may be part of the database name, which passes.
    if (name != "MARIADB_USERNAME" && value.size() >= 4) EXPECT_EQ(log.find(value), std::string::npos) << name;
  }
  // Ordinary variables and the one named in GROUPTASKS_PASS_ENV come through.
  EXPECT_NE(log.find("\nPASSED_API_KEY=passed-key-value-77\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nLANG=C.UTF-8\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nMARIADB_DATABASE_NAME=" + db_->database + "\n"), std::string::npos) << log;
}

}  // namespace
