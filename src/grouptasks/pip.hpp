#pragma once
// Installation of the groups' Python requirements into the server's Python environment
// (python_env.hpp). A request is answered at once with its "started" command and handed to one
// install thread, so the hub never waits for pip: installs run one at a time (pip is not safe to
// run twice on one environment) in the order asked, a request for a requirements file that is
// already waiting is not queued twice, and each install has a time limit
// (GROUPTASKS_PIP_TIMEOUT_SECONDS) after which its process group is ended. pip's output goes
// live to the users who may install (sent command 49); the failure commands carry the reason in
// one line ("Reason"). The outcome also goes to the group task log.
#include <cstddef>
#include <string>

namespace grouptasks {

// Live output of an installation: {Global, Category, GroupId, Text}.
inline constexpr int kPythonPackagesInstallOutputCmd = 49;
// A live output message carries at most this many bytes of text, at most 4 a second.
inline constexpr std::size_t kMaxInstallOutputMessageBytes = 256 * 1024;

// <venv>/bin/python3 -m pip install -r <groups folder>requirements.txt; command 36 at once, 37
// ({Reason}) or 38 when it ends, to the holders of "group_tasks.install_global_python_packages"
// on "/group-tasks/".
void InstallGlobalPythonPackages(const std::string& userId);

// The same with <groups folder><group id>/requirements.txt; commands 33, then 34 ({Category,
// GroupId, Reason}) or 35 ({Category, GroupId}), to the holders of the category's install
// permission on its topic. A group id that names no group of the category runs nothing and fails
// at once with "group not found".
void InstallPythonPackages(const std::string& userId, const std::string& category, const std::string& groupId);

// The reason a failed pip run gives in one line: its last "ERROR:"/"error:" line, else its last
// line, else `error`.
std::string PipFailureReason(const std::string& output, const std::string& error);

}  // namespace grouptasks
