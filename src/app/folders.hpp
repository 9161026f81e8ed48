#pragma once
// Start-up preparation of the server's folders, the global requirements file and the
// container-mode copy of the API documentation.
#include <string>

#include "util/result.hpp"

namespace app {

// The six folders and the folder of step logs (config::GroupTasksLogsFolder()), each created with missing parents when absent (info line per creation,
// error line per failure; start-up goes on either way).
void CreateServerDirectoriesIfNotExists(const std::string& groupsFolder, const std::string& runningTasksFolder,
                                        const std::string& publicStatic);

// The global requirements.txt in the groups folder, created once with its three comment lines.
void CreateGlobalRequirementsTxtIfNotExists(const std::string& groupsFolder);

inline constexpr const char* kGlobalRequirementsText =
    "# HERE YOU CAN DEFINE GLOBAL REQUIREMENTS\n"
    "# WHICH WILL BE INSTALLED ON THE SAME WAY AS THE GROUP TASKS REQUIREMENTS,\n"
    "# BUT YOU DON'T HAVE TO DEFINE THEM IN EVERY GROUP TASK\n";

// Copies the plain files directly inside srcDir into destDir (created with parents, 0755),
// in name order, stopping at the first failure; a sub-folder makes the copy fail.
util::Status CopyDir(const std::string& srcDir, const std::string& destDir);
// Copies one file byte for byte; the target is created or truncated (0666 before umask).
util::Status CopyFile(const std::string& srcFile, const std::string& destFile);

// "./swagger" into publicStatic + "swagger/".
util::Status CopySwaggerFolder(const std::string& publicStatic);

}  // namespace app
