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
//
// Every answer carries validators (ETag, Last-Modified) and a Cache-Control, and a conditional
// GET or HEAD that still matches gets 304. Text goes out gzip-compressed to clients that take
// it: the console's build ships .gz copies, which are sent as they are; any other text file in
// the hot-file cache is compressed once and the result kept beside it.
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
    std::string_view cacheControl;
    bool text = false;  // may be sent gzip-compressed, so answers vary by Accept-Encoding
    // The build's content hash from a console asset's name ("assets/console-<hash>.js"),
    // which then is the entity tag; empty for every other file.
    std::string hash;
  };
  Treatment TreatmentFor(const std::filesystem::path& file, const std::filesystem::path& root);
  // One form of a file as it is sent: its bytes (in memory, or null when streamed) and the
  // validators that go with exactly those bytes.
  struct Variant {
    std::shared_ptr<const std::string> body;
    std::string etag;          // quoted
    std::string lastModified;  // IMF-fixdate
    std::int64_t mtimeSeconds = 0;
    bool gzip = false;
  };
  // The answer for one variant: 304 when the request's validators still match it, else 200
  // with the treatment's headers and the variant's body (set by the caller when streamed).
  static Response Answer(const Request& request, const Treatment& treatment, const Variant& variant);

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
    std::int64_t mtimeNs = 0;
    std::uintmax_t size = 0;
    std::list<std::string>::iterator lru;
    // The gzip form of body, made on the first request that takes it; null while not made,
    // and also once made when it would not have been smaller (gzipTried).
    std::shared_ptr<const std::string> gzip;
    bool gzipTried = false;
  };

  // A request path as last resolved by Serve; the key is the path as received. A variant
  // without a body (streamed, or not known yet) sends the request to Serve.
  struct FreshEntry {
    Variant identity;
    Variant gzip;
    bool gzipKnown = false;  // gzip holds the compressed form, or there is none to send
    Treatment treatment;
    std::chrono::steady_clock::time_point checkedAt;
    std::chrono::steady_clock::time_point gzipCheckedAt;  // the gzip form's own recheck
  };

  // A small file's content (from the cache when unchanged), or a large file opened for
  // streaming; neither when the file cannot be read. Size and modification time are those of
  // what was read.
  struct Loaded {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const FileBody> file;
    bool cacheable = false;  // body is the cached content of the file as it stands
    std::uintmax_t size = 0;
    std::int64_t mtimeNs = 0;
  };
  Loaded Load(const std::filesystem::path& file);
  // The cached gzip form of a file that Load just returned as cacheable, made now when it is
  // not made yet; null when compressing would not make it smaller.
  std::shared_ptr<const std::string> GzipOf(const std::filesystem::path& file, const Loaded& loaded);
  // The console build's .gz copy of a console file, when it is listed too and not older.
  std::optional<std::filesystem::path> GzipCopy(const std::filesystem::path& file, const std::filesystem::path& root,
                                                const Loaded& loaded);
  void Remember(const std::string& path, FreshEntry entry);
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

// The gzip form of `data` (best compression, no name or time in the header, so the same input
// always gives the same bytes); nullopt when zlib fails.
std::optional<std::string> GzipCompress(std::string_view data);

}  // namespace http
