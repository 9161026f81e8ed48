// What a stranger can take from the server: body memory before authentication, bodies in flight,
// connections per address, descriptors, and connections held open by trickling bytes. Every
// case uses raw sockets against the real binary; memory is read from its /proc status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security_fixture.hpp"

namespace security_test {
namespace {

constexpr auto kReadTimeout = 1500ms;
constexpr std::size_t kPerAddress = 48;
constexpr std::size_t kBodiesMaxMiB = 12;
constexpr std::size_t kMiB = 1024 * 1024;

// A client socket, optionally from a source address of its own (the loopback net is 127/8).
class Raw {
 public:
  explicit Raw(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        Drop();
        return;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Drop();
      return;
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)), got_(std::move(o.got_)) {}
  ~Raw() { Drop(); }
  bool Ok() const { return fd_ >= 0; }

  // False once the server stopped taking bytes (reset, closed, or 5 s without room).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes (or `limit` passes); nullopt on time-out.
  std::optional<std::string> ReadToClose(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got_;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The bytes that have arrived within `wait`, without waiting for a close.
  std::string ReadFor(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got_;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got_;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string got_;
};

int StatusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

bool SaysClose(std::string_view answer) {
  auto end = answer.find("\r\n\r\n");
  return answer.substr(0, end + 2).find("\r\nConnection: close\r\n") != std::string_view::npos;
}

// A field of /proc/<pid>/status in KiB.
std::size_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

std::string Header(const std::string& method, const std::string& path, const std::vector<std::string>& fields) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
  for (const auto& f : fields) out += f + "\r\n";
  return out + "\r\n";
}

class HttpLimits : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    // Started with a low soft descriptor limit, as under systemd: the server raises it itself.
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    rlimit low = mine;
    low.rlim_cur = std::min<rlim_t>(1024, mine.rlim_max);
    setrlimit(RLIMIT_NOFILE, &low);
    StartServer({{"HTTP_BODIES_MAX_MB", std::to_string(kBodiesMaxMiB)},
                 {"HTTP_MAX_CONNECTIONS_PER_ADDRESS", std::to_string(kPerAddress)},
                 {"HTTP_READ_TIMEOUT_MS", std::to_string(kReadTimeout.count())}});
    setrlimit(RLIMIT_NOFILE, &mine);
  }

  void SetUp() override {
    ServerSuite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (token_.empty()) token_ = MakeSession(MakeUser({}).Id);
  }

  static pid_t Pid() { return Server().Pid(); }
  static inline std::string token_;
};

TEST_F(HttpLimits, RefusalsComeBeforeTheBodyIsRead) {
  const std::string session = "X-Authorization: " + token_;
  const std::string stranger = "X-Authorization: " + std::string(36, 'Z');
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"avatar without credentials", Header("POST", "/v1/user/avatar", {"Content-Length: 5000000"}), 401},
      {"avatar of an unknown session", Header("POST", "/v1/user/avatar", {stranger, "Content-Length: 5000000"}), 401},
      {"avatar without credentials, waiting for 100 Continue",
       Header("POST", "/v1/user/avatar", {"Content-Length: 5000000", "Expect: 100-continue"}), 401},
      {"sign-in larger than a sign-in", Header("POST", "/v1/user/auth/login", {"Content-Length: 1048576"}), 413},
      {"JSON route over 1 MiB", Header("POST", "/v1/notifications/", {session, "Content-Length: 1048577"}), 413},
      {"avatar over its file size and framing",
       Header("POST", "/v1/user/avatar", {session, "Content-Length: " + std::to_string(6 * kMiB)}), 413},
      {"documentation over its limit",
       Header("POST", "/v1/equipment/documentation/create", {session, "Content-Length: " + std::to_string(33 * kMiB)}),
       413},
      {"a path no route takes", Header("POST", "/v1/nothing", {"Content-Length: 100000"}), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(Port());
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Send(c.request));
    // Not a byte of the body is sent: the answer and the close come anyway.
    auto answer = raw.ReadToClose(4s);
    ASSERT_TRUE(answer) << "no answer without the body";
    EXPECT_EQ(StatusOf(*answer), c.status) << *answer;
    EXPECT_TRUE(SaysClose(*answer)) << *answer;
    EXPECT_EQ(answer->find("100 Continue"), std::string::npos);
  }
}

