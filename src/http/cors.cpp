/*
 * Decides which origins may read an answer and writes the headers that say so. Preflight answers
 * OPTIONS requests outright, while the two Decorate forms add to an answer made elsewhere; each
 * looks up the origin list in the configuration on every call. They share one wildcard test, so an
 * open list gives "*" on all three paths.
 */
#include "http/cors.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "util/strings.hpp"

namespace http::cors {
namespace {

// An empty list means no restriction, and one "*" opens a list that also names origins.
bool AllowsAny(const std::vector<std::string>& allowed) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
}

}  // namespace

std::optional<std::string> AllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin) {
  // Tested before the origin, so an open list gives "*" even to a request without an Origin
  // header.
  if (AllowsAny(allowed)) return std::string("*");
  if (origin.empty()) return std::nullopt;
  for (std::string_view entry : allowed) {
    // An origin has no path; "https://console.example/" in the setting means the same origin.
    if (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
    if (util::EqualsIgnoreCase(entry, origin)) return std::string(origin);
  }
  return std::nullopt;
}

std::optional<Response> Preflight(const Request& request) {
  if (request.method != "OPTIONS") return std::nullopt;
  Response r;
  r.status = 204;
  // Added before the origin is judged, so a refusal carries them too and caches keep answers to
  // different origins apart.
  r.AddHeaderValue("Vary", "Origin");
  r.AddHeaderValue("Vary", "Access-Control-Request-Method");
  r.AddHeaderValue("Vary", "Access-Control-Request-Headers");
  auto origin = AllowedOrigin(config::Cfg().CorsAllowedOrigins, request.HeaderValue("Origin"));
  if (!origin) return r;
  r.SetHeader("Access-Control-Allow-Origin", std::move(*origin));
  r.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
  std::string_view requested = request.HeaderValue("Access-Control-Request-Headers");
  if (!requested.empty()) r.SetHeader("Access-Control-Allow-Headers", std::string(requested));
  return r;
}

void Decorate(Response& response, const Request& request) {
  // Added, not set, so a Vary value already in the answer stays.
  response.AddHeaderValue("Vary", "Origin");
  const auto& allowed = config::Cfg().CorsAllowedOrigins;
  if (AllowsAny(allowed)) {
    response.SetHeader("Access-Control-Allow-Origin", "*");
    return;
  }
  if (auto origin = AllowedOrigin(allowed, request.HeaderValue("Origin"))) {
    response.SetHeader("Access-Control-Allow-Origin", std::move(*origin));
  }
}

void Decorate(Response& response) {
  response.AddHeaderValue("Vary", "Origin");
  if (AllowsAny(config::Cfg().CorsAllowedOrigins)) response.SetHeader("Access-Control-Allow-Origin", "*");
}

}  // namespace http::cors
