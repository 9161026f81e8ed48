#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "http/negotiation.hpp"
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

// The console's content-hashed assets never change under their name; everything else may be
// replaced in place (index.html by a new install, avatars and published files by the server),
// so browsers keep it but ask again each time, which the validators make a cheap 304.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

bool IsText(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
}

// The hash in "assets/<name>-<hash>.<ext>", as the console's build names its files.
std::string AssetHash(std::string_view name) {
  if (!name.starts_with("assets/")) return {};
  name.remove_prefix(7);
  if (name.find('/') != std::string_view::npos) return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view stem = name.substr(0, dot);
  auto dash = stem.rfind('-');
  if (dash == std::string_view::npos) return {};
  std::string_view hash = stem.substr(dash + 1);
  if (hash.size() < 8 || hash.size() > 64) return {};
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(hash);
}

// The value of a header that may arrive more than once, as one list.
std::string_view ListHeader(const Request& request, std::string_view name, std::string& storage) {
  std::string_view first;
  std::size_t count = 0;
  for (const auto& [k, v] : request.headers) {
    if (!util::EqualsIgnoreCase(k, name)) continue;
    if (count++ == 0) {
      first = v;
      continue;
    }
    if (count == 2) storage.assign(first);
    storage += ", ";
    storage += v;
  }
  return count > 1 ? std::string_view(storage) : first;
}

bool WantsGzip(const Request& request) {
  std::string storage;
  return AcceptsGzip(ListHeader(request, "Accept-Encoding", storage));
}

// Whether the request's validators say the client holds this variant already. If-None-Match,
// when present, decides alone; If-Modified-Since counts only without it.
bool NotModified(const Request& request, std::string_view etag, std::int64_t mtimeSeconds) {
  std::string storage;
  std::string_view inm = ListHeader(request, "If-None-Match", storage);
  if (!inm.empty()) return NoneMatchHits(inm, etag);
  std::string_view ims = request.HeaderValue("If-Modified-Since");
  if (ims.empty()) return false;
  auto since = ParseHttpDate(ims);
  return since && mtimeSeconds <= *since;
}

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t FloorSeconds(std::int64_t ns) { return ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000; }

// A strong tag from size and modification time: cheap, and new whenever the file is written.
std::string StatTag(std::uintmax_t size, std::int64_t mtimeNs, bool gzip) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%jx-%" PRIx64 "%s\"", size, static_cast<std::uint64_t>(mtimeNs),
                gzip ? "-gz" : "");
  return buf;
}

}  // namespace

std::optional<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer around the deflate stream; zlib writes time 0 and no name.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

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
  bool text = IsText(type);
  if (!userFolder && !name.empty() && !name.starts_with("..")) {
    auto files = ConsoleFiles();
    if (files->contains(name)) {
      std::string hash = AssetHash(name);
      std::string_view cache = hash.empty() ? kRevalidate : kImmutable;
      return Treatment{type, &kConsole, true, cache, text, std::move(hash)};
    }
  }
  // Content from scripts and users. Scripts and style sheets go out as plain text, so that with
  // nosniff no page of this origin can load them as its script or style; what a sandboxed page
  // cannot show (PDF needs the browser's viewer, archives, unknown types) is a download.
  if (type.starts_with("text/javascript") || type.starts_with("text/css")) {
    return Treatment{kPlainText, &kSandboxed, false, kRevalidate, true};
  }
  if (type == "application/pdf" || type == "application/zip" || type == "application/wasm" ||
      type == "application/octet-stream") {
    return Treatment{type, &kSandboxedDownload, false, kRevalidate, false};
  }
  return Treatment{type, &kSandboxed, false, kRevalidate, text};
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