TEST_F(HttpLimits, AccessIsCheckedOnceWhetherABodyFollowsOrNot) {
  store::User user = MakeUser({"user_profile.api_keys"});
  store::UserApiKey key = test_support::MakeApiKey(Store(), user.Id);
  auto uses = [&] {
    auto row = Store().First<store::UserApiKey>("id = ?", {key.Id});
    return row ? row->UsageCount : -1;
  };
  // With a body the check runs before it is read, and the handler sees its user.
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--\r\n";
  auto withBody = test_support::Fetch(Port(), "POST", "/v1/user/avatar",
                                      {{"X-Api-Key", key.Token}, {"Content-Type", "multipart/form-data; boundary=b"}},
                                      form);
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->status, 400) << withBody->body;  // no file: the handler's own answer
  EXPECT_EQ(uses(), 1);
  auto without = test_support::Fetch(Port(), "GET", "/v1/user/", {{"X-Api-Key", key.Token}});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 200);
  EXPECT_EQ(uses(), 2);
}

TEST_F(HttpLimits, ChunkedBodyEndsAsSoonAsItPassesTheLimit) {
  Raw raw(Port());
  ASSERT_TRUE(raw.Send(Header("POST", "/v1/user/auth/login",
                              {"Transfer-Encoding: chunked", "Content-Type: application/json"})));
  // 4 KiB chunks: the third passes the sign-in's 8 KiB; nothing more is sent or ended.
  const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw.Send(chunk));
  auto answer = raw.ReadToClose(4s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(StatusOf(*answer), 413) << *answer;
}

TEST_F(HttpLimits, BodiesOfStrangersCostNoMemory) {
  // Each stranger announces a large body on a validated route (within its limit, or over it)
  // and sends 4 MiB of it. Were bodies read before the check, 32 * 4 MiB would be in memory.
  ASSERT_TRUE(std::ofstream("/proc/" + std::to_string(Pid()) + "/clear_refs") << "5");  // resets VmHWM
  const std::size_t before = StatusKiB(Pid(), "VmRSS");
  std::vector<Raw> strangers;
  for (int i = 0; i < 32; ++i) {
    strangers.emplace_back(Port());
    ASSERT_TRUE(strangers.back().Ok());
    std::string length = i % 2 == 0 ? "5000000" : "90000000";
    const char* path = i % 2 == 0 ? "/v1/user/avatar" : "/v1/notifications/";
    ASSERT_TRUE(strangers.back().Send(Header("POST", path, {"Content-Length: " + length})));
  }
  const std::string piece(256 * 1024, 'x');
  for (int round = 0; round < 16; ++round) {
    for (auto& s : strangers) (void)s.Send(piece);  // refused connections stop taking bytes
  }
  std::this_thread::sleep_for(300ms);  // what was sent has been taken in
  const std::size_t peak = StatusKiB(Pid(), "VmHWM");
  EXPECT_LT(peak > before ? peak - before : 0, 24u * 1024) << "KiB above " << before;
  for (auto& s : strangers) {
    auto answer = s.ReadToClose(4s);
    ASSERT_TRUE(answer);
    int status = StatusOf(*answer);
    EXPECT_TRUE(status == 401 || status == 413) << *answer;
  }
}

TEST_F(HttpLimits, BodiesInFlightShareOneBudget) {
  // Avatars of 5 MiB under a budget of 12 MiB: two are read at once, a third waits its turn.
  const std::string avatar = Header("POST", "/v1/user/avatar",
                                    {"X-Authorization: " + token_, "Content-Length: 5000000",
                                     "Content-Type: multipart/form-data; boundary=b", "Expect: 100-continue"});
  std::optional<Raw> first(std::in_place, Port());
  Raw second(Port());
  ASSERT_TRUE(first->Send(avatar));
  ASSERT_TRUE(second.Send(avatar));
  EXPECT_NE(first->ReadFor(500ms).find("HTTP/1.1 100 Continue"), std::string::npos);
  EXPECT_NE(second.ReadFor(500ms).find("HTTP/1.1 100 Continue"), std::string::npos);

  Raw third(Port());
  ASSERT_TRUE(third.Send(avatar));
  auto refused = third.ReadToClose(4s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(StatusOf(*refused), 503) << *refused;
  EXPECT_TRUE(SaysClose(*refused));

  // A body that ends gives its share back.
  first.reset();
  bool admitted = PollFor([&] {
    Raw next(Port());
    next.Send(avatar);
    return next.ReadFor(300ms).starts_with("HTTP/1.1 100 Continue");
  }, 3s);
  EXPECT_TRUE(admitted);
}

TEST_F(HttpLimits, TricklingClientsAreCutOffSteadyOnesAreNot) {
  auto closedAfter = [&](std::string header, std::string trickle) {
    Raw raw(Port());
    raw.Send(header);
    auto start = std::chrono::steady_clock::now();
    for (char c : trickle) {
      if (!raw.Send(std::string_view(&c, 1))) break;
      if (!raw.ReadFor(250ms).empty()) break;
      if (std::chrono::steady_clock::now() - start > 8s) break;
    }
    raw.ReadToClose(8s);
    return std::chrono::steady_clock::now() - start;
  };
  // A header, a byte every 250 ms: cut off after the read timeout, not after a minute.
  EXPECT_LT(closedAfter("", "GET /v1/user/ HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n"),
            kReadTimeout + 1500ms);
  // A body at the same pace: not after ten minutes either.
  EXPECT_LT(closedAfter(Header("POST", "/v1/user/auth/login", {"Content-Length: 4000"}), std::string(60, 'x')),
            kReadTimeout + 1500ms);

  // 640 KiB in pieces of 64 KiB every 400 ms: longer than the read timeout, but each piece in time.
  Raw steady(Port());
  ASSERT_TRUE(steady.Send(Header("POST", "/v1/notifications/",
                                 {"X-Authorization: " + token_, "Content-Type: application/json",
                                  "Content-Length: " + std::to_string(640 * 1024)})));
  const std::string piece(64 * 1024, ' ');
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(steady.Send(piece)) << "cut off after piece " << i;
  }
  auto answer = steady.ReadFor(3s);
  EXPECT_EQ(StatusOf(answer), 400) << answer;  // all spaces is no JSON: the handler saw the body

  // A tab that says nothing for longer than the read timeout is no slow client.
  auto tab = ConnectWs(token_);
  ASSERT_TRUE(tab);
  std::this_thread::sleep_for(2 * kReadTimeout);
  EXPECT_FALSE(tab->WaitForEnd(300ms));
}

