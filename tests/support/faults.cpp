/*
 * Mounts a tmpfs of a given size on a new folder under the temp directory, so that a test can
 * exhaust its space and release it again. Mount hands out an object only once the mount succeeded,
 * and its path is what Fill, Free and the destructor work on.
 */
#include "support/faults.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "util/uuid.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFiller = "filler";

}  // namespace

std::unique_ptr<SmallFilesystem> SmallFilesystem::Mount(std::size_t bytes, std::string& why) {
  if (::geteuid() != 0) {
    why = "mounting a tmpfs needs root";
    return nullptr;
  }
  std::unique_ptr<SmallFilesystem> fsys(new SmallFilesystem);
  fsys->path_ = (fs::temp_directory_path() / ("dashboard-tmpfs-" + util::NewUuidV4().substr(0, 8))).string() + "/";
  fs::create_directories(fsys->path_);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", fsys->path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("mount -t tmpfs failed: ") + std::strerror(errno);
    fs::remove(fsys->path_);
    // An empty path tells the destructor, which runs on this return, that nothing is mounted here.
    fsys->path_.clear();
    return nullptr;
  }
  return fsys;
}

SmallFilesystem::~SmallFilesystem() {
  if (path_.empty()) return;
  ::umount2(path_.c_str(), MNT_DETACH);
  // The lazy detach takes the mount off the path even while files in it are open, leaving the
  // plain folder to remove.
  std::error_code ec;
  fs::remove(path_, ec);
}

bool SmallFilesystem::Fill() {
  FILE* f = std::fopen((path_ + kFiller).c_str(), "ab");
  if (f == nullptr) return false;
  // Unbuffered, so each fwrite reaches the kernel and errno belongs to that write, not to a later
  // flush.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::vector<char> block(4096, 'f');
  bool full = false;
  for (int i = 0; i < 1 << 20 && !full; ++i) {
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) full = errno == ENOSPC;
  }
  // Whatever is left is less than a block; a byte at a time takes it too.
  while (full && std::fwrite("f", 1, 1, f) == 1) {
  }
  std::fclose(f);
  return full;
}

void SmallFilesystem::Free() {
  std::error_code ec;
  fs::remove(path_ + kFiller, ec);
}

}  // namespace test_support
