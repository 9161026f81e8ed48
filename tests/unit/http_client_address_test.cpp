/*
 * Checks which address counts as the client's, given the peer, the forwarded list and the trusted
 * proxies.
 */
#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HttpClientAddress, OnlyATrustedPeerNamesTheClient) {
  const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2", "::1"};
  struct Case {
    const char* name;
    const char* peer;
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"untrusted peer keeps its address", "192.0.2.5", "198.51.100.1", "192.0.2.5"},
      {"trusted peer without header", "10.0.0.1", "", "10.0.0.1"},
      {"trusted peer names the client", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"rightmost untrusted entry wins", "10.0.0.1", "203.0.113.9, 198.51.100.1", "198.51.100.1"},
      {"further trusted proxies are skipped", "10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},
      {"blanks and empty entries", "10.0.0.1", " 198.51.100.1 ,, ", "198.51.100.1"},
      {"only proxies: the farthest", "10.0.0.1", "10.0.0.2", "10.0.0.2"},
      {"IPv6 proxy", "::1", "2001:db8::7", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ClientAddress(c.peer, c.forwarded, proxies), c.client) << c.name;
  }
  // The same peer as above, no longer listed, so the header is ignored.
  EXPECT_EQ(http::ClientAddress("10.0.0.1", "198.51.100.1", {}), "10.0.0.1") << "no proxies trusted";
}

}  // namespace
