#pragma once
// Files of the public folder served under a path prefix. Never lists a directory and never
// leaves the folder; small hot files are kept in memory and shared between answers, larger
// ones are answered with the open file, which the server streams in bounded chunks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.hpp"

namespace http {

class StaticFiles {
 public:
  static constexpr std::uintmax_t kCacheFileLimit = 64 * 1024;
  static constexpr std::size_t kCacheEntries = 512;
  // How long an answer from memory is trusted without looking at the file again. Within it a
  // changed or deleted file may still be served as it was.
  static constexpr std::chrono::milliseconds kRecheckInterval{1000};

  // `prefix` is the URL prefix ("/"), `folder` the folder it maps to.
  StaticFiles(std::string prefix, std::string folder);

  // The regular file a request path names, or nullopt when the path is outside the prefix,
  // malformed, tries to leave the folder, or names nothing servable. A folder gives its
  // "index.html".
  std::optional<std::filesystem::path> Resolve(std::string_view path) const;

  // The answer for GET/HEAD of an existing file; nullopt lets the request fall through.
  std::optional<Response> Serve(const Request& request);

  // The answer for GET/HEAD of a path that Serve answered from the cache less than
  // kRecheckInterval ago; makes no file-system call, so it may run on an IO thread. nullopt
  // means "ask Serve".
  std::optional<Response> ServeFresh(const Request& request) const;

 private:
  struct CacheEntry {
    std::shared_ptr<const std::string> body;
    std::filesystem::file_time_type mtime;
    std::uintmax_t size = 0;
    std::list<std::string>::iterator lru;
  };

  // A request path as last resolved by Serve; the key is the path as received.
  struct FreshEntry {
    std::shared_ptr<const std::string> body;
    std::string_view contentType;
    std::chrono::steady_clock::time_point checkedAt;
  };

  // A small file's content (from the cache when unchanged), or a large file opened for
  // streaming; neither when the file cannot be read.
  struct Loaded {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const FileBody> file;
    bool cacheable = false;  // body is the cached content of the file as it stands
  };
  Loaded Load(const std::filesystem::path& file);
  void Remember(const std::string& path, std::shared_ptr<const std::string> body, std::string_view contentType);
  void Forget(const std::string& path);

  std::string prefix_;
  std::filesystem::path root_;  // canonical folder; empty when the folder does not exist yet
  std::string folder_;

  std::mutex mu_;
  std::unordered_map<std::string, CacheEntry> cache_;  // guarded by mu_
  std::list<std::string> lru_;                          // guarded by mu_, most recent first

  mutable std::shared_mutex freshMu_;
  std::unordered_map<std::string, FreshEntry> fresh_;  // guarded by freshMu_
};

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view extension);

}  // namespace http
