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
                 const std::string& password) {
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
                        "Content-Type: application/json\r\nContent-Length: " +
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
  static void SetUpTestSuite() { StartServer(); }

  static Answer SignIn(const std::string& source, const std::string& username, const std::string& password) {
    return LoginFrom(source, Port(), username, password);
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

}  // namespace
