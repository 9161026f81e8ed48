#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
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

bool IsInside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Folders whose files come from scripts and users. Their files are never the console's, even
// when the console's list names them.
constexpr std::string_view kUserFolders[] = {"grouptasks", "avatars", "equipmentdocumentation", "sounds"};

const std::vector<Header> kSandboxed = {
    {"X-Content-Type-Options", "nosniff"},
    // Renders as an opaque origin: no script runs, no storage or cookie of the console is reachable.
    {"Content-Security-Policy", "sandbox"},
};
const std::vector<Header> kSandboxedDownload = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "sandbox"},
    {"Content-Disposition", "attachment"},
};
const std::vector<Header> kConsole = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
};

constexpr std::string_view kPolicyHead =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "media-src 'self'; connect-src 'self'";
constexpr std::string_view kPolicyTail =
    "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// A Host header that can stand in a source expression as it is: a name or address and a port.
bool PlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace

std::string ConsolePolicy(std::string_view host) {
  std::string out;
  out.reserve(kPolicyHead.size() + kPolicyTail.size() + 2 * host.size() + 16);
  out += kPolicyHead;
  // Browsers that predate 'self' covering WebSocket need the ws: and wss: forms spelt out. A
  // Host that is not a plain name and port is left out rather than copied into the policy.
  if (PlainHost(host)) {
    out += " ws://";
    out += host;
    out += " wss://";
    out += host;
  }
  out += kPolicyTail;
  return out;
}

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
  root_ = fs::canonical(folder_, ec);
  if (ec) root_.clear();
}

fs::path StaticFiles::Root() const {
  if (!root_.empty()) return root_;
  std::error_code ec;
  fs::path root = fs::canonical(folder_, ec);
  return ec ? fs::path() : root;
}

std::shared_ptr<const std::unordered_set<std::string>> StaticFiles::ConsoleFiles() {
  std::lock_guard lock(consoleMu_);
  auto now = std::chrono::steady_clock::now();
  if (console_.files && now - console_.checkedAt < kRecheckInterval) return console_.files;
  console_.checkedAt = now;

  std::string listPath = (fs::path(folder_) / kConsoleList).string();
  struct stat st {};
  if (::stat(listPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // No list: nothing here is the console's.
    if (!console_.files || console_.present) console_ = ConsoleList{std::make_shared<const std::unordered_set<std::string>>(), now};
    return console_.files;
  }
  std::int64_t mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  auto inode = static_cast<std::uintmax_t>(st.st_ino);
  if (console_.files && console_.present && console_.mtimeNs == mtimeNs && console_.size == size &&
      console_.inode == inode) {
    return console_.files;
  }
  auto files = std::make_shared<std::unordered_set<std::string>>();
  std::ifstream in(listPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view name = line;
    while (name.starts_with("./")) name.remove_prefix(2);
    if (!name.empty()) files->emplace(name);
  }
  // A list that cannot be read counts as no list.
  if (in.bad()) files->clear();
  console_ = ConsoleList{std::move(files), now, true, mtimeNs, size, inode};
  return console_.files;
}

StaticFiles::Treatment StaticFiles::TreatmentFor(const fs::path& file, const fs::path& root) {
  std::string_view type = ContentTypeFor(file.extension().string());
  fs::path relative = file.lexically_relative(root);
  std::string name = relative.generic_string();
  std::string_view first = std::string_view(name).substr(0, name.find('/'));
  bool userFolder = name.find('/') != std::string::npos &&
                    std::find(std::begin(kUserFolders), std::end(kUserFolders), first) != std::end(kUserFolders);
  if (!userFolder && !name.empty() && !name.starts_with("..")) {
    auto files = ConsoleFiles();
    if (files->contains(name)) return Treatment{type, &kConsole, true};
  }
  // Content from scripts and users. Scripts and style sheets go out as plain text, so that with
  // nosniff no page of this origin can load them as its script or style; what a sandboxed page
  // cannot show (PDF needs the browser's viewer, archives, unknown types) is a download.
  if (type.starts_with("text/javascript") || type.starts_with("text/css")) return Treatment{kPlainText, &kSandboxed};
  if (type == "application/pdf" || type == "application/zip" || type == "application/wasm" ||
      type == "application/octet-stream") {
    return Treatment{type, &kSandboxedDownload};
  }
  return Treatment{type, &kSandboxed};
}

std::optional<fs::path> StaticFiles::Resolve(std::string_view path) const {
  if (!StartsWithNoCase(path, prefix_)) return std::nullopt;
  std::string_view rest = path.substr(prefix_.size());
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
      if (it->second.size == size && it->second.mtime == mtime) {
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        out.body = it->second.body;
        out.cacheable = true;
        return out;
      }
      lru_.erase(it->second.lru);
      cache_.erase(it);
    }
  }

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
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
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  auto body = std::make_shared<const std::string>(std::move(content));

  if (body->size() == size && size <= kCacheFileLimit) {
    std::lock_guard lock(mu_);
    if (!cache_.contains(key)) {
      if (cache_.size() >= kCacheEntries) {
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

Response StaticFiles::Answer(const Request& request, const Treatment& treatment) {
  Response r;
  r.status = 200;
  // Room for the cross-origin headers added after us.
  r.headers.reserve(treatment.headers->size() + 4);
  r.headers.emplace_back("Content-Type", std::string(treatment.contentType));
  r.headers.insert(r.headers.end(), treatment.headers->begin(), treatment.headers->end());
  if (treatment.console) r.headers.emplace_back("Content-Security-Policy", ConsolePolicy(request.HeaderValue("Host")));
  return r;
}

std::optional<Response> StaticFiles::Serve(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  auto file = Resolve(request.path);
  if (!file) {
    Forget(request.path);
    return std::nullopt;
  }
  Loaded loaded = Load(*file);
  if (!loaded.file && !loaded.body) {
    Forget(request.path);
    return std::nullopt;
  }
  Treatment treatment = TreatmentFor(*file, Root());
  Response r = Answer(request, treatment);
  if (loaded.file) {
    Forget(request.path);
    r.file = std::move(loaded.file);
    return r;
  }
  if (loaded.cacheable) Remember(request.path, loaded.body, treatment);
  r.sharedBody = std::move(loaded.body);
  return r;
}

std::optional<Response> StaticFiles::ServeFresh(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  std::shared_lock lock(freshMu_);
  auto it = fresh_.find(request.path);
  if (it == fresh_.end() || std::chrono::steady_clock::now() - it->second.checkedAt >= kRecheckInterval) {
    return std::nullopt;
  }
  Response r = Answer(request, it->second.treatment);
  r.sharedBody = it->second.body;
  return r;
}

void StaticFiles::Remember(const std::string& path, std::shared_ptr<const std::string> body,
                           Treatment treatment) {
  std::unique_lock lock(freshMu_);
  auto it = fresh_.find(path);
  if (it == fresh_.end()) {
    // Many spellings of one path can be asked for; past the bound, start over rather than grow.
    if (fresh_.size() >= kCacheEntries) fresh_.clear();
    it = fresh_.emplace(path, FreshEntry{}).first;
  }
  it->second = FreshEntry{std::move(body), treatment, std::chrono::steady_clock::now()};
}

void StaticFiles::Forget(const std::string& path) {
  {
    std::shared_lock lock(freshMu_);
    if (!fresh_.contains(path)) return;
  }
  std::unique_lock lock(freshMu_);
  fresh_.erase(path);
}

}  // namespace http
