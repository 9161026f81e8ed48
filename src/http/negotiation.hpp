#pragma once
// The request headers that choose how a static file is answered: the content codings a client
// takes (Accept-Encoding), its validators (If-None-Match, If-Modified-Since), and HTTP dates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Whether an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") with a weight above 0, or,
// when neither is named, "*" with a weight above 0. An empty value, "q=0" and a weight that is
// not a valid qvalue refuse it.
bool AcceptsGzip(std::string_view acceptEncoding);

// Whether an If-None-Match value matches the current entity tag `etag` (quoted, as sent in
// ETag), by the weak comparison that GET and HEAD use: "W/" is ignored on both sides, "*"
// matches any tag. A malformed list matches nothing.
bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// Seconds since the epoch of an HTTP-date in any of its three forms (IMF-fixdate, the obsolete
// RFC 850 form and asctime's); nullopt when it is none of them.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);
// The IMF-fixdate form of a time in seconds since the epoch ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHttpDate(std::int64_t seconds);

}  // namespace http
