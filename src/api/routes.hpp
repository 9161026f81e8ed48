#pragma once
// The /v1 route table. Every route of the API is listed here, in registration order, with
// its handler slot; a route is mounted once its handler is plugged in. The static folder is
// mounted last at "/".
#include <cstddef>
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
  // Largest request body in bytes; a larger one is answered 413 before it is read.
  std::size_t BodyLimit;
};

// Body limits of the route table.
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;
// Routes whose data are in the path and query: a stray body is tolerated, never needed.
inline constexpr std::size_t kNoBodyLimit = 8 * kKiB;
// The sign-in: a user name and a Base64 password.
inline constexpr std::size_t kSignInBodyLimit = 8 * kKiB;
// JSON bodies of the other routes.
inline constexpr std::size_t kJsonBodyLimit = 1 * kMiB;
// The avatar's largest file (5 MiB) plus the multipart framing and the other form fields.
inline constexpr std::size_t kAvatarBodyLimit = 5 * kMiB + 64 * kKiB;
// Documentation entries carry their note images inside the JSON as Base64 (4/3 of the bytes):
// room for several photos of a phone camera.
inline constexpr std::size_t kDocumentationBodyLimit = 32 * kMiB;

// All routes in registration order, mounted or not (for comparisons with the API description).
std::span<const RouteEntry> RouteTable();

// Mounts the routes that have a handler, each with its body limit, the validated ones behind the
// access validation (which runs before the body is read), then the static folder at "/". Called once before the server listens; "/ws" follows after it.
void SetupRoutes(http::Router& app, const std::string& publicStaticFolder);

}  // namespace api
