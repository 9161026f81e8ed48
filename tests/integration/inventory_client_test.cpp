// The inventory service client, the machine list and the thumbnail relay against a fake
// service: filtering, the request sent, answers the service gives (garbage, 401, 404, none),
// and the time limit. None of these need the database.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "http/validation.hpp"
#include "inventory/equipment.hpp"
#include "inventory/machines.hpp"
#include "inventory/ostrel_client.hpp"
#include "log/log.hpp"
#include "support/fake_inventory.hpp"
#include "support/fake_log_manager.hpp"
#include "support/server_process.hpp"
#include "support/capture_sink.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeInventory;
using test_support::FakeLogManager;

using test_support::CaptureSink;

// Each test gets a new fixture object, so the two fakes and what they recorded start empty. The
// config, the time limits, the log manager URL and the default logger are process-wide, which is
// why SetUp sets them again before every test.
class InventoryClient : public testing::Test {
 protected:
  void SetUp() override {
    http::ValidatorInit();
    sink_ = CapturingDefaultLogger();
    // The sink outlives each test. Without clearing it, a line logged by an earlier test could
    // satisfy an AnyContains check in this one.
    sink_->Clear();
    logging::SetLogManagerServerUrl(logManager_.Url());
    UseService(ostrel_.Url(), ostrel_.Token());
    // Puts back the normal limits, because HangingServiceEndsAtTheTimeLimit shortens them for the
    // whole process.
    inventory::SetOstrelRequestTimeouts(inventory::kOstrelRequestTimeout, inventory::kOstrelConnectTimeout);
  }

  void TearDown() override {
    // The token must not reach any log line, whatever the test did.
    for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find(ostrel_.Token()), std::string::npos) << line;
    for (const auto& body : logManager_.Bodies()) EXPECT_EQ(body.find(ostrel_.Token()), std::string::npos) << body;
    // The fake log manager is a member and is destroyed after TearDown, so its address is taken
    // out of the global setting while it is still alive.
    logging::SetLogManagerServerUrl("");
  }

  // The audit forwarder's thread logs each line's outcome through the default logger, possibly
  // after the test that sent the line has ended. So the capturing logger is installed once and
  // never replaced or freed while that thread may still reach it.
  static std::shared_ptr<CaptureSink> CapturingDefaultLogger() {
    // The static initialiser runs once however many tests call this. The inner static logger keeps
    // its own reference, so the logger survives even if the default is changed. Debug level
    // matters because the default level would drop debug lines before the sink, and the token
    // check in TearDown would miss them.
    static const auto sink = [] {
      auto s = std::make_shared<CaptureSink>();
      static const auto logger = std::make_shared<spdlog::logger>("capture", s);
      logger->set_level(spdlog::level::debug);
      spdlog::set_default_logger(logger);
      return s;
    }();
    return sink;
  }

  // Replaces the whole config: everything except OstrelAPI goes back to its default. Tests call it
  // again after SetUp to switch to a wrong token or a bad address.
  static void UseService(const std::string& base, const std::string& token) {
    config::Config cfg;
    cfg.OstrelAPI = {base, token};
    config::SetCfg(cfg);
  }

  static http::Request Post(std::string body, std::string contentType = "application/json") {
    http::Request c;
    c.method = "POST";
    c.headers = {{"Content-Type", std::move(contentType)}};
    c.body = std::move(body);
    c.locals["userId"] = "user-1";
    return c;
  }

  // The id is placed in the route parameter unchanged, so malformed ids reach the handler's own
  // check.
  static http::Request Thumbnail(const std::string& id) {
    http::Request c;
    c.method = "GET";
    c.params["stockItemId"] = id;
    return c;
  }

  bool WaitForAudit(const std::string& text) { return logManager_.WaitForBody(text); }

  // Builds one stock entry in the service's format. For example, Item(7, "first", "a") has pk 70
  // and thumbnail "/media/thumbs/a.png". Notes are passed as json so that a test can send null as
  // well as text.
  static json Item(std::int64_t part, json notes, const std::string& name) {
    return {{"pk", part * 10}, {"notes", notes}, {"status", 10}, {"part", part},
            {"part_detail", {{"name", name}, {"thumbnail", "/media/thumbs/" + name + ".png"}, {"pk", part}}}};
  }

  // A distinctive value, so that finding it in a log line or audit body can only mean the token
  // leaked.
  FakeInventory ostrel_{"0strel-s3cret-t0ken"};
  FakeLogManager logManager_;
  std::shared_ptr<CaptureSink> sink_;
};

