#include "http/router.hpp"

#include "http/static_files.hpp"
#include "util/strings.hpp"

namespace http {
namespace {

std::string_view DropTrailingSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// "/" gives no segments, "/a/b/" gives {"a", "b"}; one trailing "/" is optional.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  p = DropTrailingSlash(p);
  if (p == "/") return out;
  p.remove_prefix(1);
  for (;;) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

struct Router::Entry {
  enum class Kind { kRoute, kPrefix, kStatic } kind;
  std::string method;
  std::string pattern;
  Handler handler;
  std::shared_ptr<StaticFiles> files;
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

bool MatchPattern(std::string_view pattern, std::string_view path, Request* request) {
  if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') {
    return false;
  }
  auto p = Segments(pattern);
  auto s = Segments(path);
  if (p.size() != s.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!p[i].empty() && p[i].front() == ':') {
      if (s[i].empty()) return false;
    } else if (!util::EqualsIgnoreCase(p[i], s[i])) {
      return false;
    }
  }
  // Parameters keep the case and encoding of the path as received.
  if (request != nullptr) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!p[i].empty() && p[i].front() == ':') {
        request->params[std::string(p[i].substr(1))] = std::string(s[i]);
      }
    }
  }
  return true;
}

void Router::Add(std::string method, std::string pattern, Handler handler) {
  entries_.push_back(Entry{Entry::Kind::kRoute, std::move(method), std::move(pattern),
                           std::move(handler), nullptr});
}

void Router::AddPrefix(std::string prefix, Handler handler) {
  entries_.push_back(Entry{Entry::Kind::kPrefix, "", std::move(prefix), std::move(handler), nullptr});
}

void Router::MountStatic(std::string prefix, std::string folder) {
  auto files = std::make_shared<StaticFiles>(prefix, std::move(folder));
  entries_.push_back(Entry{Entry::Kind::kStatic, "", std::move(prefix), nullptr, std::move(files)});
}

Response Router::Handle(Request& request) const {
  bool otherMethod = false;
  for (const auto& e : entries_) {
    switch (e.kind) {
      case Entry::Kind::kRoute: {
        if (!MatchPattern(e.pattern, request.path, nullptr)) break;
        bool methodOk = e.method == request.method ||
                        (e.method == "GET" && request.method == "HEAD");
        if (!methodOk) {
          otherMethod = true;
          break;
        }
        MatchPattern(e.pattern, request.path, &request);
        return e.handler(request);
      }
      case Entry::Kind::kPrefix: {
        std::string_view path = request.path;
        if (path.size() >= e.pattern.size() &&
            util::EqualsIgnoreCase(path.substr(0, e.pattern.size()), e.pattern)) {
          return e.handler(request);
        }
        break;
      }
      case Entry::Kind::kStatic: {
        if (auto r = e.files->Serve(request)) return std::move(*r);
        break;
      }
    }
  }
  if (otherMethod) return Response::Status(405);
  return Response::Text(404, "Cannot " + request.method + " " + request.path);
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& e : entries_) {
    if (e.kind == Entry::Kind::kRoute) out.push_back({e.method, e.pattern});
  }
  return out;
}

}  // namespace http
