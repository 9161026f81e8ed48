#pragma once
// The address of the browser behind a request. Behind a load balancer every connection comes
// from the balancer, so a per-address count (the sign-in throttle) would count everybody as one.
// Only a peer named in HTTP_TRUSTED_PROXIES is believed about the client: its X-Forwarded-For is
// read from the right, skipping further trusted proxies, and the first other address is the
// client's. Anyone else's X-Forwarded-For is ignored, so a client cannot choose its own address.
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// `peer` is the TCP peer; `forwardedFor` the X-Forwarded-For header (entries separated by commas).
std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          std::span<const std::string> trustedProxies);

// As above with the request's peer and header and the setting.
std::string ClientAddress(const Request& request);

}  // namespace http