StaticFiles::Loaded StaticFiles::Load(const fs::path& file) {
  Loaded out;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  std::int64_t mtimeNs = MtimeNs(st);
  std::string key = file.string();

  if (size <= kCacheFileLimit) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      if (it->second.size == size && it->second.mtimeNs == mtimeNs) {
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        out.body = it->second.body;
        out.cacheable = true;
        out.size = size;
        out.mtimeNs = mtimeNs;
        return out;
      }
      lru_.erase(it->second.lru);
      cache_.erase(it);
    }
  }

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  auto openedSize = static_cast<std::uintmax_t>(st.st_size);
  out.size = openedSize;
  out.mtimeNs = MtimeNs(st);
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
    if (n < 0) return Loaded{};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  auto body = std::make_shared<const std::string>(std::move(content));

  if (body->size() == size && size == openedSize && mtimeNs == out.mtimeNs && size <= kCacheFileLimit) {
    std::lock_guard lock(mu_);
    if (!cache_.contains(key)) {
      if (cache_.size() >= kCacheEntries) {
        cache_.erase(lru_.back());
        lru_.pop_back();
      }
      lru_.push_front(key);
      cache_.emplace(key, CacheEntry{body, mtimeNs, size, lru_.begin()});
    }
    out.cacheable = true;
  }
  out.body = std::move(body);
  return out;
}

std::shared_ptr<const std::string> StaticFiles::GzipOf(const fs::path& file, const Loaded& loaded) {
  std::string key = file.string();
  auto current = [&](CacheEntry& e) { return e.size == loaded.size && e.mtimeNs == loaded.mtimeNs; };
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && current(it->second) && it->second.gzipTried) return it->second.gzip;
  }
  // Compressed outside the lock; a request that raced us here keeps whichever form was stored
  // first, so every answer for one version of the file has the same bytes.
  std::shared_ptr<const std::string> made;
  if (auto z = GzipCompress(*loaded.body); z && z->size() < loaded.body->size()) {
    made = std::make_shared<const std::string>(std::move(*z));
  }
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || !current(it->second)) return made;
  if (!it->second.gzipTried) {
    it->second.gzip = std::move(made);
    it->second.gzipTried = true;
  }
  return it->second.gzip;
}

std::optional<fs::path> StaticFiles::GzipCopy(const fs::path& file, const fs::path& root, const Loaded& loaded) {
  fs::path copy = file;
  copy += ".gz";
  std::error_code ec;
  fs::path real = fs::canonical(copy, ec);
  if (ec || !IsInside(root, real)) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || MtimeNs(st) < loaded.mtimeNs) return std::nullopt;
  if (!ConsoleFiles()->contains(real.lexically_relative(root).generic_string())) return std::nullopt;
  return real;
}

