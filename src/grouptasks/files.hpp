#pragma once
// The files of a running group task: its working folder (the group's scripts copied flat) and
// the publishing of what a step created there. Failures are logged and never stop a run.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace grouptasks {

struct FoundFile {
  std::string Path;      // path of a file found in the working folder
  std::string FileName;  // its base name
};

struct GroupTaskStepFile {
  std::string OriginalFileName;
  std::string SystemFileName;
};
void to_json(nlohmann::ordered_json& j, const GroupTaskStepFile& v);

inline constexpr const char* kOldFilesFolder = "oldFiles";

// The text from the last "." of a base name, or "" when there is none.
std::string FileExtension(const std::string& fileName);

// When `workingFolder` does not exist: creates it (mode 0777 before the umask) and copies every
// ".py" file of the group folder tree, walked in lexical order, into it under its base name
// (mode 0644); a later file of the same name wins. An existing working folder is left as it is.
void PrepareWorkingFolder(const std::string& groupFolder, const std::string& workingFolder);

// Every file except ".py" files anywhere under `workingFolder` outside "oldFiles", in lexical
// walk order.
std::vector<FoundFile> FindCreatedFiles(const std::string& workingFolder);

// Copies each created file into workingFolder/oldFiles under its base name and into
// `publishFolder` under a new UUID name with the same extension, deletes it from where the
// script left it, and returns the JSON text of the list; "" when nothing was found.
std::string PublishCreatedFiles(const std::string& workingFolder, const std::string& publishFolder);

// Deletes the folder with all its content; false (after an error line) on failure.
bool DeleteFolder(const std::string& folder);

}  // namespace grouptasks