TEST_F(InventoryClient, MachinesFilteredByWhiteAndBlackList) {
  // Part 7 occurs twice, so a filter has to act on every matching entry and keep the service's
  // order.
  ostrel_.SetStockList(json::array({Item(7, "first", "a"), Item(8, nullptr, "b"), Item(9, "", "c"), Item(7, "x", "d")}));
  // An empty or null list does not filter, the blacklist wins over the whitelist, and keys match
  // whatever their case. For example, "whitelistparts": [7, 9] drops only part 8, leaving a, c and
  // d.
  struct Case {
    const char* body;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"Location": 3})", {"a", "b", "c", "d"}},
      {R"({"WhitelistParts": [], "BlacklistParts": []})", {"a", "b", "c", "d"}},
      {R"({"WhitelistParts": [7], "BlacklistParts": [7]})", {}},
      {R"({"whitelistparts": [7, 9]})", {"a", "c", "d"}},
      {R"({"BlacklistParts": [8, 9], "WhitelistParts": null})", {"a", "d"}},
      {R"({"WhitelistParts": [1]})", {}},
  };
  for (const auto& tc : cases) {
    auto c = Post(tc.body);
    auto r = inventory::GetMachines(c);
    ASSERT_EQ(r.status, 200) << tc.body;
    auto answer = json::parse(r.body);
    ASSERT_TRUE(answer.is_array()) << r.body;
    std::vector<std::string> names;
    for (const auto& m : answer) names.push_back(m["part_detail"]["Name"]);
    EXPECT_EQ(names, tc.names) << tc.body;
  }

  auto c = Post(R"({})");
  auto r = inventory::GetMachines(c);
  ASSERT_EQ(r.status, 200);
  // Comparing the exact text pins what parsing would hide: the key order, null notes turned into
  // "", and pk left out of the answer.
  EXPECT_EQ(r.body,
            R"([{"Notes":"first","Status":10,"Part":7,"part_detail":{"Name":"a","Thumbnail":"/media/thumbs/a.png"}},)"
            R"({"Notes":"","Status":10,"Part":8,"part_detail":{"Name":"b","Thumbnail":"/media/thumbs/b.png"}},)"
            R"({"Notes":"","Status":10,"Part":9,"part_detail":{"Name":"c","Thumbnail":"/media/thumbs/c.png"}},)"
            R"({"Notes":"x","Status":10,"Part":7,"part_detail":{"Name":"d","Thumbnail":"/media/thumbs/d.png"}}])");

  auto requests = ostrel_.Requests();
  ASSERT_FALSE(requests.empty());
  // The first request came from the case with Location 3, the last from the empty body, which
  // falls back to location 0. Neither carries the part lists, so that filtering is done on the
  // answer.
  EXPECT_EQ(requests.front().target, "/api/stock/?search=&offset=0&limit=50&location=3&part_detail=true&in_stock=0");
  EXPECT_EQ(requests.back().target, "/api/stock/?search=&offset=0&limit=50&location=0&part_detail=true&in_stock=0");
  EXPECT_EQ(requests.back().headers["authorization"], "Token " + ostrel_.Token());
  EXPECT_EQ(requests.back().method, "GET");
}

TEST_F(InventoryClient, MachinesBadBodyIs400WithoutAskingTheService) {
  // Each entry breaks one rule: the wrong content type on valid JSON, a string or fraction where
  // an integer belongs, a number instead of a list, an array at the top, or truncated JSON.
  for (auto [body, type] : std::vector<std::pair<std::string, std::string>>{
           {R"({"Location": 1})", "text/plain"},
           {R"({"Location": "1"})", "application/json"},
           {R"({"WhitelistParts": ["7"]})", "application/json"},
           {R"({"BlacklistParts": 7})", "application/json"},
           {R"({"BlacklistParts": [1.5]})", "application/json"},
           {R"([1])", "application/json"},
           {"{", "application/json"},
       }) {
    auto c = Post(body, type);
    EXPECT_EQ(inventory::GetMachines(c).status, 400) << body;
  }
  EXPECT_TRUE(sink_->AnyContains("error|Failed to parse body, err: "));
  EXPECT_TRUE(ostrel_.Requests().empty());
}

