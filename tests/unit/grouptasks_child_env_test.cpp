// The environment of child processes: the server's secrets stay behind, everything else and
// the names handed through on purpose arrive, in a real child started by RunProcess (which
// steps and pip runs share).
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "grouptasks/child_env.hpp"
#include "grouptasks/process.hpp"

namespace {

using grouptasks::ChildEnvironment;

// Takes the entries by value because the pointers handed to ChildEnvironment point into these
// strings, which must stay alive and unmoved while it reads them. The result is copied back into
// strings before env goes out of scope. On the way it checks that Envp() and Entries() hold the
// same variables in the same order.
std::vector<std::string> Built(std::vector<std::string> entries, const std::vector<std::string>& pass) {
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  // An environment array has no length of its own: a null pointer marks its end, and the reading
  // loop below stops at one too.
  envp.push_back(nullptr);
  ChildEnvironment env(envp.data(), pass);
  std::vector<std::string> out;
  for (char* const* p = env.Envp(); *p != nullptr; ++p) out.emplace_back(*p);
  EXPECT_EQ(out, env.Entries());
  return out;
}

TEST(GrouptasksChildEnv, SecretsAreHeldBackAndTheRestPasses) {
  struct Case {
    std::string entry;
    bool passes;
  };
  // MARIADB_HOSTNAME passes while MARIADB_USERNAME does not, so a shared prefix decides nothing.
  // The lower-case and mixed-case names show that letter case does not let a secret through. An
  // entry without "=" or with an empty name is dropped, but an empty value is kept.
  const std::vector<Case> cases = {
      {"PATH=/usr/bin:/bin", true},
      {"HOME=/home/dash", true},
      {"LANG=C.UTF-8", true},
      {"TZ=Europe/Berlin", true},
      {"MARIADB_HOSTNAME=db", true},
      {"MARIADB_DATABASE_NAME=dash", true},
      {"OSTREL_API_BASE=http://inv", true},
      {"EMPTY=", true},
      {"WITH_EQUALS=a=b", true},
      {"MARIADB_USERNAME=dash", false},
      {"MARIADB_PASSWORD=pw", false},
      {"OSTREL_API_TOKEN=tok", false},
      {"INITIAL_ADMIN_PASSWORD=admin", false},
      {"REDIS_URL=redis://:pw@redis:6379/0", false},
      {"SMTP_SECRET=s", false},
      {"GITHUB_TOKEN=t", false},
      {"DEPLOY_KEY=k", false},
      {"backup_password=p", false},
      {"ApiKey=k", false},
      {"NO_EQUALS_SIGN", false},
      {"=value", false},
  };
  std::vector<std::string> entries, expected;
  for (const auto& c : cases) {
    entries.push_back(c.entry);
    if (c.passes) expected.push_back(c.entry);
  }
  // Whole lists are compared, so the entries that pass must also keep their order.
  EXPECT_EQ(Built(entries, {}), expected);
}

TEST(GrouptasksChildEnv, NamesHandedThroughOnPurposePass) {
  std::vector<std::string> entries = {"PATH=/bin", "DEPLOY_KEY=k", "MARIADB_PASSWORD=pw", "SMTP_SECRET=s"};
  EXPECT_EQ(Built(entries, {"DEPLOY_KEY", "MARIADB_PASSWORD", "ABSENT"}),
            (std::vector<std::string>{"PATH=/bin", "DEPLOY_KEY=k", "MARIADB_PASSWORD=pw"}));
  // Exact names only: neither letter case nor a prefix matches.
  EXPECT_EQ(Built(entries, {"deploy_key", "SMTP"}), (std::vector<std::string>{"PATH=/bin"}));
  // The names in a configured list match exactly, so the blanks around them have to go; the empty
  // items between commas give no name.
  EXPECT_EQ(config::SplitList(" DEPLOY_KEY, ,SMTP_SECRET ,"), (std::vector<std::string>{"DEPLOY_KEY", "SMTP_SECRET"}));
}

TEST(GrouptasksChildEnv, RealChildSeesNoSecrets) {
  ::setenv("MARIADB_PASSWORD", "child-env-db-pass", 1);
  ::setenv("OSTREL_API_TOKEN", "child-env-inventory-token", 1);
  ::setenv("CHILD_ENV_PASSED_SECRET", "child-env-passed", 1);
  ::setenv("CHILD_ENV_PLAIN", "child-env-plain", 1);
  config::Config cfg;
  cfg.GroupTasksPassEnv = {"CHILD_ENV_PASSED_SECRET"};
  config::SetCfg(cfg);
  auto r = grouptasks::RunProcess("env", {}, "");
  // Put back before the first ASSERT, which would leave the test early and let later tests run
  // with this configuration.
  config::SetCfg({});
  for (const char* name : {"MARIADB_PASSWORD", "OSTREL_API_TOKEN", "CHILD_ENV_PASSED_SECRET", "CHILD_ENV_PLAIN"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(r.Succeeded()) << r.error;
  // Looks for the value, not the name, so the secret is found under whatever name it might arrive.
  EXPECT_EQ(r.output.find("child-env-db-pass"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("child-env-inventory-token"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CHILD_ENV_PASSED_SECRET=child-env-passed\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CHILD_ENV_PLAIN=child-env-plain\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("PATH="), std::string::npos) << r.output;
}

}  // namespace
