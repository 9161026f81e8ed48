/*
 * Works out which client address a request counts under. The Request overload joins the forwarded
 * header lines in order and passes them with the peer to the text overload, which walks the list
 * from its right end. With no proxies configured, the peer is returned before any header is read.
 */
#include "http/client_address.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "util/strings.hpp"

namespace http {
namespace {

// Compares exact text, so a proxy must be listed in the same spelling as the peer or entry.
bool trusted(std::string_view address, std::span<const std::string> proxies) {
  return std::find(proxies.begin(), proxies.end(), address) != proxies.end();
}

}  // namespace

std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          std::span<const std::string> trustedProxies) {
  if (!trusted(peer, trustedProxies)) return std::string(peer);
  std::string_view rest = forwardedFor;
  std::string_view nearest = peer;
  // With P and Q trusted, peer P and "X, Y, Q" give Y: Q is skipped, Y ends the loop, X is never
  // looked at. If every entry is trusted the leftmost one is returned, and with no entries the
  // peer.
  while (!rest.empty()) {
    const auto comma = rest.rfind(',');
    std::string_view entry = util::Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    if (entry.empty()) continue;
    nearest = entry;
    if (!trusted(entry, trustedProxies)) break;
  }
  return std::string(nearest);
}

std::string ClientAddress(const Request& request) {
  const auto& proxies = config::Cfg().HttpTrustedProxies;
  if (proxies.empty()) return request.remoteAddress;
  // A proxy adds its own header line after any the client sent: all lines count, in order.
  std::string forwardedFor;
  for (const auto& [name, value] : request.headers) {
    if (!util::EqualsIgnoreCase(name, "X-Forwarded-For")) continue;
    if (!forwardedFor.empty()) forwardedFor += ',';
    forwardedFor += value;
  }
  return ClientAddress(request.remoteAddress, forwardedFor, proxies);
}

}  // namespace http
