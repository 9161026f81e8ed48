/*
 * Builds the envp for child processes by copying an environment entry by entry and leaving out
 * names that look secret, unless they are on the pass-through list. The strings are owned in one
 * vector, and a second one holds raw pointers to them, rebuilt after each change. Entries set
 * through Put skip the secrecy check.
 */
#include "grouptasks/child_env.hpp"

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace grouptasks {
namespace {

// The server's settings that are secrets but whose names do not say so.
constexpr std::array<std::string_view, 5> kSecretSettings = {"MARIADB_USERNAME", "MARIADB_PASSWORD",
                                                             "OSTREL_API_TOKEN", "INITIAL_ADMIN_PASSWORD",
                                                             "REDIS_URL"};
// Must be lower case, as they are searched for in the lowered name. They match anywhere in it, so
// KEYBOARD_LAYOUT is held back too.
constexpr std::array<std::string_view, 4> kSecretWords = {"password", "token", "secret", "key"};

}  // namespace

bool IsSecretVariableName(std::string_view name) {
  if (std::find(kSecretSettings.begin(), kSecretSettings.end(), name) != kSecretSettings.end()) return true;
  std::string lower = util::ToLower(name);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

ChildEnvironment::ChildEnvironment(char* const* environment, const std::vector<std::string>& passThrough) {
  for (char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without "=" names no variable; nothing reads it, so it is not handed on.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    // Compared exactly, including letter case.
    bool passed = std::find(passThrough.begin(), passThrough.end(), name) != passThrough.end();
    if (!passed && IsSecretVariableName(name)) continue;
    entries_.emplace_back(entry);
  }
  point();
}

void ChildEnvironment::Put(std::string entry) {
  auto eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return;
  // Includes the "=", so that setting PATH does not replace PATHEXT.
  std::string_view name(entry.data(), eq + 1);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const std::string& e) { return e.starts_with(name); });
  if (same != entries_.end()) {
    *same = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
  point();
}

void ChildEnvironment::point() {
  // Adding an entry can move the strings, and short ones keep their characters inside the object,
  // so old pointers may dangle. An Envp() taken before Put must be fetched again.
  pointers_.clear();
  pointers_.reserve(entries_.size() + 1);
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

ChildEnvironment ChildEnvironmentForSpawn() { return ChildEnvironment(environ, config::Cfg().GroupTasksPassEnv); }

}  // namespace grouptasks
