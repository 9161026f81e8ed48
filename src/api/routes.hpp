#pragma once
// The /v1 route table. Every route of the API is listed here, in registration order, with
// its handler slot; a route is mounted once its handler is plugged in. The static folder is
// mounted last at "/".
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/router.hpp"

namespace api {

enum class RouteAccess { kOpen, kValidated };

using RouteHandler = http::Response (*)(http::Request&);

struct RouteEntry {
  std::string_view Method;
  std::string_view Path;
  std::string_view HandlerName;
  RouteAccess Access;
  RouteHandler Handler;  // nullptr: not mounted yet
};

// All routes in registration order, mounted or not (for comparisons with the API description).
std::span<const RouteEntry> RouteTable();

// Mounts the routes that have a handler, the validated ones behind the access validation, then
// the static folder at "/". Called once before the server listens; "/ws" follows after it.
void SetupRoutes(http::Router& app, const std::string& publicStaticFolder);

}  // namespace api
