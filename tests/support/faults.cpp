#include "support/faults.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/uuid.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

const std::string kMariaDbScript = std::string(DASHBOARD_FIXTURES_DIR) + "/../../../scripts/mariadb-local";
constexpr const char* kFiller = "filler";

// Runs the script with `args`; its output, or nullopt when it failed.
std::optional<std::string> runScript(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("'" + kMariaDbScript + "' " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

std::string valueOf(const std::string& env, const std::string& key) {
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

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
    fsys->path_.clear();
    return nullptr;
  }
  return fsys;
}

SmallFilesystem::~SmallFilesystem() {
  if (path_.empty()) return;
  ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove(path_, ec);
}

bool SmallFilesystem::Fill() {
  FILE* f = std::fopen((path_ + kFiller).c_str(), "ab");
  if (f == nullptr) return false;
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

std::unique_ptr<PrivateMariaDb> PrivateMariaDb::Start(std::string& why) {
  std::unique_ptr<PrivateMariaDb> db(new PrivateMariaDb);
  db->dir_ = (fs::temp_directory_path() / ("dashboard-mdb-" + util::NewUuidV4().substr(0, 8))).string();
  auto env = runScript("start '" + db->dir_ + "' 0");
  if (!env) {
    why = "private MariaDB did not start (scripts/mariadb-local)";
    return nullptr;
  }
  db->settings_ = {valueOf(*env, "MARIADB_HOSTNAME"), valueOf(*env, "MARIADB_PORT"), valueOf(*env, "MARIADB_USERNAME"),
                   valueOf(*env, "MARIADB_PASSWORD"), valueOf(*env, "MARIADB_DATABASE_NAME")};
  return db;
}

PrivateMariaDb::~PrivateMariaDb() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool PrivateMariaDb::Stop() { return runScript("stop '" + dir_ + "'").has_value(); }

bool PrivateMariaDb::Restart() { return runScript("start '" + dir_ + "' " + settings_.port).has_value(); }

}  // namespace test_support
