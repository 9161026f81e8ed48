/*
 * Answers GET and HEAD requests with files from one folder. Serve turns the request path into a
 * real file path, loads the content and notes the result under the request path; ServeFresh then
 * repeats that answer from memory until kRecheckInterval has passed. Contents live in cache_ with
 * lru_, keyed by real file path and guarded by mu_, while fresh_ is keyed by request path and
 * guarded by freshMu_. The two locks are not held together. Bodies are shared pointers, so an
 * answer still being sent keeps its body after the entry is dropped.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "http/query.hpp"
#include "util/strings.hpp"

namespace http {
namespace fs = std::filesystem;

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Compares whole path components, not characters: with root /srv/www, /srv/www/a.css is inside and
// /srv/www2/a.css is not. A path that ends before the root does is outside; the root itself counts
// as inside.
bool IsInside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

// Expects the extension with its dot, in any case. The result refers to a string literal and not
// to the argument, so callers may pass a temporary.
std::string_view ContentTypeFor(std::string_view extension) {
  std::string ext = util::ToLower(extension);
  static const std::unordered_map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".wasm", "application/wasm"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

StaticFiles::StaticFiles(std::string prefix, std::string folder)
    : prefix_(std::move(prefix)), folder_(std::move(folder)) {
  if (prefix_.empty() || prefix_.front() != '/') prefix_.insert(prefix_.begin(), '/');
  std::error_code ec;
  // A folder that cannot be resolved yet leaves root_ empty, which makes Resolve look it up again
  // on each request.
  root_ = fs::canonical(folder_, ec);
  if (ec) root_.clear();
}

// Gives the canonical path of a regular file inside the folder, or nullopt for everything else.
// The prefix matches in any case, but the rest of the path keeps its case for the file system.
std::optional<fs::path> StaticFiles::Resolve(std::string_view path) const {
  if (!StartsWithNoCase(path, prefix_)) return std::nullopt;
  std::string_view rest = path.substr(prefix_.size());
  // The prefix must end at a segment boundary: with "/static", the path "/static/a.css" goes on
  // and "/staticfoo" does not.
  if (prefix_.back() != '/' && !rest.empty() && rest.front() != '/') return std::nullopt;

  // "+" stays "+" in paths; a broken escape finds no file.
  auto decoded = PercentDecodePath(rest);
  if (!decoded) return std::nullopt;
  // Separators and dots that arrive encoded are judged after decoding, so "%2e%2e%2f"
  // is the same dot-dot as "../".
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  if (decoded->find('\\') != std::string::npos) return std::nullopt;

  fs::path relative;
  std::string_view d = *decoded;
  // Skipping empty segments also keeps the path relative: appending one that starts with "/" would
  // replace the root instead of extending it.
  while (!d.empty()) {
    auto slash = d.find('/');
    std::string_view segment = d.substr(0, slash);
    d = slash == std::string_view::npos ? std::string_view() : d.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    relative /= fs::path(std::string(segment));
  }

  fs::path root = root_;
  std::error_code ec;
  if (root.empty()) {
    // The folder may have been created after start-up.
    root = fs::canonical(folder_, ec);
    if (ec) return std::nullopt;
  }
  fs::path candidate = root / relative;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  // Symlinks are followed and the target must still be inside the folder.
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !IsInside(root, real)) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

// On failure both body and file stay null. Otherwise body holds a small file's content, or file an
// open large one; cacheable is set only when the body is also in cache_.
StaticFiles::Loaded StaticFiles::Load(const fs::path& file) {
  Loaded out;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return out;
  auto mtime = fs::last_write_time(file, ec);
  if (ec) return out;
  std::string key = file.string();

  if (size <= kCacheFileLimit) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      // Size and modification time together decide whether the cached content is still current; a
      // mismatch drops the entry and reads the file again.
      if (it->second.size == size && it->second.mtime == mtime) {
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        out.body = it->second.body;
        out.cacheable = true;
        return out;
      }
      // The list node goes first, because its iterator is stored in the map entry.
      lru_.erase(it->second.lru);
      cache_.erase(it);
    }
  }

  // The lock is free during the disk read, so a slow file does not hold up lookups of others.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // The size is taken again from the descriptor, since the file at this path may have changed
  // after the first look.
  auto openedSize = static_cast<std::uintmax_t>(st.st_size);
  auto opened = std::make_shared<const FileBody>(fd, openedSize);
  // Large files are streamed from the open descriptor in chunks, never read whole.
  if (openedSize > kCacheFileLimit) {
    out.file = std::move(opened);
    return out;
  }

  std::string content(openedSize, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(opened->Fd(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    // The file became shorter while being read; the content is cut to what arrived.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  auto body = std::make_shared<const std::string>(std::move(content));

  // Content is kept only if its length matches the size seen before opening, as the entry records
  // that size and time.
  if (body->size() == size && size <= kCacheFileLimit) {
    std::lock_guard lock(mu_);
    // Another thread may have stored the same file meanwhile; its entry then stays.
    if (!cache_.contains(key)) {
      if (cache_.size() >= kCacheEntries) {
        // The map entry goes first, because its key is read from the list's last node.
        cache_.erase(lru_.back());
        lru_.pop_back();
      }
      lru_.push_front(key);
      cache_.emplace(key, CacheEntry{body, mtime, size, lru_.begin()});
    }
    out.cacheable = true;
  }
  out.body = std::move(body);
  return out;
}

namespace {

Response FileAnswer(std::shared_ptr<const std::string> body, std::string_view contentType) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  r.sharedBody = std::move(body);
  return r;
}

Response StreamedFileAnswer(std::shared_ptr<const FileBody> file, std::string_view contentType) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  r.file = std::move(file);
  return r;
}

}  // namespace

std::optional<Response> StaticFiles::Serve(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  auto file = Resolve(request.path);
  if (!file) {
    Forget(request.path);
    return std::nullopt;
  }
  Loaded loaded = Load(*file);
  // The type follows the resolved file, not the request path, so a directory answered with
  // index.html is text/html.
  std::string_view contentType = ContentTypeFor(file->extension().string());
  if (loaded.file) {
    // fresh_ holds only in-memory bodies, so an earlier entry for this path must not go on
    // answering.
    Forget(request.path);
    return StreamedFileAnswer(std::move(loaded.file), contentType);
  }
  if (!loaded.body) {
    Forget(request.path);
    return std::nullopt;
  }
  if (loaded.cacheable) Remember(request.path, loaded.body, contentType);
  return FileAnswer(std::move(loaded.body), contentType);
}

// Touches no file, so a change on disk can stay unseen for up to kRecheckInterval. A hit does not
// renew checkedAt; even a busy path returns to Serve once the interval is over.
std::optional<Response> StaticFiles::ServeFresh(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  std::shared_lock lock(freshMu_);
  auto it = fresh_.find(request.path);
  if (it == fresh_.end() || std::chrono::steady_clock::now() - it->second.checkedAt >= kRecheckInterval) {
    return std::nullopt;
  }
  return FileAnswer(it->second.body, it->second.contentType);
}

void StaticFiles::Remember(const std::string& path, std::shared_ptr<const std::string> body,
                           std::string_view contentType) {
  std::unique_lock lock(freshMu_);
  auto it = fresh_.find(path);
  if (it == fresh_.end()) {
    // Many spellings of one path can be asked for; past the bound, start over rather than grow.
    if (fresh_.size() >= kCacheEntries) fresh_.clear();
    it = fresh_.emplace(path, FreshEntry{}).first;
  }
  it->second = FreshEntry{std::move(body), contentType, std::chrono::steady_clock::now()};
}

// Looks under the shared lock first, so that requests for unknown paths do not block readers. That
// lock is released before the exclusive one is taken; if another thread erases the entry in
// between, the erase does nothing.
void StaticFiles::Forget(const std::string& path) {
  {
    std::shared_lock lock(freshMu_);
    if (!fresh_.contains(path)) return;
  }
  std::unique_lock lock(freshMu_);
  fresh_.erase(path);
}

}  // namespace http
