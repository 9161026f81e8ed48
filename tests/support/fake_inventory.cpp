#include "support/fake_inventory.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace test_support {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Unknown";
  }
}

struct Connection {
  int fd = -1;
  std::string buffer;
  bool answered = false;  // or hanging: further bytes are dropped
};

}  // namespace

FakeInventory::FakeInventory(std::string token) : token_(std::move(token)) {
  SetStockList(nlohmann::json::array());
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("FakeInventory: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeInventory::~FakeInventory() {
  char byte = 1;
  (void)!::write(wake_fds_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string FakeInventory::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeInventory::SetStockList(nlohmann::json results) {
  nlohmann::json body = {{"count", results.size()}, {"next", nullptr}, {"previous", nullptr},
                         {"results", std::move(results)}};
  SetStockListBody(body.dump());
}

void FakeInventory::SetStockListBody(std::string raw) {
  std::lock_guard lock(mu_);
  stockListBody_ = std::move(raw);
}

void FakeInventory::SetItem(const std::string& id, nlohmann::json item) {
  std::lock_guard lock(mu_);
  items_[id] = item.dump();
}

void FakeInventory::HangOn(const std::string& id) {
  std::lock_guard lock(mu_);
  hanging_.insert(id);
}

void FakeInventory::SetFile(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(bytes);
}

void FakeInventory::SetRedirect(const std::string& path, std::string location) {
  std::lock_guard lock(mu_);
  redirects_[path] = std::move(location);
}

std::vector<FakeInventory::Received> FakeInventory::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

FakeInventory::Answer FakeInventory::Respond(const Received& r) const {
  std::lock_guard lock(mu_);
  auto auth = r.headers.find("authorization");
  if (auth == r.headers.end() || auth->second != "Token " + token_) {
    return {false, 401, "application/json", R"({"detail":"Invalid token."})"};
  }
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/api/stock/") return {false, 200, "application/json", stockListBody_};
  if (path.starts_with("/api/stock/") && path.ends_with("/")) {
    std::string id = path.substr(11, path.size() - 12);
    if (hanging_.contains(id)) return {true, 0, "", ""};
    if (auto it = items_.find(id); it != items_.end()) return {false, 200, "application/json", it->second};
    return {false, 404, "application/json", R"({"detail":"Not found."})"};
  }
  if (auto it = files_.find(PercentDecode(path.substr(1))); it != files_.end()) {
    return {false, 200, "image/jpeg", it->second};
  }
  if (auto it = redirects_.find(PercentDecode(path.substr(1))); it != redirects_.end()) {
    return {false, 302, "text/plain", "moved", it->second};
  }
  return {false, 404, "text/html", "<h1>Not Found</h1>"};
}

void FakeInventory::Run() {
  std::vector<Connection> conns;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), -1);
    if (fds[0].revents != 0) break;

    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      if (fds[i + 2].revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
      if (n <= 0) {  // also how a client that gave up on a hanging answer leaves
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      if (c.answered) continue;
      c.buffer.append(chunk, static_cast<size_t>(n));
      size_t head_end = c.buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;

      Received r;
      std::string head = c.buffer.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.find(' ', sp1 + 1);
      r.method = request_line.substr(0, sp1);
      r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (size_t colon = line.find(':'); colon != std::string::npos) {
          r.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        }
        pos = end + 2;
      }
      Answer a = Respond(r);
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
      }
      c.answered = true;
      if (a.hang) continue;
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) +
                        "\r\nContent-Type: " + a.contentType + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                        (a.location.empty() ? "" : "\r\nLocation: " + a.location) + "\r\nConnection: close\r\n\r\n" +
                        a.body;
      SendAll(c.fd, out);
      ::close(c.fd);
      c.fd = -1;
    }
    std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });

    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back(Connection{.fd = fd});
    }
  }
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace test_support
