/*
 * Answers OPTIONS requests with the permitted methods and headers, and opens other responses to
 * any origin.
 */
#include "http/cors.hpp"

namespace http::cors {

std::optional<Response> Preflight(const Request& request) {
  if (request.method != "OPTIONS") return std::nullopt;
  Response r;
  r.status = 204;
  r.AddHeaderValue("Vary", "Origin");
  r.AddHeaderValue("Vary", "Access-Control-Request-Method");
  r.AddHeaderValue("Vary", "Access-Control-Request-Headers");
  r.SetHeader("Access-Control-Allow-Origin", "*");
  r.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
  std::string_view requested = request.HeaderValue("Access-Control-Request-Headers");
  // Echoes the requested list, so whatever headers the browser asks for are allowed; with none
  // requested, the header is left out.
  if (!requested.empty()) r.SetHeader("Access-Control-Allow-Headers", std::string(requested));
  return r;
}

void Decorate(Response& response) {
  response.AddHeaderValue("Vary", "Origin");
  response.SetHeader("Access-Control-Allow-Origin", "*");
}

}  // namespace http::cors
