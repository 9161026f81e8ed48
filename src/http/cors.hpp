#pragma once
// Cross-origin headers with the permissive defaults the front end relies on: any origin,
// no credentials, preflights answered before routing.
#include <optional>

#include "http/message.hpp"

namespace http::cors {

inline constexpr const char* kAllowMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";

// The 204 answer to an OPTIONS request (any path); nullopt for every other method.
std::optional<Response> Preflight(const Request& request);

// Headers added to the answer of every non-OPTIONS request.
void Decorate(Response& response);

}  // namespace http::cors