TEST_F(InventoryClient, MachinesGarbageFromTheServiceIs500) {
  // The bodies go wrong at different depths: not JSON, the wrong top-level type, "results" not a
  // list, an element of the wrong type, a field of the wrong type, and nothing at all.
  for (std::string garbage : {"<html>oops</html>", "[]", R"({"results": {"a": 1}})", R"({"results": [{"part": "7"}]})",
                              R"({"results": [5]})", ""}) {
    ostrel_.SetStockListBody(garbage);
    auto c = Post("{}");
    EXPECT_EQ(inventory::GetMachines(c).status, 500) << garbage;
  }
  EXPECT_TRUE(sink_->AnyContains("error|Failed to unmarshal json, err: "));

  // No results at all is an empty machine list, not a failure.
  ostrel_.SetStockListBody(R"({"count": 0})");
  auto c = Post("{}");
  auto r = inventory::GetMachines(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(InventoryClient, WrongTokenGives401LinesAnd500) {
  UseService(ostrel_.Url(), "wrong-token");
  auto direct = inventory::OstrelApiRequestClient("GET", ostrel_.Url() + "/api/stock/1/");
  // A refused request still yields a result carrying the status. An empty result is kept for
  // requests that could not be made, as with the token containing a line break.
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->StatusCode, 401);
  EXPECT_EQ(direct->Body, "");  // the service's own body is dropped

  auto c = Post("{}");
  // The 401 reaches GetMachines as an empty body, which then fails to parse. That is why both the
  // authorization line and the unmarshal line are expected.
  EXPECT_EQ(inventory::GetMachines(c).status, 500);
  EXPECT_TRUE(sink_->AnyContains("error|ostrel not authorized, code: 401"));
  EXPECT_TRUE(sink_->AnyContains("error|Failed to unmarshal json, err: "));
  // Audit lines are forwarded on another thread, so this has to wait, whereas the sink can be
  // checked at once.
  EXPECT_TRUE(WaitForAudit("OstrelApiRequestClient err: ostrel not authorized statusCode: 401"));
  // TearDown searches only for the fake's real token, so the wrong one is checked here.
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("wrong-token"), std::string::npos) << line;
}

