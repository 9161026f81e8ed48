#pragma once
// Routes in registration order: method routes with ":name" parameters, static folder mounts and
// prefix handlers. Paths match without regard to case and with or without a trailing "/";
// GET routes also answer HEAD.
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

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Add(std::string method, std::string pattern, Handler handler);
  void Get(std::string pattern, Handler handler) { Add("GET", std::move(pattern), std::move(handler)); }
  void Post(std::string pattern, Handler handler) { Add("POST", std::move(pattern), std::move(handler)); }
  void Delete(std::string pattern, Handler handler) { Add("DELETE", std::move(pattern), std::move(handler)); }

  // Gives the route registered for `method` and `pattern` a coroutine form (http/async_route.hpp).
  // False when no such route exists.
  bool SetAsync(std::string_view method, std::string_view pattern, std::shared_ptr<const AsyncRoute> route);

  // Every method, every path that starts with `prefix` (without regard to case).
  void AddPrefix(std::string prefix, Handler handler);

  // GET/HEAD of files under `folder` at URL `prefix`; what it does not serve falls through.
  void MountStatic(std::string prefix, std::string folder);

  // Runs the first entry that answers. No match gives 404 "Cannot <method> <path>", a path that
  // a route serves for another method 405 "Method Not Allowed".
  Response Handle(Request& request) const;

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
