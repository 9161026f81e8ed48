#include "grouptasks/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>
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

std::string sysText(int err) { return std::strerror(err); }

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A folder below `parent`, never through a symbolic link.
Fd openFolderAt(int parent, const std::string& name) {
  return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, sorted, like a lexical walk. False (errno set) when it cannot be listed.
bool listFolder(int dirFd, std::vector<std::string>& names) {
  int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  errno = err;
  return err == 0;
}

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  if (S_ISSOCK(mode)) return "socket";
  return "not a regular file";
}

std::string skippedLine(const std::string& path, mode_t mode) {
  return fmt::format("Skipped {}: not a regular file ({})", util::ToValidUtf8(path), kindOf(mode));
}

// Visits every entry below `dir` depth first, entries of each folder sorted by name, like a
// lexical walk (path based: the group folder is the administrator's, links in it are followed for
// files). `visit(path, name, isDir)` returns false to skip a folder's content. A folder that
// cannot be listed logs "Error walk %s" and ends the whole walk; the error text is returned.
template <class Visit>
std::optional<std::string> walk(const std::string& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    spdlog::error("Error walk {}", ec.message());
    return ec.message();
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    spdlog::error("Error walk {}", ec.message());
    return ec.message();
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = joinPath(dir, name);
    struct stat st{};
    bool isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);  // folder links are not followed
    if (!visit(path, name, isDir)) continue;
    if (isDir) {
      if (auto err = walk(path, visit)) return err;
    }
  }
  return std::nullopt;
}

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies all of `from` (from its start) to a new file `tmpName` in `dir`, mode 0644. On failure
// the partial file is removed and the system's error text returned; `reading` tells which side
// failed.
std::optional<std::string> copyToNew(int from, int dir, const std::string& tmpName, bool& reading) {
  reading = false;
  int out = ::openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return sysText(errno);
  char buf[65536];
  off_t offset = 0;
  std::optional<std::string> error;
  for (;;) {
    ssize_t n = ::pread(from, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reading = true;
      error = sysText(errno);
      break;
    }
    if (n == 0) break;
    if (!writeAll(out, buf, static_cast<std::size_t>(n))) {
      error = sysText(errno);
      break;
    }
    offset += n;
  }
  if (::close(out) != 0 && !error) error = sysText(errno);
  if (error) ::unlinkat(dir, tmpName.c_str(), 0);
  return error;
}

std::string tempName(const std::string& purpose) { return "." + purpose + "-" + util::NewUuidV4() + ".part"; }

// Creates a folder where missing (mode 0777 before the umask); an existing link is not a folder.
bool makeFolderAt(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Walks the working folder below `dirFd` (whose path relative to the working folder is `rel`).
void findCreated(int dirFd, const std::string& rel, CreatedFiles& out) {
  std::vector<std::string> names;
  if (!listFolder(dirFd, names)) {
    int err = errno;
    spdlog::error("Error walk {}", sysText(err));
    out.error = fmt::format("listing {}: {}", rel.empty() ? "." : util::ToValidUtf8(rel), sysText(err));
    return;
  }
  for (const auto& name : names) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      // Earlier steps' results live in oldFiles; nothing in there is new.
      if (name == kOldFilesFolder) continue;
      Fd sub = openFolderAt(dirFd, name);
      if (!sub.ok()) {
        if (errno == ELOOP || errno == ENOTDIR) continue;  // swapped for something else meanwhile
        spdlog::error("Error walk {}", sysText(errno));
        out.error = fmt::format("listing {}: {}", util::ToValidUtf8(path), sysText(errno));
        return;
      }
      findCreated(sub.get(), path, out);
      if (out.error) return;
      continue;
    }
    if (FileExtension(name) == ".py") continue;
    if (S_ISREG(st.st_mode)) {
      out.files.push_back({path, name});
    } else {
      out.skipped.push_back(skippedLine(path, st.st_mode));
    }
  }
}

// The folder that holds `rel` (relative to the working folder), reached without following links.
Fd openParentOf(int root, const std::string& rel, std::string& base) {
  Fd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
    if (!dir.ok()) return dir;
    dir = openFolderAt(dir.get(), rel.substr(start, slash - start));
    start = slash + 1;
  }
  base = rel.substr(start);
  return dir;
}

// A file written under a temporary name, to be renamed into place.
struct Pending {
  int dir;
  std::string tmp;
  std::string name;
};

