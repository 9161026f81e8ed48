#pragma once
// The environment of every child process (steps and pip runs). The server's own environment
// holds its secrets (the .env file is loaded into it), so children get a copy without them:
// - the database credentials, the inventory token and the first administrator's password
//   (MARIADB_USERNAME, MARIADB_PASSWORD, OSTREL_API_TOKEN, INITIAL_ADMIN_PASSWORD);
// - every variable whose name contains PASSWORD, TOKEN, SECRET or KEY (any letter case).
// Everything else (PATH, HOME, LANG, TZ, VIRTUAL_ENV, ...) passes unchanged. A name listed in
// GROUPTASKS_PASS_ENV passes even when it looks secret.
#include <string>
#include <string_view>
#include <vector>

namespace grouptasks {

// Whether the variable named `name` is held back from children (before GROUPTASKS_PASS_ENV).
bool IsSecretVariableName(std::string_view name);

// An envp for posix_spawn: owns its strings, Envp() stays valid as long as the object does.
class ChildEnvironment {
 public:
  // From `environment` ("NAME=value" entries, null-terminated, as `environ`), passing the names
  // in `passThrough` whatever they look like.
  ChildEnvironment(char* const* environment, const std::vector<std::string>& passThrough);
  // Envp() points into the strings: a copy would point into the original's.
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  ChildEnvironment(ChildEnvironment&&) = default;  // the strings stay where they are
  ChildEnvironment& operator=(ChildEnvironment&&) = default;

  // Sets "NAME=value" on purpose (replacing an entry of the same name), secret-looking or not.
  void Put(std::string entry);

  char* const* Envp() const { return pointers_.data(); }
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  void point();

  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The environment for a child started now: the process environment and GROUPTASKS_PASS_ENV.
ChildEnvironment ChildEnvironmentForSpawn();

}  // namespace grouptasks
