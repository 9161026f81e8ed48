#pragma once
// The files of a running group task: its working folder (the group's scripts copied flat) and
// the publishing of what a step created there. Every operation reports its failure: a step whose
// folder cannot be prepared or whose files cannot be published completely fails with the reason,
// and nothing partial is left in place (files are written under a temporary name and renamed).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace grouptasks {

struct FoundFile {
  std::string Path;      // path of a file found in the working folder, relative to it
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

// When `workingFolder` does not exist: copies every regular ".py" file of the group folder tree,
// walked in lexical order, into a new folder under its base name (mode 0644; a later file of the
// same name wins) and renames that folder into place (mode 0777 before the umask). An existing
// working folder is left as it is. On failure nothing is left behind and the result is the line
// for the step's log, with the system's error text.
std::optional<std::string> PrepareWorkingFolder(const std::string& groupFolder, const std::string& workingFolder);

// Every regular file except ".py" files anywhere under `workingFolder` outside "oldFiles", in
// lexical walk order. Symbolic links are never followed; entries that are neither folders nor
// regular files (links, pipes, devices, sockets) are listed in `skipped` with a reason.
struct CreatedFiles {
  std::vector<FoundFile> files;
  std::vector<std::string> skipped;  // lines for the step's log
  std::optional<std::string> error;  // the walk failed (what was found so far is in `files`)
};
CreatedFiles FindCreatedFiles(const std::string& workingFolder);

struct PublishResult {
  std::string files;                 // JSON text of the list; "" when nothing was published
  std::vector<std::string> notes;    // lines for the step's log (skipped entries)
  std::optional<std::string> error;  // the last line of the step's log; then nothing is published
};
// Copies each created file into workingFolder/oldFiles under its base name and into
// `publishFolder` under a new UUID name with the same extension, and once all are in place deletes
// the originals. Files are opened relative to the working folder without following links, so a
// link swapped in meanwhile cannot redirect a read. When any copy fails, the copies made so far
// are removed, the originals stay, and `error` says what failed.
PublishResult PublishCreatedFiles(const std::string& workingFolder, const std::string& publishFolder);

// Deletes the folder with all its content; false (after an error line) on failure.
bool DeleteFolder(const std::string& folder);

}  // namespace grouptasks
