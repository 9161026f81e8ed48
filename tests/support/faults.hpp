#pragma once
// Real faults for tests: a small tmpfs of the test's own that can be filled to the last byte (a
// private MariaDB server to stop and start is in private_mariadb.hpp).
#include <memory>
#include <string>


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

}  // namespace test_support
