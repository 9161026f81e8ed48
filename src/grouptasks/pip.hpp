#pragma once
// Installation of the groups' Python requirements with pip3. Both operations run in the hub
// thread and wait for pip3 without time limit, so installations never overlap. The outcome goes
// to the group task log and, as started/failed/finished commands, to the users who may install.
#include <string>

namespace grouptasks {

// pip3 install -r <groups folder>requirements.txt; commands 36, then 37 or 38, to the holders of
// "group_tasks.install_global_python_packages" on "/group-tasks/".
void InstallGlobalPythonPackages(const std::string& userId);

// pip3 install -r <groups folder><group id>/requirements.txt; commands 33, then 34 or 35 (body
// {Category, GroupId}), to the holders of the category's install permission on its topic. A group
// id that names no group of the category runs nothing and fails with "group not found".
void InstallPythonPackages(const std::string& userId, const std::string& category, const std::string& groupId);

}  // namespace grouptasks
