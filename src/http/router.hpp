#pragma once
// Routes in registration order: method routes with ":name" parameters, static folder mounts and
// prefix handlers. Paths match without regard to case and with or without a trailing "/";
// GET routes also answer HEAD.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

class StaticFiles;
struct AsyncRoute;

struct RouteInfo {
  std::string method;
  std::string pattern;
};

// The body a method route takes when it declares none.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;
// The body of a request that no method route takes (static files, prefix handlers, unknown
// paths): none of them reads one, so only a stray few bytes are tolerated.
inline constexpr std::size_t kUnroutedBodyLimit = 8 * 1024;

// Runs once the request's header has arrived. With a body, it runs before a byte of the body is
// read, so a request it refuses costs no body memory. nullopt lets the request go on (the
// handler then sees what the gate put into locals); otherwise its answer is sent.
using Gate = std::function<std::optional<Response>(Request&)>;

struct RouteOptions {
  std::size_t bodyLimit = kDefaultBodyLimit;  // largest body in bytes; above it 413
  Gate gate;                                  // may be empty
};

// What the server needs to know about a request's body before reading it.
struct BodyPlan {
  std::size_t limit = kUnroutedBodyLimit;
  const Gate* gate = nullptr;  // the taking route's gate, or nullptr
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  void Get(std::string pattern, Handler handler, RouteOptions options = {}) {
    Add("GET", std::move(pattern), std::move(handler), std::move(options));
  }
  void Post(std::string pattern, Handler handler, RouteOptions options = {}) {
    Add("POST", std::move(pattern), std::move(handler), std::move(options));
  }
  void Delete(std::string pattern, Handler handler, RouteOptions options = {}) {
    Add("DELETE", std::move(pattern), std::move(handler), std::move(options));
  }

  // Gives the route registered for `method` and `pattern` a coroutine form (http/async_route.hpp).
  // False when no such route exists.
  bool SetAsync(std::string_view method, std::string_view pattern, std::shared_ptr<const AsyncRoute> route);

  // Every method, every path that starts with `prefix` (without regard to case).
  void AddPrefix(std::string prefix, Handler handler);

  // GET/HEAD of files under `folder` at URL `prefix`; what it does not serve falls through.
  void MountStatic(std::string prefix, std::string folder);

  // Runs the first entry that answers (a method route's gate first, unless `gatePassed`: the
  // server ran it before reading the body). No match gives 404 "Cannot <method> <path>", a path
  // that a route serves for another method 405 "Method Not Allowed".
  Response Handle(Request& request, bool gatePassed = false) const;

  // The body limit and gate of the entry that Handle would give `request` to (by method and
  // path; the route's parameters are filled for the gate).
  BodyPlan PlanBody(Request& request) const;
  // The largest body any entry takes.
  std::size_t LargestBodyLimit() const;

  // The answer of a static mount that serves `request` from memory, when no entry before the
  // mount takes the path; makes no blocking call, so the IO thread may use it. nullopt: run
  // Handle as usual.
  std::optional<Response> HandleFromCache(const Request& request) const;

  // The coroutine form of the route that Handle would run for `request` (its parameters filled),
  // or nullptr when that entry has none.
  const AsyncRoute* FindAsync(Request& request) const;

  // Method routes in registration order (not mounts or prefix handlers).
  std::vector<RouteInfo> Routes() const;

 private:
  struct Entry;
  // The entry that Handle would give the request to first (see router.cpp), or nullptr.
  const Entry* FirstTaker(const Request& request) const;
  std::vector<Entry> entries_;
};

// True when `path` matches `pattern`; fills request->params when given.
bool MatchPattern(std::string_view pattern, std::string_view path, Request* request);

}  // namespace http
