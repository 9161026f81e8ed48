#pragma once
// The one way to the inventory service (Ostrel): a single blocking request with the access
// token, no redirects, and a time limit, answered with the status code and the whole body.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace inventory {

// Without a limit a service that accepts but never answers would hold a worker thread (and
// the client) forever. A time-out is reported like any other transport failure.
inline constexpr std::chrono::milliseconds kOstrelRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kOstrelConnectTimeout{10'000};
// Optional override of both limits, in milliseconds, read once at the first request
// (tests use it to end the hanging-service case quickly).
inline constexpr const char* kOstrelTimeoutEnv = "OSTREL_API_TIMEOUT_MS";

// Replaces the limits for the requests that follow (tests only); zero keeps a limit as it is.
void SetOstrelRequestTimeouts(std::chrono::milliseconds total, std::chrono::milliseconds connect);

struct OstrelResponse {
  long StatusCode = 0;
  std::string Body;  // empty after 401 and 404
};

// Sends `method` to `url` with "Authorization: Token <Cfg().OstrelAPI.Token>".
// Errors: an address that cannot be used (after "Failed to parse request, err: ..."), or the
// transport failure (refused, broken, timed out). 401 and 404 are answers, not errors: they
// come back without body after their error and audit lines.
util::Result<OstrelResponse> OstrelApiRequestClient(std::string_view method, const std::string& url);

// Percent-encodes every byte of a URL path except unreserved characters, "/" and well-formed
// "%XX" escapes, so a path taken from a service answer cannot add a query, fragment or
// authority to the address it is appended to.
std::string EncodeUrlPath(std::string_view path);

}  // namespace inventory
