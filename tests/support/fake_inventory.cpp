/*
 * One thread runs a poll loop that accepts connections, collects each request head, asks Respond
 * for an answer and records the request. Tests change the canned answers from their own thread, so
 * both sides take mu_ around the shared maps and the request list. The connections themselves
 * belong to the loop alone and need no lock. Destruction wakes the poll and joins the thread.
 */
#include "support/fake_inventory.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace test_support {

using fake_http::SendAll;

namespace {

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and hexadecimal, since std::stoi throws on other text. "%2F"
    // becomes "/", while "%zz" or a trailing "%2" stays as written.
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
  // Set before the thread starts, so even the first request finds a valid empty list.
  SetStockList(nlohmann::json::array());
  thread_ = std::thread([this] { Run(); });
}

FakeInventory::~FakeInventory() {
  // The poll has no timeout; without the wake-up the join could wait forever.
  listener_.Wake();
  if (thread_.joinable()) thread_.join();
}

std::string FakeInventory::Url() const { return listener_.Url(); }

void FakeInventory::SetStockList(nlohmann::json results) {
  // Braced initializers are evaluated left to right, so the size is read before `results` is moved
  // away.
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
  // Held for the whole lookup. The Answer gets copies of the texts, so it stays valid when a
  // setter replaces them later.
  std::lock_guard lock(mu_);
  auto auth = r.headers.find("authorization");
  // Checked before the path, so an unknown path without the token gives 401, not 404.
  if (auth == r.headers.end() || auth->second != "Token " + token_) {
    return {false, 401, "application/json", R"({"detail":"Invalid token."})"};
  }
  std::string path = r.target.substr(0, r.target.find('?'));
  // The bare list path must be handled first: it also passes the next test, where size() - 12
  // would wrap around.
  if (path == "/api/stock/") return {false, 200, "application/json", stockListBody_};
  if (path.starts_with("/api/stock/") && path.ends_with("/")) {
    // The prefix is 11 characters and the final slash one more: "/api/stock/42/" has 14, leaving 2
    // for "42".
    std::string id = path.substr(11, path.size() - 12);
    // Hanging wins over an item set for the same id.
    if (hanging_.contains(id)) return {true, 0, "", ""};
    if (auto it = items_.find(id); it != items_.end()) return {false, 200, "application/json", it->second};
    return {false, 404, "application/json", R"({"detail":"Not found."})"};
  }
  // A file wins over a redirect set for the same path.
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
    fds.push_back({listener_.WakeFd(), POLLIN, 0});
    fds.push_back({listener_.Fd(), POLLIN, 0});
    // Connection i sits at fds[i + 2], so `conns` must keep its order and size until the walk
    // below is done.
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
      // Still read after the request was taken, so that a disconnect is noticed.
      if (c.answered) continue;
      c.buffer.append(chunk, static_cast<size_t>(n));
      // The head alone completes a request; a body is neither awaited nor recorded.
      auto head = fake_http::ParseHead(c.buffer);
      if (!head) continue;
      Received r{std::move(head->method), std::move(head->target), std::move(head->headers)};
      Answer a = Respond(r);
      {
        // Taken only after Respond has released mu_, which is not recursive. Recording before
        // sending means a client holding its answer can already find the request in Requests().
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
      // Only marked here; erasing inside the walk would shift the indexes against `fds`.
      c.fd = -1;
    }
    std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });

    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back(Connection{.fd = fd});
    }
  }
  // Clients left hanging are released here, when the server stops.
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace test_support
