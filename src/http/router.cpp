/*
 * Keeps routes, prefix handlers and static mounts in one list and gives a request to the first
 * entry, in order of registration, that takes it. Handle runs that entry, while PlanBody,
 * FindAsync and HandleFromCache look for it through FirstTaker without calling a handler, so both
 * walks must agree on what matches. PlanBody hands out a route's gate, so a caller can run it
 * ahead of Handle; gatePassed then keeps it from running twice.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/static_files.hpp"
#include "util/strings.hpp"

namespace http {
namespace {

std::string_view DropTrailingSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Walks the segments of a path without copying: "/" gives none, "/a/b/" gives "a", "b"; one
// trailing "/" is optional. The path starts with "/".
class SegmentReader {
 public:
  explicit SegmentReader(std::string_view p) {
    p = DropTrailingSlash(p);
    if (p == "/") {
      done_ = true;
    } else {
      rest_ = p.substr(1);
    }
  }

  bool Next(std::string_view& segment) {
    if (done_) return false;
    auto slash = rest_.find('/');
    segment = rest_.substr(0, slash);
    // The end is kept in done_ and not read from an empty rest_, since empty segments count:
    // "/a//b" gives "a", "" and "b".
    if (slash == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool IsParam(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// GET routes also answer HEAD.
bool MethodAccepts(std::string_view routeMethod, std::string_view requestMethod) {
  return routeMethod == requestMethod || (routeMethod == "GET" && requestMethod == "HEAD");
}

// Compares text without regard to segments: the prefix "/api" also takes "/apix".
bool HasPrefix(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() && util::EqualsIgnoreCase(path.substr(0, prefix.size()), prefix);
}

}  // namespace

// One registered item; kind tells which fields count. For prefixes and mounts pattern holds the
// prefix; a mount has files and no handler.
struct Router::Entry {
  enum class Kind { kRoute, kPrefix, kStatic } kind;
  std::string method;
  std::string pattern;
  Handler handler;
  std::shared_ptr<StaticFiles> files;
  std::shared_ptr<const AsyncRoute> async = nullptr;
  std::size_t bodyLimit = kUnroutedBodyLimit;
  Gate gate;
};

// Defined here because destroying or moving the entries needs the full type of Entry, which only
// this file has.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

bool MatchPattern(std::string_view pattern, std::string_view path, Request* request) {
  if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') {
    return false;
  }
  SegmentReader p(pattern);
  SegmentReader s(path);
  std::string_view ps;
  std::string_view ss;
  for (;;) {
    bool morePattern = p.Next(ps);
    bool morePath = s.Next(ss);
    if (morePattern != morePath) return false;
    if (!morePattern) break;
    if (IsParam(ps)) {
      // An empty segment cannot fill a parameter, so "/users//" does not match "/users/:id".
      if (ss.empty()) return false;
    } else if (!util::EqualsIgnoreCase(ps, ss)) {
      return false;
    }
  }
  // Parameters keep the case and encoding of the path as received.
  if (request != nullptr) {
    // The first readers are used up. Writing only after the whole path has matched keeps a failed
    // attempt from leaving parameters behind. "/users/:id" with "/Users/A%20b/" sets "id" to
    // "A%20b".
    SegmentReader p2(pattern);
    SegmentReader s2(path);
    while (p2.Next(ps) && s2.Next(ss)) {
      if (IsParam(ps)) request->params[std::string(ps.substr(1))] = std::string(ss);
    }
  }
  return true;
}

void Router::Add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  entries_.push_back(Entry{Entry::Kind::kRoute, std::move(method), std::move(pattern), std::move(handler), nullptr,
                           nullptr, options.bodyLimit, std::move(options.gate)});
}

void Router::AddPrefix(std::string prefix, Handler handler) {
  entries_.push_back(Entry{Entry::Kind::kPrefix, "", std::move(prefix), std::move(handler), nullptr});
}

void Router::MountStatic(std::string prefix, std::string folder) {
  // The prefix is not moved here, because the entry below still needs it.
  auto files = std::make_shared<StaticFiles>(prefix, std::move(folder));
  entries_.push_back(Entry{Entry::Kind::kStatic, "", std::move(prefix), nullptr, std::move(files)});
}

Response Router::Handle(Request& request, bool gatePassed) const {
  bool otherMethod = false;
  for (const auto& e : entries_) {
    switch (e.kind) {
      case Entry::Kind::kRoute: {
        if (!MatchPattern(e.pattern, request.path, nullptr)) break;
        if (!MethodAccepts(e.method, request.method)) {
          // Only noted: a later entry may still take the request, and 405 is given when none does.
          otherMethod = true;
          break;
        }
        // Matched again to fill the parameters now that the method fits, before the gate and the
        // handler run.
        MatchPattern(e.pattern, request.path, &request);
        if (e.gate && !gatePassed) {
          if (auto refused = e.gate(request)) return std::move(*refused);
        }
        return e.handler(request);
      }
      case Entry::Kind::kPrefix:
        if (HasPrefix(request.path, e.pattern)) return e.handler(request);
        break;
      case Entry::Kind::kStatic: {
        // A mount that gives no answer lets the walk go on to later entries.
        if (auto r = e.files->Serve(request)) return std::move(*r);
        break;
      }
    }
  }
  if (otherMethod) return Response::Status(405);
  return Response::Text(404, "Cannot " + request.method + " " + request.path);
}

bool Router::SetAsync(std::string_view method, std::string_view pattern, std::shared_ptr<const AsyncRoute> route) {
  for (auto& e : entries_) {
    // Compared exactly, letter case and parameter names included, unlike the matching of request
    // paths.
    if (e.kind == Entry::Kind::kRoute && e.method == method && e.pattern == pattern) {
      e.async = std::move(route);
      return true;
    }
  }
  return false;
}

// A route registered behind a static mount is never returned, so PlanBody gives it the default
// plan and FindAsync gives nullptr; Handle can still reach it. Register a route with its own body
// limit or async form before the mounts.
const Router::Entry* Router::FirstTaker(const Request& request) const {
  // The walk of Handle without running anything: a method route or prefix handler that matches
  // takes the request; a static mount ends the walk, since only serving tells whether it answers.
  for (const auto& e : entries_) {
    switch (e.kind) {
      case Entry::Kind::kRoute:
        if (MatchPattern(e.pattern, request.path, nullptr) && MethodAccepts(e.method, request.method)) return &e;
        break;
      case Entry::Kind::kPrefix:
        if (HasPrefix(request.path, e.pattern)) return &e;
        break;
      case Entry::Kind::kStatic:
        return &e;
    }
  }
  return nullptr;
}

BodyPlan Router::PlanBody(Request& request) const {
  const Entry* e = FirstTaker(request);
  if (e == nullptr || e->kind != Entry::Kind::kRoute) return {};
  MatchPattern(e->pattern, request.path, &request);
  // The gate pointer refers to the entry itself, so it is valid only while that entry stays in
  // place.
  return BodyPlan{e->bodyLimit, e->gate ? &e->gate : nullptr};
}

std::size_t Router::LargestBodyLimit() const {
  // Starting here keeps the result from falling below kUnroutedBodyLimit when routes ask for less.
  std::size_t largest = kUnroutedBodyLimit;
  for (const auto& e : entries_) largest = std::max(largest, e.bodyLimit);
  return largest;
}

const AsyncRoute* Router::FindAsync(Request& request) const {
  const Entry* e = FirstTaker(request);
  if (e == nullptr || e->kind != Entry::Kind::kRoute || !e->async) return nullptr;
  MatchPattern(e->pattern, request.path, &request);
  // The entry keeps its share of ownership; a later SetAsync on the same route may free what this
  // points to.
  return e->async.get();
}

std::optional<Response> Router::HandleFromCache(const Request& request) const {
  // Whatever would answer before the mount keeps the request.
  const Entry* e = FirstTaker(request);
  if (e == nullptr || e->kind != Entry::Kind::kStatic) return std::nullopt;
  return e->files->ServeFresh(request);
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& e : entries_) {
    // Prefix handlers and mounts are left out, as they have no method of their own.
    if (e.kind == Entry::Kind::kRoute) out.push_back({e.method, e.pattern});
  }
  return out;
}

}  // namespace http
