// Static path resolution against a small real folder with a file and a symlink outside it:
// whatever the path, the answer is a regular file inside the folder or nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "http/static_files.hpp"

namespace fs = std::filesystem;

namespace {

// base is the temporary folder that Cleanup deletes; root is the served folder inside it.
// secret.txt lies in base but outside root, so returning it means a path escaped.
struct Tree {
  fs::path base;
  fs::path root;
  std::unique_ptr<http::StaticFiles> slash;   // mounted at "/"
  std::unique_ptr<http::StaticFiles> prefix;  // mounted at "/public"
};

void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

Tree* MakeTree() {
  std::string tmpl = (fs::temp_directory_path() / "static-fuzz-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds the
  // real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  auto* t = new Tree;
  t->base = tmpl;
  t->root = t->base / "public";
  fs::create_directories(t->root / "sub" / "deeper");
  fs::create_directories(t->root / "empty");
  Write(t->base / "secret.txt", "secret");
  Write(t->root / "index.html", "index");
  Write(t->root / "sub" / "a.txt", "a");
  Write(t->root / "sub" / "deeper" / "index.html", "deeper");
  // out-link and out-dir lead out of root, while in-link stays within it, so both outcomes of
  // following a symlink are reachable.
  fs::create_symlink(t->base / "secret.txt", t->root / "out-link");
  fs::create_directory_symlink(t->base, t->root / "out-dir");
  fs::create_symlink("a.txt", t->root / "sub" / "in-link");
  // CheckInside compares path components, so root must be free of symlinks, as when the temp
  // directory is itself one. This has to precede the two mounts, which take their folder from
  // root.
  t->root = fs::canonical(t->root);
  t->slash = std::make_unique<http::StaticFiles>("/", t->root.string() + "/");
  t->prefix = std::make_unique<http::StaticFiles>("/public", t->root.string());
  return t;
}

Tree* tree = nullptr;

void Cleanup() {
  // The error_code overload keeps a failed removal from throwing during exit. remove_all deletes
  // symlinks without following them, so out-dir pointing back at base causes no loop.
  std::error_code ec;
  if (tree != nullptr) fs::remove_all(tree->base, ec);
}

void CheckInside(const std::optional<fs::path>& file) {
  if (!file) return;
  auto r = tree->root.begin();
  auto q = file->begin();
  // Comparing whole components is stricter than a string prefix: a sibling such as "public2"
  // starts with "public" as text but differs as a component.
  for (; r != tree->root.end(); ++r, ++q) {
    FUZZ_CHECK(q != file->end() && *r == *q);
  }
  std::error_code ec;
  FUZZ_CHECK(fs::is_regular_file(*file, ec));
  FUZZ_CHECK(file->filename() != "secret.txt");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tree = MakeTree();
  std::atexit(Cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path = fuzz::AsText(data, size);
  CheckInside(tree->slash->Resolve(path));
  CheckInside(tree->prefix->Resolve(path));
  return 0;
}