TEST_F(InventoryClient, UnknownStockItemGives404Lines) {
  auto r = inventory::OstrelApiRequestClient("GET", ostrel_.Url() + "/api/stock/12345/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_EQ(r->Body, "");
  EXPECT_TRUE(sink_->AnyContains("error|Ostrel stock item not found, code: 404"));
  EXPECT_TRUE(WaitForAudit("OstrelApiRequestClient err: ostrel stock item not found statusCode: 404"));

  auto c = Thumbnail("12345");
  // The service's 404 for an item is not passed on; the caller sees 500.
  EXPECT_EQ(inventory::GetEquipmentThumbnail(c).status, 500);
}

TEST_F(InventoryClient, UnreachableOrUnusableAddressIs500) {
  UseService("http://127.0.0.1:" + std::to_string(test_support::FreePort()), ostrel_.Token());
  auto c = Post("{}");
  EXPECT_EQ(inventory::GetMachines(c).status, 500);
  EXPECT_TRUE(sink_->AnyContains("error|Ostrel api request error: "));

  for (std::string base : {"ftp://127.0.0.1", "", "http://[::1"}) {
    UseService(base, ostrel_.Token());
    auto m = Post("{}");
    EXPECT_EQ(inventory::GetMachines(m).status, 500) << base;
  }
  EXPECT_TRUE(sink_->AnyContains("error|Failed to parse request, err: unsupported protocol scheme \"ftp\""));

  // A line break in the token would add a header of its own.
  UseService(ostrel_.Url(), "abc\r\nX-Evil: 1");
  EXPECT_FALSE(inventory::OstrelApiRequestClient("GET", ostrel_.Url() + "/api/stock/1/"));
  EXPECT_TRUE(ostrel_.Requests().empty());
}

TEST_F(InventoryClient, HangingServiceEndsAtTheTimeLimit) {
  ostrel_.HangOn("77");
  inventory::SetOstrelRequestTimeouts(1000ms, 1000ms);
  auto started = std::chrono::steady_clock::now();
  auto c = Thumbnail("77");
  EXPECT_EQ(inventory::GetEquipmentThumbnail(c).status, 500);
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the limit ended the call, not an immediate failure, with 100ms of
  // slack for timing. The upper bound shows that the call did not hang.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(sink_->AnyContains("error|Ostrel api request error: "));
  EXPECT_TRUE(sink_->AnyContains("timed out"));
}

TEST_F(InventoryClient, ThumbnailIsRelayedAsPng) {
  // The explicit length is needed because of the embedded zero byte: without it the string would
  // stop after 10 of its 17 bytes, and the test would not show that binary data survives the
  // relay.
  std::string bytes("\xff\xd8\xff\xe0 jpeg \0 bytes", 17);
  ostrel_.SetItem("5", {{"pk", 5}, {"part_detail", {{"thumbnail", "media/thumbs/part 5?v=1.jpg"}}}});
  ostrel_.SetFile("media/thumbs/part 5?v=1.jpg", bytes);
  auto c = Thumbnail("5");
  auto r = inventory::GetEquipmentThumbnail(c);
  EXPECT_EQ(r.status, 200);
  // The type is fixed and does not follow the file, whose name ends in .jpg here.
  EXPECT_EQ(r.HeaderValue("Content-Type"), "image/png");
  EXPECT_EQ(r.body, bytes);
  // The service's path stays a path: its space and "?" are encoded, not a query.
  EXPECT_EQ(ostrel_.Requests().back().target, "/media/thumbs/part%205%3Fv%3D1.jpg");

  // A thumbnail the service does not have: its empty 404 answer, still as image/png.
  ostrel_.SetItem("6", {{"part_detail", {{"thumbnail", "media/none.png"}}}});
  auto missing = Thumbnail("6");
  auto r404 = inventory::GetEquipmentThumbnail(missing);
  EXPECT_EQ(r404.status, 200);
  EXPECT_EQ(r404.HeaderValue("Content-Type"), "image/png");
  EXPECT_EQ(r404.body, "");
}

TEST_F(InventoryClient, RedirectsAreNotFollowed) {
  ostrel_.SetItem("8", {{"part_detail", {{"thumbnail", "media/moved.png"}}}});
  // The target exists on the same fake, so a client that followed the redirect would succeed and
  // return "real image".
  ostrel_.SetRedirect("media/moved.png", ostrel_.Url() + "/media/real.png");
  ostrel_.SetFile("media/real.png", "real image");
  auto c = Thumbnail("8");
  auto r = inventory::GetEquipmentThumbnail(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "moved");  // the redirect's own body, relayed as it came
  EXPECT_EQ(ostrel_.Requests().back().target, "/media/moved.png");
}

TEST_F(InventoryClient, ThumbnailBadInputAndOddItems) {
  for (std::string id : {"12a", " 12", "", "../1"}) {
    auto c = Thumbnail(id);
    EXPECT_EQ(inventory::GetEquipmentThumbnail(c).status, 400) << id;
  }
  // Ids are checked before anything is sent, so "../1" never becomes part of a service path.
  EXPECT_TRUE(ostrel_.Requests().empty());

  // Items 1 to 4 have no part_detail, a string in its place, a null thumbnail, and an array
  // instead of an object. Each must end as a 500, not as an escaping exception.
  ostrel_.SetItem("1", {{"pk", 1}});
  ostrel_.SetItem("2", {{"part_detail", "x"}});
  ostrel_.SetItem("3", {{"part_detail", {{"thumbnail", nullptr}}}});
  ostrel_.SetItem("4", json::array());
  for (std::string id : {"1", "2", "3", "4"}) {
    auto c = Thumbnail(id);
    EXPECT_EQ(inventory::GetEquipmentThumbnail(c).status, 500) << id;
  }
}

TEST(InventoryEncodeUrlPath, KeepsPathsAndEscapes) {
  EXPECT_EQ(inventory::EncodeUrlPath("/media/a-b_c.~1/x.png"), "/media/a-b_c.~1/x.png");
  EXPECT_EQ(inventory::EncodeUrlPath("a b#c?d@e"), "a%20b%23c%3Fd%40e");
  // A valid escape such as %20 is kept and not encoded twice. A "%" without two hex digits after
  // it, as in "%zz" or at the end, becomes %25.
  EXPECT_EQ(inventory::EncodeUrlPath("a%20b%zz%"), "a%20b%25zz%25");
}

TEST(InventoryEditLocks, SameKeyWaitsOtherKeysDoNot) {
  inventory::detail::KeyedMutex locks;
  std::atomic<bool> secondHeld{false};
  // Declared outside the block so that it can be joined after the first lock has been released.
  std::thread second;
  {
    auto a = locks.Lock("doc-1");
    { auto other = locks.Lock("doc-2"); }  // a different entry is free
    second = std::thread([&] {
      auto b = locks.Lock("doc-1");
      // Set only once the lock is held, so the flag shows whether the second thread got past the
      // wait.
      secondHeld = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(secondHeld);
    // The holder and the waiter share the single entry for doc-1, and the one for doc-2 went away
    // with its lock.
    EXPECT_EQ(locks.Entries(), 1u);
  }
  // The join has to come after the block: the second thread needs the lock held by a, so joining
  // while a is alive would deadlock.
  second.join();
  EXPECT_TRUE(secondHeld);
  EXPECT_EQ(locks.Entries(), 0u);  // released when unused
}

}  // namespace