TEST_F(HttpLimits, ConnectionsPerAddressAreCappedTabsIncluded) {
  auto servedFrom = [&](const char* from) {
    Raw raw(Port(), from);
    raw.Send(Header("GET", "/v1/nothing", {}));
    auto answer = raw.ReadFor(1000ms);
    return StatusOf(answer);
  };
  // One address holds its share with idle connections; the next from it is turned away,
  // others are served.
  {
    std::vector<Raw> held;
    for (std::size_t i = 0; i < kPerAddress; ++i) {
      held.emplace_back(Port(), "127.0.0.2");
      ASSERT_TRUE(held.back().Ok());
    }
    std::this_thread::sleep_for(100ms);
    Raw over(Port(), "127.0.0.2");
    auto refused = over.ReadToClose(1000ms);
    ASSERT_TRUE(refused) << "not closed";
    EXPECT_EQ(StatusOf(*refused), 503) << *refused;
    EXPECT_TRUE(SaysClose(*refused));
    EXPECT_EQ(servedFrom("127.0.0.3"), 404);
  }
  EXPECT_TRUE(PollFor([&] { return servedFrom("127.0.0.2") == 404; }, 3s));

  // Tabs count for as long as they are open.
  std::vector<test_support::WsClient> tabs;
  for (std::size_t i = 0; i < kPerAddress; ++i) {
    auto tab = ConnectWs(token_);
    ASSERT_TRUE(tab) << i << ": " << tab.error().message;
    tabs.push_back(std::move(*tab));
  }
  std::this_thread::sleep_for(2 * kReadTimeout);  // the HTTP read timeout does not end them
  EXPECT_EQ(servedFrom("127.0.0.1"), 503);
  for (auto& tab : tabs) tab.Close();
  EXPECT_TRUE(PollFor([&] { return servedFrom("127.0.0.1") == 404; }, 4s));
}

TEST_F(HttpLimits, AcceptFailuresAreReportedOnceASecond) {
  // Out of descriptors: a few above what the server holds now.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid()) + "/fd")) {
    ++open;
  }
  rlimit before{};
  ASSERT_EQ(prlimit(Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = open + 4;
  ASSERT_EQ(prlimit(Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  const std::string stderrBefore = Server().Stderr();
  {
    std::vector<Raw> flood;
    for (int i = 0; i < 40; ++i) flood.emplace_back(Port(), "127.0.0.4");
    std::this_thread::sleep_for(3500ms);
    ASSERT_EQ(prlimit(Pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  }
  std::string lines = Server().Stderr().substr(stderrBefore.size());
  std::size_t count = 0;
  for (auto at = lines.find("Failed to accept connection"); at != std::string::npos;
       at = lines.find("Failed to accept connection", at + 1)) {
    ++count;
  }
  EXPECT_GE(count, 1u) << lines;
  EXPECT_LE(count, 5u) << lines;
  EXPECT_NE(lines.find("times since the last report"), std::string::npos) << lines;
  // Served again once descriptors are back.
  EXPECT_TRUE(PollFor([&] {
    auto res = test_support::Fetch(Port(), "GET", "/v1/nothing");
    return res && res->status == 404;
  }, 3s)) << Server().Stderr().substr(stderrBefore.size());
}

TEST_F(HttpLimits, DescriptorLimitIsRaisedAtStart) {
  std::ifstream in("/proc/" + std::to_string(Pid()) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    return;
  }
  FAIL() << "no descriptor limit in /proc/" << Pid() << "/limits";
}

}  // namespace
}  // namespace security_test
