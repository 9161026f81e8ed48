#pragma once
// A small stand-in for the inventory service (Ostrel): HTTP/1.1 on 127.0.0.1 with a port chosen
// by the system, served by one thread, one request per connection. It answers
//   GET /api/stock/?...           {"count", "next", "previous", "results"} from SetStockList
//                                 (or the raw text of SetStockListBody)
//   GET /api/stock/<id>/          the item of SetItem, 404 for unknown ids; ids of HangOn are
//                                 read and never answered (until destroyed)
//   GET /<path>                   the bytes of SetFile (sent as image/jpeg), a redirect of
//                                 SetRedirect, else 404
// and 401 to any request whose "Authorization" is not "Token " + token.
//
//   test_support::FakeInventory ostrel("secret");
//   cfg.OstrelAPI = {ostrel.Url(), "secret"};
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"

namespace test_support {

class FakeInventory {
 public:
  struct Received {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
  };

  explicit FakeInventory(std::string token = "ostrel-test-token");
  ~FakeInventory();
  FakeInventory(const FakeInventory&) = delete;
  FakeInventory& operator=(const FakeInventory&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"
  const std::string& Token() const { return token_; }

  void SetStockList(nlohmann::json results);
  void SetStockListBody(std::string raw);
  void SetItem(const std::string& id, nlohmann::json item);
  void HangOn(const std::string& id);
  // `path` without the leading "/", matched after percent-decoding the request path.
  void SetFile(const std::string& path, std::string bytes);
  // Answers `path` (as SetFile) with 302 and "Location: <location>".
  void SetRedirect(const std::string& path, std::string location);

  std::vector<Received> Requests() const;

 private:
  struct Answer {
    bool hang = false;
    int status = 200;
    std::string contentType;
    std::string body;
    std::string location;
  };
  Answer Respond(const Received& r) const;
  void Run();

  std::string token_;
  fake_http::Listener listener_{"FakeInventory"};

  mutable std::mutex mu_;
  std::string stockListBody_;                  // guarded by mu_
  std::map<std::string, std::string> items_;   // guarded by mu_
  std::set<std::string> hanging_;              // guarded by mu_
  std::map<std::string, std::string> files_;   // guarded by mu_
  std::map<std::string, std::string> redirects_;  // guarded by mu_
  std::vector<Received> received_;             // guarded by mu_

  std::thread thread_;
};

}  // namespace test_support
