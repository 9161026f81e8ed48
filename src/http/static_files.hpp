#pragma once
// Files of the public folder served under a path prefix. Never lists a directory and never
// leaves the folder; small hot files are kept in memory and shared between answers, larger
// ones are answered with the open file, which the server streams in bounded chunks.
//
// The folder holds two kinds of file on one origin: the console's own (listed in the
// folder's .console-files by web/install.sh) and content from scripts and users (published
// step files, avatars, equipment images, sounds, anything else). The console's files carry a
// strict content security policy; everything else is sandboxed, so that it never runs as the
// console, and is sent as a download where a browser could only misuse it.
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
#include <unordered_set>
#include <vector>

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

  // The list of the console's own files, relative to the folder.
  static constexpr std::string_view kConsoleList = ".console-files";

  // The answer for GET/HEAD of a path that Serve answered from the cache less than
  // kRecheckInterval ago; makes no file-system call, so it may run on an IO thread. nullopt
  // means "ask Serve".
  std::optional<Response> ServeFresh(const Request& request) const;

 private:
  // How an answer is labelled: its content type and the fixed headers that go with it. Every
  // pointer refers to a constant that lives as long as the process.
  struct Treatment {
    std::string_view contentType;
    const std::vector<Header>* headers = nullptr;
    bool console = false;  // also gets the console's policy, built for the request's host
  };
  Treatment TreatmentFor(const std::filesystem::path& file, const std::filesystem::path& root);
  // A 200 answer with the treatment's headers, without a body yet.
  static Response Answer(const Request& request, const Treatment& treatment);

  // The console's file list, re-read when the file changed (looked at once per kRecheckInterval).
  struct ConsoleList {
    std::shared_ptr<const std::unordered_set<std::string>> files;
    std::chrono::steady_clock::time_point checkedAt{};
    bool present = false;
    std::int64_t mtimeNs = 0;
    std::uintmax_t size = 0;
    std::uintmax_t inode = 0;
  };
  std::shared_ptr<const std::unordered_set<std::string>> ConsoleFiles();

  struct CacheEntry {
    std::shared_ptr<const std::string> body;
    std::filesystem::file_time_type mtime;
    std::uintmax_t size = 0;
    std::list<std::string>::iterator lru;
  };

  // A request path as last resolved by Serve; the key is the path as received.
  struct FreshEntry {
    std::shared_ptr<const std::string> body;
    Treatment treatment;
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
  void Remember(const std::string& path, std::shared_ptr<const std::string> body, Treatment treatment);
  std::filesystem::path Root() const;
  void Forget(const std::string& path);

  std::string prefix_;
  std::filesystem::path root_;  // canonical folder; empty when the folder does not exist yet
  std::string folder_;

  std::mutex mu_;
  std::unordered_map<std::string, CacheEntry> cache_;  // guarded by mu_
  std::list<std::string> lru_;                          // guarded by mu_, most recent first

  std::mutex consoleMu_;
  ConsoleList console_;  // guarded by consoleMu_

  mutable std::shared_mutex freshMu_;
  std::unordered_map<std::string, FreshEntry> fresh_;  // guarded by freshMu_
};

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view extension);

// The console's Content-Security-Policy for a request with this Host header: same-origin
// scripts, styles and images, and connections to the same origin over HTTP and WebSocket.
std::string ConsolePolicy(std::string_view host);

}  // namespace http
