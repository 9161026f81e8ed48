/*
 * Prepares folders and files on disk with POSIX calls, following two policies for failure. The
 * Create functions log an error and return normally, while the Copy functions stop at the first
 * failure and return it as a status. Copying a folder makes the target with its parents, then
 * copies one file at a time in name order. File and folder names are appended to the given folder
 * strings as they are, so those strings must end in "/".
 */
#include "app/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"

namespace app {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called before a later call, such as close, can change it.
std::string ErrnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// mkdir -p with mode 0777 before umask.
util::Status MakeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  std::string partial;
  std::size_t pos = 0;
  // Creates one more level per round: "/srv/a/" gives "/srv", "/srv/a" and finally "/srv/a/",
  // which already exists by then. Searching from pos + 1 skips the leading slash, so the root
  // itself is never tried.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return util::Fail(ErrnoText("mkdir", partial));
  }
  // mkdir reports EEXIST for a plain file of that name too, which the loop lets pass, so the
  // result is checked once more.
  if (!fs::is_directory(path, ec)) return util::Fail("mkdir " + path + ": not a directory");
  return {};
}

}  // namespace

void CreateServerDirectoriesIfNotExists(const std::string& groupsFolder, const std::string& runningTasksFolder,
                                        const std::string& publicStatic) {
  const std::string folders[] = {
      groupsFolder,
      runningTasksFolder,
      publicStatic + "avatars/",
      publicStatic + "grouptasks/",
      publicStatic + "sounds/",
      publicStatic + "equipmentdocumentation/",
      config::GroupTasksLogsFolder(),
  };
  for (const auto& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) continue;
    if (auto made = MakeDirs(folder, 0777); !made) {
      spdlog::error("Failed to create server directory: {}", made.error().message);
      // One folder that can't be made does not keep the others from being tried.
      continue;
    }
    spdlog::info("Created server directory: {}", folder);
  }
}

void CreateGlobalRequirementsTxtIfNotExists(const std::string& groupsFolder) {
  std::string path = groupsFolder + "requirements.txt";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  // O_EXCL keeps a file that appeared since the stat above from being overwritten; that case ends
  // in the error branch.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    spdlog::error("Failed to create global requirements.txt file: {}", ErrnoText("open", path));
    return;
  }
  std::string_view text = kGlobalRequirementsText;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::error("Failed to write to requirements.txt file: {}", ErrnoText("write", path));
      ::close(fd);
      return;
    }
    // write may take fewer bytes than offered, so only the part it took is dropped and the rest
    // goes into the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  spdlog::info("Created global requirements.txt file");
}

util::Status CopyFile(const std::string& srcFile, const std::string& destFile) {
  int in = ::open(srcFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return util::Fail(ErrnoText("open", srcFile));
  int out = ::open(destFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // The text is built before the close, which could replace errno.
    auto err = ErrnoText("open", destFile);
    ::close(in);
    return util::Fail(err);
  }
  char buf[65536];
  util::Status status;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      status = util::Fail(ErrnoText("read", srcFile));
      break;
    }
    // With 65536 bytes read and 4096 taken by the first write, the next one starts at offset 4096
    // with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        status = util::Fail(ErrnoText("write", destFile));
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (!status) break;
  }
  ::close(in);
  // close can be the first call to report a write error. It stands first in the condition so that
  // it runs in either case, and an earlier error is kept over its own.
  if (::close(out) != 0 && status) status = util::Fail(ErrnoText("close", destFile));
  return status;
}

util::Status CopyDir(const std::string& srcDir, const std::string& destDir) {
  if (auto made = MakeDirs(destDir, 0755); !made) return made;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(srcDir, ec);
  if (ec) {
    // A missing source folder copies nothing.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return util::Fail("open " + srcDir + ": " + ec.message());
  }
  // Directory iteration has no defined order, so the entries are collected and sorted before
  // copying.
  for (const auto& entry : it) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::string dest = destDir;
    if (!dest.empty() && dest.back() != '/') dest += '/';
    // Files copied before a failure stay in the target folder.
    if (auto copied = CopyFile(entry.path().string(), dest + name); !copied) return copied;
  }
  return {};
}

util::Status CopySwaggerFolder(const std::string& publicStatic) {
  std::string target = publicStatic + "swagger/";
  // The source is relative to the working directory. If it is missing, the target folder is still
  // created and the call succeeds.
  if (auto copied = CopyDir("./swagger", target); !copied) return copied;
  spdlog::debug("Copied swagger folder to {}", target);
  return {};
}

}  // namespace app
