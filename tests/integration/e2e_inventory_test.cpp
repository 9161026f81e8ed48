// Machines, the thumbnail relay and equipment documentation through the real binary, with the
// inventory service settings read from the .env and a fake service behind them.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "support/fake_inventory.hpp"
#include "util/base64.hpp"

namespace account_tests {
namespace {

namespace fs = std::filesystem;

const Headers kJson = {{"Content-Type", "application/json"}};

// Takes the first list by value and appends to that copy, so shared lists such as kJson stay
// unchanged.
Headers With(Headers a, const Headers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the form in which a note brings a new image; a plain file name in the same field refers
// to an image already stored.
std::string DataUrl(const std::string& mediaType, const std::string& bytes) {
  return "data:" + mediaType + ";base64," + util::Base64Encode(bytes);
}

// The fake service and the server live for the whole suite. What a test sets on the fake stays
// until it is replaced, so each test sets the answers it relies on first.
class E2eInventory : public AccountServer {
 protected:
  static void SetUpTestSuite() {
    // The fake has to exist before the server is started, because the callback writes its address
    // and token into the settings.
    ostrel_ = new test_support::FakeInventory("e2e-ostrel-token");
    StartServer([](test_support::ServerProcess& server) {
      // Opened for appending, so settings already in the file are kept.
      std::ofstream(server.Path(".env"), std::ios::app)
          << "OSTREL_API_BASE=" << ostrel_->Url() << "\nOSTREL_API_TOKEN=" << ostrel_->Token() << "\n";
    });
  }
  static void TearDownTestSuite() {
    // The base teardown runs while the fake still exists, so the server does not outlast the
    // service it was pointed at.
    AccountServer::TearDownTestSuite();
    delete ostrel_;
    ostrel_ = nullptr;
  }
  void TearDown() override {
    // The token never reaches the console or the audit lines.
    if (server_ == nullptr) return;
    // Runs after each test, so a request in any of them that printed the token fails that test.
    EXPECT_EQ((Server().Stdout() + Server().Stderr()).find(ostrel_->Token()), std::string::npos);
    for (const auto& body : logManager_->Bodies()) EXPECT_EQ(body.find(ostrel_->Token()), std::string::npos);
  }

  static test_support::FakeInventory& Ostrel() { return *ostrel_; }
  static inline test_support::FakeInventory* ostrel_ = nullptr;
};

TEST_F(E2eInventory, MachinesAreFilteredFromTheServicesStockList) {
  SignedIn user = SignInNewUser();
  json part1 = {{"notes", "a"}, {"status", 10}, {"part", 1}, {"part_detail", {{"name", "Lathe"}, {"thumbnail", "t1"}}}};
  json part2 = {{"notes", "b"}, {"status", 10}, {"part", 2}, {"part_detail", {{"name", "Mill"}, {"thumbnail", "t2"}}}};
  json part3 = {{"notes", nullptr}, {"status", 50}, {"part", 3}, {"part_detail", {{"name", "Saw"}, {"thumbnail", ""}}}};
  // Part 1 appears twice on purpose: stock entries are filtered by part but not merged.
  Ostrel().SetStockList(json::array({part1, part2, part3, part1}));

  // Returns plain nlohmann::json, which ignores key order, so the expected objects can be written
  // in any order.
  auto machines = [&](const json& body) {
    auto r = Call("POST", "/v1/machines/", With(kJson, Auth(user.token)), body.dump());
    EXPECT_EQ(r.status, 200) << body.dump() << " " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  };
  // Part 2 is not on the whitelist and part 3 is on both lists, where the blacklist wins. That
  // leaves the two entries of part 1.
  nlohmann::json kept = machines({{"Location", 7}, {"WhitelistParts", {1, 3}}, {"BlacklistParts", json::array({3})}});
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept[0], nlohmann::json::parse(
                         R"({"Notes":"a","Status":10,"Part":1,"part_detail":{"Name":"Lathe","Thumbnail":"t1"}})"));
  EXPECT_EQ(kept[1], kept[0]);
  auto asked = Ostrel().Requests().back();
  // Only the location goes to the service; the part lists are absent from the query, so the server
  // applies them to the answer itself.
  EXPECT_EQ(asked.target, "/api/stock/?search=&offset=0&limit=50&location=7&part_detail=true&in_stock=0");
  EXPECT_EQ(asked.headers["authorization"], "Token " + Ostrel().Token());

  // Keys in lower camel case work as well, and an empty whitelist lets every part through. Without
  // part 2 the entries 1, 3 and 1 remain, so index 1 is part 3.
  nlohmann::json all = machines({{"location", 2}, {"whitelistParts", json::array()}, {"blacklistParts", json::array({2})}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["Part"], 3);
  // The service sent null notes for this part; the client gets an empty string.
  EXPECT_EQ(all[1]["Notes"], "");
  // Part 7 is not in stock, so nothing matches, and the answer is an empty array instead of null.
  EXPECT_EQ(machines({{"Location", 1}, {"WhitelistParts", json::array({7})}, {"BlacklistParts", json::array({7})}}), nlohmann::json::array());

  EXPECT_EQ(Call("POST", "/v1/machines/", kJson, "{}").status, 401);
  EXPECT_EQ(Call("POST", "/v1/machines/", With(kJson, Auth(user.token)), R"({"Location":"x"})").status, 400);
  // Replaces the stock list with text that is not JSON, so this has to stay the last step of the
  // test.
  Ostrel().SetStockListBody("<html>down</html>");
  EXPECT_EQ(Call("POST", "/v1/machines/", With(kJson, Auth(user.token)), "{}").status, 500);
}

TEST_F(E2eInventory, ThumbnailIsRelayedWithoutAnySession) {
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end: 8 signature bytes, the zero and 5 letters make 14.
  const std::string bytes("\x89PNG\r\n\x1a\n\0thumb", 14);
  Ostrel().SetItem("4711", {{"pk", 4711}, {"part_detail", {{"name", "Lathe"}, {"thumbnail", "media/part_4711.png"}}}});
  Ostrel().SetFile("media/part_4711.png", bytes);
  auto r = Call("GET", "/v1/equipment/thumbnail/4711");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.body, bytes);
  // The item is looked up first to learn its thumbnail path, so the last request is the one for
  // the file. The token goes along with it although the caller sent no credentials.
  EXPECT_EQ(Ostrel().Requests().back().target, "/media/part_4711.png");
  EXPECT_EQ(Ostrel().Requests().back().headers["authorization"], "Token " + Ostrel().Token());
  // An item the service does not know cannot be relayed.
  EXPECT_EQ(Call("GET", "/v1/equipment/thumbnail/999").status, 500);
}

TEST_F(E2eInventory, DocumentationIsCreatedListedAndEditedWithItsImages) {
  SignedIn admin = SignInAdmin();
  const Headers auth = With(kJson, Auth(admin.token));
  const std::string stock = "880011";
  // 8 signature bytes and the 5 letters of "first" make 13.
  const std::string png = std::string("\x89PNG\r\n\x1a\nfirst", 13);

  // The second note has no Image key at all, which must be accepted and stored as an empty name.
  json notes = json::array({{{"Description", "front"}, {"Image", DataUrl("image/png", png)}},
                            {{"Description", "no image"}}});
  auto created = Call("POST", "/v1/equipment/documentation/create", auth,
                      json{{"stockItemId", stock}, {"type", 2}, {"title", "Lathe manual"}, {"notes", notes}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(nlohmann::json::parse(created.body), nlohmann::json::parse(R"({"message":"ok"})"));

  json listed = CallJson("GET", "/v1/equipment/documentations/" + stock + "?page=1", Auth(admin.token));
  EXPECT_EQ(listed["Status"], 200);
  EXPECT_EQ(listed["TotalPages"], 1);
  ASSERT_EQ(listed["Documentations"].size(), 1u);
  const json doc = listed["Documentations"][0];
  const std::string id = doc["Id"];
  EXPECT_EQ(doc["Title"], "Lathe manual");
  EXPECT_EQ(doc["CreatedByUserId"], admin.user.Id);
  // Notes is a string that itself contains JSON, so it has to be parsed a second time.
  json stored = json::parse(doc["Notes"].get<std::string>());
  ASSERT_EQ(stored.size(), 2u);
  const std::string first = stored[0]["Image"];
  // The data URL has been replaced by a file name whose extension follows the media type.
  EXPECT_TRUE(first.ends_with(".png"));
  EXPECT_EQ(stored[1].dump(), R"({"Image":"","Description":"no image"})");
  const std::string imagePath = "/equipmentdocumentation/" + id + "/";
  // The image is fetched without a session, from a folder named after the documentation id.
  EXPECT_EQ(Call("GET", imagePath + first).body, png);

  // Keep the first image by its name and add a new one: both files are there.
  json edited = json::array({{{"Description", "front"}, {"Image", first}},
                             {{"Description", "back"}, {"Image", DataUrl("image/gif", "second")}}});
  auto r = Call("POST", "/v1/equipment/documentation/edit", auth,
                json{{"documentationId", id}, {"type", 3}, {"title", "Lathe manual v2"}, {"notes", edited}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json shown = CallJson("GET", "/v1/equipment/documentation/" + stock + "/" + id, Auth(admin.token));
  EXPECT_EQ(shown["Title"], "Lathe manual v2");
  EXPECT_EQ(shown["Type"], 3);
  json now = json::parse(shown["Notes"].get<std::string>());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]["Image"], first);
  const std::string second = now[1]["Image"];
  // A GIF is stored with the extension .jpeg, whereas the PNG above kept its own.
  EXPECT_TRUE(second.ends_with(".jpeg"));
  EXPECT_EQ(Call("GET", imagePath + first).body, png);
  EXPECT_EQ(Call("GET", imagePath + second).body, "second");

  // Leaving the first note out prunes its file; an unknown entry is refused.
  r = Call("POST", "/v1/equipment/documentation/edit", auth,
           json{{"documentationId", id}, {"type", 3}, {"title", "t"}, {"notes", json::array({now[1]})}}.dump());
  ASSERT_EQ(r.status, 200);
  // Checks the disk directly, because the edit must delete the file and not just drop its name
  // from the notes.
  EXPECT_FALSE(fs::exists(Server().Path("public" + imagePath + first)));
  EXPECT_TRUE(fs::exists(Server().Path("public" + imagePath + second)));
  // The id is new, so no entry matches. The notes still name both images, and the next check shows
  // that the refused edit left the stored file alone.
  EXPECT_EQ(Call("POST", "/v1/equipment/documentation/edit", auth,
                 json{{"documentationId", util::NewUuidV4()}, {"type", 3}, {"title", "t"}, {"notes", now}}.dump())
                .status,
            500);
  EXPECT_TRUE(fs::exists(Server().Path("public" + imagePath + second)));

  // Past the last page the service's answer for the stock item decides the status.
  json past = CallJson("GET", "/v1/equipment/documentations/" + stock + "?page=2", Auth(admin.token));
  // Only one page exists. This test registers no item 880011 with the fake, so the lookup finds
  // nothing and the status is 404, with zero pages and an empty list.
  EXPECT_EQ(past["Status"], 404);
  EXPECT_EQ(past["TotalPages"], 0);
  EXPECT_EQ(past["Documentations"], json::array());

  // Without a session nothing is listed.
  EXPECT_EQ(Call("GET", "/v1/equipment/documentations/" + stock).status, 401);
}

}  // namespace
}  // namespace account_tests
