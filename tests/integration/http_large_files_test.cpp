// Large public files through the real binary: streamed byte-exactly to several clients at once
// with little memory, and under a deadline on progress, so a slow reader that keeps reading is
// served to the end while one that stops is cut off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/suite_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBigSize = 200ull * 1024 * 1024;
constexpr std::uint64_t kSlowSize = 16ull * 1024 * 1024;
constexpr const char* kBigPath = "/grouptasks/big/step.bin";
constexpr const char* kSlowPath = "/grouptasks/big/slow.bin";
// The server's deadline on progress in this suite.
constexpr auto kTransferTimeout = 1000ms;

// File content: the little-endian index of each 8-byte word, so that a byte at a wrong
// offset never matches.
void FillPattern(std::uint64_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t at = offset + i;
    out[i] = static_cast<char>(((at / 8) >> (8 * (at % 8))) & 0xff);
  }
}

void WritePatternFile(const std::string& path, std::uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    FillPattern(at, block.data(), n);
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

// Resident memory figures of a process in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// A GET read straight from the socket and checked against the pattern as it arrives, so the
// test holds no copy of the file.
struct Download {
  int status = 0;
  std::uint64_t contentLength = 0;
  std::uint64_t received = 0;
  bool exact = true;   // every received byte matched
  bool ended = false;  // the server closed the connection (read returned 0 or an error)
};

class RawConnection {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer, so a slow reader is felt at once.
  explicit RawConnection(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads the answer's header into `d`; false when the connection ended first.
  bool ReadHeader(Download& d) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    d.status = std::stoi(head.substr(9, 3));
    auto at = head.find("Content-Length: ");
    if (at != std::string::npos) d.contentLength = std::stoull(head.substr(at + 16));
    return true;
  }

  // Reads up to `limit` body bytes (or to the end) in reads of at most `piece` bytes,
  // checking each against the pattern; `pause` between reads.
  void ReadBody(Download& d, std::uint64_t limit, std::size_t piece, std::chrono::milliseconds pause = 0ms) {
    std::vector<char> got(piece), want(piece);
    while (d.received < limit) {
      auto n = ::recv(fd_, got.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - d.received)), 0);
      if (n <= 0) {
        d.ended = true;
        return;
      }
      FillPattern(d.received, want.data(), static_cast<std::size_t>(n));
      if (std::memcmp(got.data(), want.data(), static_cast<std::size_t>(n)) != 0) d.exact = false;
      d.received += static_cast<std::uint64_t>(n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string Get(const char* path) { return std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

class HttpLargeFiles : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() {
    StartServer({.environment = {{"HTTP_TRANSFER_TIMEOUT_MS", std::to_string(kTransferTimeout.count())}},
                 .prepare = [](test_support::ServerProcess& server) {
                   WritePatternFile(server.Path(std::string("public") + kBigPath), kBigSize);
                   WritePatternFile(server.Path(std::string("public") + kSlowPath), kSlowSize);
                 }});
  }

  static Download Fetch(const char* path) {
    Download d;
    RawConnection conn(Port());
    if (!conn.Send(Get(path)) || !conn.ReadHeader(d)) return d;
    conn.ReadBody(d, d.contentLength, 1 << 20);
    return d;
  }
};

TEST_F(HttpLargeFiles, BigFileIsSentExactlyAndHeadGivesItsLength) {
  Download d = Fetch(kBigPath);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.contentLength, kBigSize);
  EXPECT_EQ(d.received, kBigSize);
  EXPECT_TRUE(d.exact);

  auto head = test_support::HttpClient::Connect("127.0.0.1", Port());
  ASSERT_TRUE(head);
  ASSERT_TRUE(head->SendRaw(std::string("HEAD ") + kBigPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto answer = head->ReadResponse(true);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Content-Length"), std::to_string(kBigSize));
  EXPECT_EQ(answer->Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*");
  // The connection stays usable: no body followed the HEAD answer.
  auto next = head->Request("GET", "/grouptasks/big/missing.bin");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 404);
}

TEST_F(HttpLargeFiles, ConcurrentDownloadsMemoryStaysBounded) {
  const pid_t pid = Server().Pid();
  ASSERT_GT(pid, 0);
  // Start the peak from here ("5" resets VmHWM to the current RSS).
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const long before = StatusKiB(pid, "VmRSS");
  ASSERT_GT(before, 0);

  constexpr int kClients = 4;
  std::vector<Download> downloads(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { downloads[i] = Fetch(kBigPath); });
  for (auto& t : clients) t.join();

  for (const auto& d : downloads) {
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.received, kBigSize);
    EXPECT_TRUE(d.exact);
  }
  const long peak = StatusKiB(pid, "VmHWM");
  // Holding the file once would take 200 MiB; a few chunks per download take well under 64.
  EXPECT_LT(peak - before, 64 * 1024) << before << " KiB -> peak " << peak << " KiB";
}

TEST_F(HttpLargeFiles, SlowReaderThatKeepsReadingIsNotCut) {
  Download d;
  RawConnection conn(Port(), 64 * 1024);
  ASSERT_TRUE(conn.Send(Get(kSlowPath)));
  ASSERT_TRUE(conn.ReadHeader(d));
  auto start = std::chrono::steady_clock::now();
  // About 3 MiB/s: the whole transfer takes several deadlines, but bytes move all the time.
  conn.ReadBody(d, d.contentLength, 64 * 1024, 20ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.received, kSlowSize);
  EXPECT_TRUE(d.exact);
  EXPECT_FALSE(d.ended);
  // Shows that the test measured what it means to (not a timing requirement of the server).
  EXPECT_GT(took, 2 * kTransferTimeout);
}

TEST_F(HttpLargeFiles, StalledReaderIsCutOff) {
  Download d;
  RawConnection conn(Port(), 64 * 1024);
  ASSERT_TRUE(conn.Send(Get(kSlowPath)));
  ASSERT_TRUE(conn.ReadHeader(d));
  // Stop reading: the socket buffers fill, nothing moves, and the deadline passes.
  std::this_thread::sleep_for(3 * kTransferTimeout);
  conn.ReadBody(d, d.contentLength, 1 << 20);
  EXPECT_TRUE(d.ended);
  EXPECT_LT(d.received, kSlowSize);
  EXPECT_TRUE(d.exact);
}

TEST_F(HttpLargeFiles, SlowUploadThatKeepsSendingIsRead) {
  RawConnection conn(Port());
  constexpr std::size_t kPieces = 30;
  constexpr std::size_t kPiece = 256;  // 7.5 KiB in all, within what a path without a route takes
  ASSERT_TRUE(conn.Send("POST /v1/nothing HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                        "Content-Length: " + std::to_string(kPieces * kPiece) + "\r\n\r\n"));
  // 30 pieces 100 ms apart: three times the answers' deadline on progress, which is not the
  // uploads' (they have a least rate, HTTP_READ_TIMEOUT_MS, that this keeps well above).
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(conn.Send(std::string(kPiece, 'x'))) << i;
    std::this_thread::sleep_for(100ms);
  }
  Download d;
  ASSERT_TRUE(conn.ReadHeader(d));
  EXPECT_EQ(d.status, 404);
}

}  // namespace
