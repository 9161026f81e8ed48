#pragma once
// Real faults for tests: a small tmpfs of the test's own that can be filled to the last byte, and
// a private MariaDB server (scripts/mariadb-local) that a test may stop and start again.
#include <memory>
#include <string>

#include "store/connection.hpp"

namespace test_support {

// A tmpfs of `bytes` mounted on a new folder; unmounted and removed when the object ends. Needs
// root: Mount() gives nullptr (and `why` the reason) otherwise.
class SmallFilesystem {
 public:
  static std::unique_ptr<SmallFilesystem> Mount(std::size_t bytes, std::string& why);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  // The mount point, ending in "/".
  const std::string& Path() const { return path_; }
  // Fills the file system with one file until a write fails with ENOSPC; true when it did.
  bool Fill();
  // Removes the filling file again.
  void Free();

 private:
  SmallFilesystem() = default;
  std::string path_;
};

// A MariaDB server of the test's own, in a temporary folder; stopped and removed when the object
// ends. nullptr (with `why`) when it cannot be started.
class PrivateMariaDb {
 public:
  static std::unique_ptr<PrivateMariaDb> Start(std::string& why);
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  store::ConnectionSettings Settings() const { return settings_; }
  bool Stop();
  // Starts it again on the same port.
  bool Restart();

 private:
  PrivateMariaDb() = default;
  std::string dir_;
  store::ConnectionSettings settings_;
};

}  // namespace test_support