Response StaticFiles::Answer(const Request& request, const Treatment& treatment, const Variant& variant) {
  Response r;
  bool notModified = NotModified(request, variant.etag, variant.mtimeSeconds);
  r.status = notModified ? 304 : 200;
  // Room for the cross-origin headers added after us.
  r.headers.reserve(treatment.headers->size() + 10);
  // A 304 carries what a 200 would have of validators, caching and policy, but describes no body.
  if (!notModified) r.headers.emplace_back("Content-Type", std::string(treatment.contentType));
  r.headers.insert(r.headers.end(), treatment.headers->begin(), treatment.headers->end());
  if (treatment.console) r.headers.emplace_back("Content-Security-Policy", ConsolePolicy(request.HeaderValue("Host")));
  r.headers.emplace_back("ETag", variant.etag);
  r.headers.emplace_back("Last-Modified", variant.lastModified);
  r.headers.emplace_back("Cache-Control", std::string(treatment.cacheControl));
  if (treatment.text) r.headers.emplace_back("Vary", "Accept-Encoding");
  if (variant.gzip && !notModified) r.headers.emplace_back("Content-Encoding", "gzip");
  if (!notModified) r.sharedBody = variant.body;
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
  fs::path root = Root();
  auto now = std::chrono::steady_clock::now();
  FreshEntry fresh;
  fresh.treatment = TreatmentFor(*file, root);
  const Treatment& treatment = fresh.treatment;
  auto variantOf = [&](const Loaded& l, bool gzip) {
    Variant v;
    v.gzip = gzip;
    v.etag = treatment.hash.empty() ? StatTag(l.size, l.mtimeNs, gzip)
                                    : "\"" + treatment.hash + (gzip ? "-gz\"" : "\"");
    v.mtimeSeconds = FloorSeconds(l.mtimeNs);
    v.lastModified = FormatHttpDate(v.mtimeSeconds);
    return v;
  };
  fresh.identity = variantOf(loaded, false);
  fresh.identity.body = loaded.body;
  fresh.checkedAt = now;
  fresh.gzipCheckedAt = now;
  fresh.gzipKnown = !treatment.text;

  // What this request is sent: the identity form unless a gzip form exists and is taken.
  const Variant* chosen = &fresh.identity;
  std::shared_ptr<const FileBody> stream = loaded.file;
  if (treatment.text && WantsGzip(request)) {
    std::optional<fs::path> copy;
    if (treatment.console) copy = GzipCopy(*file, root, loaded);
    if (copy) {
      Loaded gz = Load(*copy);
      if (gz.body || gz.file) {
        fresh.gzip = variantOf(gz, true);
        fresh.gzip.body = gz.body;
        fresh.gzipKnown = gz.cacheable;
        chosen = &fresh.gzip;
        stream = gz.file;
      }
    }
    if (chosen == &fresh.identity && loaded.cacheable) {
      // Compressed once per version of the file and kept with it; files past the cache's
      // limit are never compressed.
      fresh.gzipKnown = true;
      if (auto z = GzipOf(*file, loaded)) {
        fresh.gzip = variantOf(loaded, true);
        fresh.gzip.body = std::move(z);
        chosen = &fresh.gzip;
        stream = nullptr;
      }
    }
  }

  Response r = Answer(request, treatment, *chosen);
  if (r.status == 200 && stream) r.file = std::move(stream);
  if (!loaded.cacheable) fresh.identity.body = nullptr;
  if (fresh.gzipKnown && fresh.gzip.body == nullptr) fresh.gzip = Variant{};
  if (fresh.identity.body || fresh.gzip.body) {
    Remember(request.path, std::move(fresh));
  } else {
    Forget(request.path);
  }
  return r;
}

std::optional<Response> StaticFiles::ServeFresh(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  bool gzip = false;
  std::shared_lock lock(freshMu_);
  auto it = fresh_.find(request.path);
  if (it == fresh_.end()) return std::nullopt;
  const FreshEntry& entry = it->second;
  auto now = std::chrono::steady_clock::now();
  if (now - entry.checkedAt >= kRecheckInterval) return std::nullopt;
  if (entry.treatment.text) gzip = WantsGzip(request);
  const Variant* v = &entry.identity;
  if (gzip) {
    if (!entry.gzipKnown || now - entry.gzipCheckedAt >= kRecheckInterval) return std::nullopt;
    if (entry.gzip.body) v = &entry.gzip;
  }
  if (!v->body) return std::nullopt;
  return Answer(request, entry.treatment, *v);
}

void StaticFiles::Remember(const std::string& path, FreshEntry entry) {
  std::unique_lock lock(freshMu_);
  auto it = fresh_.find(path);
  if (it == fresh_.end()) {
    // Many spellings of one path can be asked for; past the bound, start over rather than grow.
    if (fresh_.size() >= kCacheEntries) fresh_.clear();
    it = fresh_.emplace(path, FreshEntry{}).first;
  } else if (!entry.gzipKnown && it->second.gzipKnown && it->second.identity.etag == entry.identity.etag) {
    // An identity answer of the same version keeps the gzip form known, until its own recheck.
    entry.gzip = std::move(it->second.gzip);
    entry.gzipKnown = true;
    entry.gzipCheckedAt = it->second.gzipCheckedAt;
  }
  it->second = std::move(entry);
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