void removePending(const std::vector<Pending>& pending) {
  for (const auto& p : pending) ::unlinkat(p.dir, p.tmp.c_str(), 0);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GroupTaskStepFile& v) {
  j = nlohmann::ordered_json{{"OriginalFileName", v.OriginalFileName}, {"SystemFileName", v.SystemFileName}};
}

std::string FileExtension(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

std::optional<std::string> PrepareWorkingFolder(const std::string& groupFolder, const std::string& workingFolder) {
  if (exists(workingFolder)) return std::nullopt;
  // Prepared under another name and renamed into place, so that a folder that exists is complete:
  // a later run uses an existing folder unchanged.
  std::string preparing = workingFolder + tempName("preparing");
  if (::mkdir(preparing.c_str(), 0777) != 0) {
    int err = errno;
    spdlog::error("Error creating running tasks folder {}", workingFolder);
    return fmt::format("Failed to prepare the working folder, err: {}", sysText(err));
  }
  Fd dir(::open(preparing.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<std::string> failure;
  if (!dir.ok()) failure = fmt::format("Failed to prepare the working folder, err: {}", sysText(errno));
  if (!failure) {
    auto walkError = walk(groupFolder, [&](const std::string& path, const std::string& name, bool isDir) {
      if (failure) return false;
      if (isDir || !endsWith(name, ".py")) return true;
      // Only regular files are read: a named pipe would wait for a writer and a device might
      // never end, and either would hold the chain for good.
      Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      struct stat st{};
      if (in.ok() && ::fstat(in.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
        spdlog::error("Error reading file {}, err: not a regular file", path);
        return true;
      }
      if (!in.ok()) {
        spdlog::error("Error reading file {}", path);
        failure = fmt::format("Failed to prepare the working folder, err: reading {}: {}", util::ToValidUtf8(name),
                              sysText(errno));
        return false;
      }
      std::string tmp = tempName("copy");
      bool reading = false;
      if (auto err = copyToNew(in.get(), dir.get(), tmp, reading)) {
        spdlog::error("{} {}, err: {}", reading ? "Error reading file" : "Error writing file",
                      reading ? path : joinPath(workingFolder, name), *err);
        failure = fmt::format("Failed to prepare the working folder, err: {} {}: {}", reading ? "reading" : "writing",
                              util::ToValidUtf8(name), *err);
        return false;
      }
      if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        spdlog::error("Error writing file {}", joinPath(workingFolder, name));
        failure = fmt::format("Failed to prepare the working folder, err: writing {}: {}", util::ToValidUtf8(name),
                              sysText(err));
        return false;
      }
      return true;
    });
    if (walkError && !failure) {
      spdlog::error("Failed to walk through task folder {}", groupFolder);
      failure = fmt::format("Failed to prepare the working folder, err: reading the group's scripts: {}", *walkError);
    }
  }
  dir.reset();
  if (!failure && ::rename(preparing.c_str(), workingFolder.c_str()) != 0) {
    int err = errno;
    spdlog::error("Error creating running tasks folder {}", workingFolder);
    failure = fmt::format("Failed to prepare the working folder, err: {}", sysText(err));
  }
  if (failure) {
    std::error_code ec;
    fs::remove_all(preparing, ec);
  }
  return failure;
}

CreatedFiles FindCreatedFiles(const std::string& workingFolder) {
  CreatedFiles out;
  Fd root(::open(workingFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) {
    spdlog::error("Error walk {}", sysText(errno));
    out.error = fmt::format("listing the working folder: {}", sysText(errno));
  } else {
    findCreated(root.get(), "", out);
  }
  if (out.error) spdlog::error("Failed look for created files {}", workingFolder);
  return out;
}

PublishResult PublishCreatedFiles(const std::string& workingFolder, const std::string& publishFolder) {
  PublishResult result;
  CreatedFiles found = FindCreatedFiles(workingFolder);
  result.notes = std::move(found.skipped);
  auto fail = [&](std::string what) {
    result.error = "Failed to publish the step's files, err: " + std::move(what);
    result.files.clear();
    return std::move(result);
  };
  if (found.error) return fail(*found.error);
  if (found.files.empty()) return result;

  Fd root(::open(workingFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return fail(fmt::format("opening the working folder: {}", sysText(errno)));
  if (!makeFolderAt(root.get(), kOldFilesFolder)) {
    int err = errno;
    spdlog::error("Error creating old files folder {}", joinPath(workingFolder, kOldFilesFolder));
    return fail(fmt::format("creating {}: {}", kOldFilesFolder, sysText(err)));
  }
  Fd oldFiles = openFolderAt(root.get(), kOldFilesFolder);
  if (!oldFiles.ok()) return fail(fmt::format("opening {}: {}", kOldFilesFolder, sysText(errno)));
  std::error_code ec;
  fs::create_directories(publishFolder, ec);
  Fd pub(::open(publishFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pub.ok()) {
    int err = ec ? ec.value() : errno;
    spdlog::error("Error creating task public folder {}", publishFolder);
    return fail(fmt::format("creating the public folder: {}", sysText(err)));
  }

  // Every copy is made under a temporary name first; only when all are complete do they take
  // their names and the originals go. A failure leaves the step's files where the script left them.
  std::vector<Pending> pending;
  std::vector<std::string> published;  // relative paths of the originals, in list order
  std::vector<GroupTaskStepFile> files;
  for (const auto& f : found.files) {
    std::string base;
    Fd parent = openParentOf(root.get(), f.Path, base);
    Fd in;
    if (parent.ok()) in = Fd(::openat(parent.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!parent.ok() || !in.ok()) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR || err == ENOENT) {
        // Swapped for a link (or removed) since the walk: not a file of the step any more.
        result.notes.push_back(fmt::format("Skipped {}: not a regular file ({})", util::ToValidUtf8(f.Path),
                                           err == ENOENT ? "gone" : "symbolic link"));
        continue;
      }
      spdlog::error("Error reading file {}", joinPath(workingFolder, f.Path));
      removePending(pending);
      return fail(fmt::format("reading {}: {}", util::ToValidUtf8(f.Path), sysText(err)));
    }
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      result.notes.push_back(skippedLine(f.Path, st.st_mode));
      continue;
    }
    // Scripts may name files with any bytes; the list is JSON text and the published name a URL
    // path, so both take UTF-8, and the published file bears exactly the listed name.
    GroupTaskStepFile entry{util::ToValidUtf8(f.FileName),
                            util::NewUuidV4() + util::ToValidUtf8(FileExtension(f.FileName))};
    for (auto [dir, name] : {std::pair{oldFiles.get(), f.FileName}, std::pair{pub.get(), entry.SystemFileName}}) {
      Pending p{dir, tempName("publishing"), name};
      bool reading = false;
      if (auto err = copyToNew(in.get(), dir, p.tmp, reading)) {
        spdlog::error("{} {}, err: {}", reading ? "Error reading file" : "Error writing file",
                      reading ? joinPath(workingFolder, f.Path)
                              : (dir == pub.get() ? joinPath(publishFolder, name) : joinPath(workingFolder, "oldFiles/" + name)),
                      *err);
        removePending(pending);
        return fail(fmt::format("{} {}: {}", reading ? "reading" : "copying", util::ToValidUtf8(f.Path), *err));
      }
      pending.push_back(std::move(p));
    }
    published.push_back(f.Path);
    files.push_back(std::move(entry));
  }

  std::string text;
  if (!files.empty()) {
    try {
      text = util::SafeDump(nlohmann::ordered_json(files));
    } catch (const std::exception& e) {
      spdlog::error("Failed to marshal task files {}", e.what());
      removePending(pending);
      return fail(fmt::format("listing the files: {}", e.what()));
    }
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    if (::renameat(p.dir, p.tmp.c_str(), p.dir, p.name.c_str()) != 0) {
      int err = errno;
      // Undo what is in place already in the public folder; the rest are still temporary.
      for (std::size_t j = 0; j < i; ++j) {
        if (pending[j].dir == pub.get()) ::unlinkat(pub.get(), pending[j].name.c_str(), 0);
      }
      removePending({pending.begin() + static_cast<std::ptrdiff_t>(i), pending.end()});
      return fail(fmt::format("renaming {}: {}", util::ToValidUtf8(p.name), sysText(err)));
    }
  }
  for (const auto& rel : published) {
    std::string base;
    Fd parent = openParentOf(root.get(), rel, base);
    if (!parent.ok() || ::unlinkat(parent.get(), base.c_str(), 0) != 0) {
      spdlog::error("Failed to delete created file by task {}", joinPath(workingFolder, rel));
    }
  }
  result.files = std::move(text);
  return result;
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
