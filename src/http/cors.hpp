#pragma once
// Cross-origin headers. By default the permissive ones the front end relies on: any origin, no
// credentials, preflights answered before routing. With CORS_ALLOWED_ORIGINS set, only the
// listed origins get them: "Access-Control-Allow-Origin" echoes the request's Origin when it is
// listed (compared ignoring ASCII letter case), and any other origin gets no cross-origin headers
// at all, so browsers keep its pages from reading the answers. "Vary: Origin" is always sent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http::cors {

inline constexpr const char* kAllowMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";

// The 204 answer to an OPTIONS request (any path); nullopt for every other method. An origin
// that is not allowed gets the same 204 without cross-origin headers.
std::optional<Response> Preflight(const Request& request);

// Headers added to the answer of every non-OPTIONS request.
void Decorate(Response& response, const Request& request);
// The same where the request's headers are not at hand (answers made before the request was
// read whole, hot static files): with an origin list set, only "Vary: Origin".
void Decorate(Response& response);

// The allowed origin `origin` matches in `allowed`, or nullopt. An empty list (or one holding
// "*") allows every origin and gives "*".
std::optional<std::string> AllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace http::cors
