#include "grouptasks/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/uuid.hpp"

namespace grouptasks {
namespace {

namespace fs = std::filesystem;

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Visits every entry below `dir` depth first, entries of each folder sorted by name, like a
// lexical walk. `visit(path, name, isDir)` returns false to skip a folder's content. A folder
// that cannot be listed logs "Error walk %s" and ends the whole walk (returns false).
template <class Visit>
bool walk(const std::string& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    spdlog::error("Error walk {}", ec.message());
    return false;
  }
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = joinPath(dir, name);
    struct stat st{};
    bool isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);  // symlinks are not followed
    bool descend = visit(path, name, isDir);
    if (isDir && descend && !walk(path, visit)) return false;
  }
  return true;
}

// Copies `from` to `to` (created with mode 0644, truncated when it exists). A source that cannot
// be read gives an empty copy, as the step's result must still be listed. Only regular files are
// read: a named pipe would wait for a writer and a device (a link to /dev/zero) never ends, and
// either would hold the chain for good.
void copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in >= 0) {
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(in);
      in = -1;
    }
  }
  if (in < 0) spdlog::error("Error reading file {}", from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    spdlog::error("Error writing file {}", to);
    if (in >= 0) ::close(in);
    return;
  }
  if (in >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        spdlog::error("Error reading file {}", from);
        break;
      }
      if (n == 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          spdlog::error("Error writing file {}", to);
          ::close(in);
          ::close(out);
          return;
        }
        off += w;
      }
    }
    ::close(in);
  }
  if (::close(out) != 0) spdlog::error("Error writing file {}", to);
}

bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GroupTaskStepFile& v) {
  j = nlohmann::ordered_json{{"OriginalFileName", v.OriginalFileName}, {"SystemFileName", v.SystemFileName}};
}

std::string FileExtension(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

void PrepareWorkingFolder(const std::string& groupFolder, const std::string& workingFolder) {
  if (exists(workingFolder)) return;
  if (!makeFolder(workingFolder)) spdlog::error("Error creating running tasks folder {}", workingFolder);
  bool ok = walk(groupFolder, [&](const std::string& path, const std::string& name, bool isDir) {
    if (!isDir && endsWith(name, ".py")) copyFile(path, joinPath(workingFolder, name));
    return true;
  });
  if (!ok) spdlog::error("Failed to walk through task folder {}", groupFolder);
}

std::vector<FoundFile> FindCreatedFiles(const std::string& workingFolder) {
  std::vector<FoundFile> found;
  bool ok = walk(workingFolder, [&](const std::string& path, const std::string& name, bool isDir) {
    // Earlier steps' results live in oldFiles; nothing in there is new.
    if (isDir) return (path + "/").find("/oldFiles/") == std::string::npos;
    if (FileExtension(name) != ".py" && path.find("/oldFiles/") == std::string::npos) found.push_back({path, name});
    return true;
  });
  if (!ok) spdlog::error("Failed look for created files {}", workingFolder);
  return found;
}

std::string PublishCreatedFiles(const std::string& workingFolder, const std::string& publishFolder) {
  auto found = FindCreatedFiles(workingFolder);
  if (found.empty()) return "";

  std::string oldFiles = joinPath(workingFolder, kOldFilesFolder);
  if (!makeFolder(oldFiles)) spdlog::error("Error creating old files folder {}", oldFiles);
  std::error_code ec;
  fs::create_directories(publishFolder, ec);
  if (ec || !exists(publishFolder)) spdlog::error("Error creating task public folder {}", publishFolder);

  std::vector<GroupTaskStepFile> files;
  files.reserve(found.size());
  for (const auto& f : found) {
    copyFile(f.Path, joinPath(oldFiles, f.FileName));
    // Scripts may name files with any bytes; the list is JSON text and the published name a URL
    // path, so both take UTF-8, and the published file bears exactly the listed name.
    GroupTaskStepFile published{util::ToValidUtf8(f.FileName),
                                util::NewUuidV4() + util::ToValidUtf8(FileExtension(f.FileName))};
    copyFile(f.Path, joinPath(publishFolder, published.SystemFileName));
    if (::unlink(f.Path.c_str()) != 0) spdlog::error("Failed to delete created file by task {}", f.Path);
    files.push_back(std::move(published));
  }
  try {
    return util::SafeDump(nlohmann::ordered_json(files));
  } catch (const std::exception& e) {
    spdlog::error("Failed to marshal task files {}", e.what());
    return "";
  }
}

bool DeleteFolder(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    spdlog::error("Failed to delete running task folder {}", folder);
    return false;
  }
  return true;
}

}  // namespace grouptasks
