/*
 * Installs Python requirements by running pip3, either for all groups together or for one group.
 * Both operations follow the same path: log the request, announce the start, check that the
 * requirements file exists, run pip3 and wait, then log and announce the outcome. Once the start
 * is announced, each return is preceded by a finished or failed command, so clients can end their
 * waiting state. Error texts and pip3's output go to the log, while clients receive just the
 * command and, for a group, its category and id.
 */
#include "grouptasks/pip.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/catalogue_cache.hpp"
#include "grouptasks/process.hpp"
#include "grouptasks/runner.hpp"
#include "log/log.hpp"
#include "permissions/catalogue.hpp"
#include "realtime/commands.hpp"
#include "realtime/presence.hpp"

namespace grouptasks {
namespace {

using realtime::SentCmd;
constexpr const char* kGlobalPermission = "group_tasks.install_global_python_packages";
constexpr const char* kGroupPermissionTemplate = "group_tasks.overview.XY.install_python_packages";
constexpr const char* kRequirementsFile = "requirements.txt";
constexpr const char* kRequirementsNotFound = "requirements.txt not found";
constexpr const char* kGroupNotFound = "group not found";
// A bare name without a slash, so the program is looked up through PATH.
constexpr const char* kPipProgram = "pip3";

bool fileExists(const std::string& path) {
  struct stat st {};
  // Tests for existence alone: a folder of that name passes too, and any stat error, such as a
  // denied parent folder, counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

// The error text of a failed run, never its output (which may be long and is not logged).
struct PipOutcome {
  bool ok = false;
  std::string error;
  std::string output;
};

PipOutcome runPip(const std::string& requirementsPath) {
  // The arguments go to the program directly and not through a shell, so a path with spaces stays
  // one argument. The empty working folder leaves the child in the server's current one.
  ProcessResult r = RunProcess(kPipProgram, {"install", "-r", requirementsPath}, "");
  // The output holds both standard output and standard error, since RunProcess sends them into one
  // pipe.
  if (r.Succeeded()) return {true, "", std::move(r.output)};
  std::string error = r.error;
  // RunProcess's own text is preferred because it also covers a pip3 that could not be started.
  // The fallback has the same form, so exit code 1 reads "exit status 1".
  if (error.empty()) error = fmt::format("exit status {}", r.exitCode);
  return {false, std::move(error), ""};
}

bool groupOfCategoryExists(const std::string& category, const std::string& groupId) {
  CategoryGroup entry = cache::GetCategoryGroupByCategory(category);
  // The id must match exactly, including letter case; an entry without groups gives false.
  return std::any_of(entry.Groups.begin(), entry.Groups.end(),
                     [&](const Group& g) { return g.Id == groupId; });
}

}  // namespace

void InstallGlobalPythonPackages(const std::string& userId) {
  auto send = [](SentCmd cmd) {
    realtime::BroadcastMessageToUsersWithPermissionAndTopic(
        kGlobalPermission, kGroupTasksTopicPrefix, realtime::SendSocketMessage{static_cast<int>(cmd), nullptr});
  };
  logging::AddGroupTasksLog("User {} has requested installing the global python packages", userId);
  send(SentCmd::GlobalPythonPackagesInstalling);

  // Joined without a separator, so the configured folder has to end in a slash.
  std::string path = config::Cfg().FolderPaths.GroupTasksGroups + kRequirementsFile;
  // Checked beforehand so that the log names the missing file and not just pip3's exit status.
  if (!fileExists(path)) {
    logging::AddGroupTasksLog("Installing the global python packages failed. Error {}", kRequirementsNotFound);
    send(SentCmd::GlobalPythonPackagesInstallFailed);
    return;
  }
  PipOutcome outcome = runPip(path);
  if (!outcome.ok) {
    logging::AddGroupTasksLog("Installing the global python packages failed. Error {}", outcome.error);
    send(SentCmd::GlobalPythonPackagesInstallFailed);
    return;
  }
  logging::AddGroupTasksLog("Installation of the global python packages finished. Log {}", outcome.output);
  send(SentCmd::GlobalPythonPackagesInstalled);
}

void InstallPythonPackages(const std::string& userId, const std::string& category, const std::string& groupId) {
  std::string permission = permissions::ConvertXYPermission(kGroupPermissionTemplate, category);
  std::string topic = kGroupTasksTopicPrefix + category;
  auto send = [&](SentCmd cmd) {
    // Built anew for every send because the message takes it over by move.
    nlohmann::ordered_json body{{"Category", category}, {"GroupId", groupId}};
    realtime::BroadcastMessageToUsersWithPermissionAndTopic(
        permission, topic, realtime::SendSocketMessage{static_cast<int>(cmd), std::move(body)});
  };
  // Keeps the log line and the failed command together, so that no failing branch below can do one
  // without the other.
  auto fail = [&](const std::string& error) {
    logging::AddGroupTasksLog("Installing python packages for groupId {} of category {} failed. Error: {}", groupId,
                              category, error);
    send(SentCmd::GroupPythonPackagesInstallFailed);
  };

  logging::AddGroupTasksLog("User {} has requested installing python packages for groupId {} of category {}",
                            userId, groupId, category);
  // Sent before the group id is checked, so a refused id still gives clients a start followed by a
  // failure.
  send(SentCmd::GroupPythonPackagesInstalling);

  // Only an id the catalogue knows (a folder name of the groups folder) may become a path.
  if (!IsSafeGroupId(groupId) || !groupOfCategoryExists(category, groupId)) {
    fail(kGroupNotFound);
    return;
  }
  // With the folder "groups/" and the id "a1" this gives "groups/a1/requirements.txt".
  std::string path = config::Cfg().FolderPaths.GroupTasksGroups + groupId + "/" + kRequirementsFile;
  if (!fileExists(path)) {
    fail(kRequirementsNotFound);
    return;
  }
  PipOutcome outcome = runPip(path);
  if (!outcome.ok) {
    fail(outcome.error);
    return;
  }
  logging::AddGroupTasksLog("Installing python packages for groupId {} of category {} finished. Log: {}", groupId,
                            category, outcome.output);
  send(SentCmd::GroupPythonPackagesInstalled);
}

}  // namespace grouptasks
