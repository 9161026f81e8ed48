// Password guessing at sign-in is throttled per account and client address, and per address
// over all names. Each test signs in from addresses of its own (loopback 127.0.0.x, bound
// before connecting), so the server sees distinct peers and the tests do not meet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string retryAfter;  // the Retry-After header, empty when absent
};

// One sign-in over a connection from `source`, read until the server closes it.
Answer LoginFrom(const std::string& source, std::uint16_t port, const std::string& username,
                 const std::string& password, const std::string& extraHeaders = "") {
  Answer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string body = json{{"Username", username}, {"Password", util::Base64Encode(password)}}.dump();
  std::string request = "POST /v1/user/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\n" + extraHeaders + "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string text;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  std::string head = text.substr(0, text.find("\r\n\r\n"));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = head.find("\r\nretry-after: "); at != std::string::npos) {
    auto start = at + 15;
    answer.retryAfter = head.substr(start, head.find("\r\n", start) - start);
  }
  return answer;
}

constexpr const char* kPassword = "right-pass-1";

class SecurityLoginThrottle : public ServerSuite {
 protected:
  // 127.0.0.41 stands for a load balancer in front of the server.
  static void SetUpTestSuite() { StartServer({}, {{"HTTP_TRUSTED_PROXIES", "127.0.0.41, 127.0.0.49"}}); }

  static Answer SignIn(const std::string& source, const std::string& username, const std::string& password,
                       const std::string& extraHeaders = "") {
    return LoginFrom(source, Port(), username, password, extraHeaders);
  }
};

TEST_F(SecurityLoginThrottle, FifthFailureBlocksThePairEvenForTheRightPassword) {
  store::User user = MakeUser({}, kPassword);
  const std::string attacker = "127.0.0.11";
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(SignIn(attacker, user.Username, "wrong-pass-" + std::to_string(i)).status, 400) << i;

  Answer refused = SignIn(attacker, user.Username, kPassword);
  EXPECT_EQ(refused.status, 429);
  ASSERT_FALSE(refused.retryAfter.empty());
  int seconds = std::stoi(refused.retryAfter);
  EXPECT_GE(seconds, 1);
  EXPECT_LE(seconds, 30);
  // Any spelling the lookup finds the account by counts as the same name.
  std::string upper = user.Username;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(SignIn(attacker, upper + " ", kPassword).status, 429);
  EXPECT_TRUE(WaitForAudit("Sign-in for user name \\\"" + user.Username +
                           "\\\" from address 127.0.0.11 throttled for 30 seconds after 5 failed attempts"));

  // The same account from another address, and another account from this one, are not held up.
  EXPECT_EQ(SignIn("127.0.0.12", user.Username, kPassword).status, 200);
  store::User other = MakeUser({}, kPassword);
  EXPECT_EQ(SignIn(attacker, other.Username, kPassword).status, 200);

  // A name that finds no account is throttled the same way, folded like the lookup folds it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SignIn("127.0.0.13", "nobody-here", kPassword).status, 400);
  EXPECT_EQ(SignIn("127.0.0.13", "Nobody-Here  ", kPassword).status, 429);
}

TEST_F(SecurityLoginThrottle, SuccessClearsThePairCount) {
  store::User user = MakeUser({}, kPassword);
  const std::string client = "127.0.0.21";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(SignIn(client, user.Username, "typo-pass-1").status, 400);
    EXPECT_EQ(SignIn(client, user.Username, kPassword).status, 200) << "round " << round;
  }
}

TEST_F(SecurityLoginThrottle, OneAddressTryingManyNamesIsBlocked) {
  store::User user = MakeUser({}, kPassword);
  const std::string sprayer = "127.0.0.31";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(SignIn(sprayer, "spray-" + std::to_string(i), "guess-pass-1").status, 400) << i;
  }
  Answer refused = SignIn(sprayer, user.Username, kPassword);
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.retryAfter.empty());
  EXPECT_TRUE(WaitForAudit("Sign-in from address 127.0.0.31 throttled for 30 seconds after 20 failed attempts"));
  EXPECT_EQ(SignIn("127.0.0.32", user.Username, kPassword).status, 200);
}

// Behind a trusted load balancer the browser's address counts, as the balancer forwards it; the
// header of anyone else, and what a client wrote into it itself, count for nothing.
TEST_F(SecurityLoginThrottle, TheClientBehindATrustedProxyCountsAndNobodyElseChoosesTheirAddress) {
  store::User user = MakeUser({}, kPassword);
  const std::string proxy = "127.0.0.41";
  auto via = [](const std::string& forwarded) { return "X-Forwarded-For: " + forwarded + "\r\n"; };
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(SignIn(proxy, user.Username, "wrong-pass-1", via("203.0.113.7")).status, 400);
  EXPECT_EQ(SignIn(proxy, user.Username, kPassword, via("203.0.113.7")).status, 429);
  EXPECT_TRUE(WaitForAudit("Sign-in for user name \\\"" + user.Username +
                           "\\\" from address 203.0.113.7 throttled for 30 seconds after 5 failed attempts"));
  // Another browser behind the same balancer signs in.
  EXPECT_EQ(SignIn(proxy, user.Username, kPassword, via("203.0.113.8")).status, 200);
  // Through two trusted balancers the address before them counts.
  EXPECT_EQ(SignIn("127.0.0.49", user.Username, kPassword, via("203.0.113.7, 127.0.0.41")).status, 429);

  // A client's own header line comes first; the balancer appends the address it saw.
  store::User second = MakeUser({}, kPassword);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(SignIn(proxy, second.Username, "wrong-pass-1",
                     via("198.51.100." + std::to_string(i)) + via("203.0.113.20")).status, 400);
  }
  EXPECT_EQ(SignIn(proxy, second.Username, kPassword, via("198.51.100.99") + via("203.0.113.20")).status, 429);
  EXPECT_EQ(SignIn(proxy, second.Username, kPassword, via("203.0.113.20, 198.51.100.9, 203.0.113.21")).status, 200);

  // A peer that is no trusted balancer is counted by its own address, whatever it forwards.
  store::User third = MakeUser({}, kPassword);
  const std::string direct = "127.0.0.42";
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(SignIn(direct, third.Username, "wrong-pass-1", via("198.51.100." + std::to_string(i))).status, 400);
  }
  EXPECT_EQ(SignIn(direct, third.Username, kPassword, via("198.51.100.50")).status, 429);
}

}  // namespace
