/*
 * Checks the counting behind the connection caps and the body budget, and then how a running
 * server answers at its caps. Places and shares are held by objects that give them back on
 * release, so the tests follow the counts as these objects are filled, moved and dropped. The
 * server test plays several clients from one process by using different loopback addresses. Its
 * steps build on each other, since each relies on connections opened earlier still being held.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/connection_limits.hpp"
#include "http/server.hpp"
#include "support/poll.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionLimits, CapsInAllAndPerAddressAndGivesPlacesBack) {
  // Three places in all, two for each address.
  http::ConnectionLimits limits(3, 2);
  const auto a = http::AddressKeyFromV4(0x7f000001);
  const auto b = http::AddressKeyFromV4(0x7f000002);
  using Admission = http::ConnectionLimits::Admission;
  std::vector<http::ConnectionLimits::Slot> slots(5);
  EXPECT_EQ(limits.Admit(a, slots[0]), Admission::kAdmitted);
  EXPECT_EQ(limits.Admit(a, slots[1]), Admission::kAdmitted);
  // The address is full; the refused one holds a place in all while it is answered.
  EXPECT_EQ(limits.Admit(a, slots[2]), Admission::kOverAddress);
  // The refused connection is missing from the address's count but fills the third place in all,
  // which is why the other address is turned away next.
  EXPECT_EQ(limits.OfAddress(a), 2u);
  EXPECT_EQ(limits.Total(), 3u);
  EXPECT_EQ(limits.Admit(b, slots[3]), Admission::kOverTotal);
  EXPECT_FALSE(slots[3].Held());
  slots[2].Release();
  EXPECT_EQ(limits.Admit(b, slots[3]), Admission::kAdmitted);
  // A moved slot is released once.
  http::ConnectionLimits::Slot moved = std::move(slots[0]);
  // The place went to the other object, so this release must leave the count at 2.
  slots[0].Release();
  EXPECT_EQ(limits.OfAddress(a), 2u);
  moved.Release();
  EXPECT_EQ(limits.OfAddress(a), 1u);
  // Destroying the slots gives back the two places still held, one for each address.
  slots.clear();
  EXPECT_EQ(limits.Total(), 0u);
  EXPECT_EQ(limits.OfAddress(a), 0u);
  EXPECT_EQ(limits.OfAddress(b), 0u);
}

TEST(BodyBudget, RefusesWhatWouldPassItAndTakesBackWhatGoes) {
  http::BodyBudget budget(10);
  http::BodyBudget::Share first;
  http::BodyBudget::Share second;
  EXPECT_TRUE(budget.Take(6, first));
  // 6 + 5 would pass 10. The refusal takes nothing, so the 4 bytes below still fit exactly.
  EXPECT_FALSE(budget.Take(5, second));
  EXPECT_EQ(budget.InUse(), 6u);
  EXPECT_TRUE(budget.Take(4, second));
  first.Release();
  EXPECT_EQ(budget.InUse(), 4u);
  // Added to the 4 in use, SIZE_MAX would wrap round to 3 and seem to fit.
  EXPECT_FALSE(budget.Take(SIZE_MAX, first));  // no wrap-around
  EXPECT_EQ(budget.InUse(), 4u);
}

// A client connection from a source address of its own on the loopback net.
int ConnectFrom(const char* from, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Binding before connecting sets the source address; the port stays 0, so the system picks a
  // free one. The caller must close the descriptor returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives until the server closes; nullopt when it does not close within 2 s.
std::optional<std::string> UntilClosed(int fd) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An error such as a reset counts as closed too. An empty result therefore means closed
    // without any data, unlike nullopt.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

TEST(HttpServerConnections, OverTheAddressCapAnswered503OverTheTotalClosedAtOnce) {
  http::Server server(http::ServerOptions{.address = "127.0.0.1:0",
                                          .ioThreads = 2,
                                          .workerThreads = 2,
                                          .maxConnectionsPerAddress = 2,
                                          .maxConnections = 3});
  server.Routes().Get("/", [](http::Request&) { return http::Response::Text(200, "up"); });
  ASSERT_TRUE(server.Listen().has_value());
  const auto port = server.Port();

  std::vector<int> held{ConnectFrom("127.0.0.1", port), ConnectFrom("127.0.0.1", port)};
  for (int fd : held) ASSERT_GE(fd, 0);
  // connect() can return before the server has accepted the connection, so this gives it time to
  // count both.
  std::this_thread::sleep_for(100ms);

  int overAddress = ConnectFrom("127.0.0.1", port);
  auto refused = UntilClosed(overAddress);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *refused;
  EXPECT_NE(refused->find("Connection: close\r\n"), std::string::npos) << *refused;
  ::close(overAddress);

  // Another address still gets the last place in all, and is served.
  int other = -1;
  std::string answer;
  // Retried because the refused connection may still hold the third place for a moment, in which
  // case this one is closed at once. Each try closes the socket of the one before, and the last
  // stays open to keep its place.
  ASSERT_TRUE(test_support::PollFor([&] {
    if (other >= 0) ::close(other);
    other = ConnectFrom("127.0.0.2", port);
    std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(other, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{other, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) return false;
    char buf[1024];
    ssize_t n = ::recv(other, buf, sizeof buf, 0);
    answer.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return answer.starts_with("HTTP/1.1 200");
  }, 3s)) << answer;

  // Every place is taken: closed without a word.
  int overTotal = ConnectFrom("127.0.0.3", port);
  // Two held connections and the one just served make three, so this address is refused although
  // it has none of its own.
  auto dropped = UntilClosed(overTotal);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, "");
  ::close(overTotal);

  for (int fd : held) ::close(fd);
  ::close(other);
  server.Stop();
}

}  // namespace
