// Equipment documentation on a real database with a fake inventory service: entries and their
// image files are created, listed page by page, read and edited (images kept, replaced and
// pruned), bad input stores nothing, and edits of one entry do not remove each other's images.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "http/validation.hpp"
#include "inventory/equipment.hpp"
#include "log/log.hpp"
#include "store/database.hpp"
#include "support/fake_inventory.hpp"
#include "support/fake_log_manager.hpp"
#include "support/test_database.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeInventory;
using test_support::FakeLogManager;
using test_support::TestDatabase;
namespace fs = std::filesystem;

// The length is passed explicitly because the bytes contain a NUL after the second newline.
// Building the string from the bare literal would stop there and keep 8 of the 12 bytes.
const std::string kPngBytes("\x89PNG\r\n\x1a\n\0png", 12);
const std::string kGifBytes = "GIF89a-gif";

// Builds the form in which the tests send an image inside a note. DataUrl("image/png", "new")
// gives "data:image/png;base64,bmV3".
std::string DataUrl(const std::string& mediaType, const std::string& bytes) {
  return "data:" + mediaType + ";base64," + util::Base64Encode(bytes);
}

// Names of the regular files directly in the folder. They are sorted because directory iteration
// has no fixed order, so callers must give their expected lists sorted as well. Sub-folders are
// skipped, and a missing folder throws.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened gives an empty
// string, which then fails the comparison with the expected content.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own database, image folder and user with all three equipment permissions.
// The handlers are called directly with hand-made requests, so no HTTP server for them runs here.
// Both outside services are fakes, reached through the global configuration and the log manager
// address that SetUp installs.
class Equipment : public testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Create();
    // GTEST_SKIP returns from SetUp at once and the test body does not run, but TearDown still
    // does. It must therefore cope with the members that are not set yet.
    if (!db_) GTEST_SKIP() << TestDatabase::kSkipReason;
    ASSERT_TRUE(store::InitDatabase(db_->Settings(), false));
    http::ValidatorInit();
    // The fresh UUID keeps runs that share the temporary directory apart. The sub-folder is made
    // up front because FolderCount iterates over it before any entry exists, and iterating over a
    // missing folder throws.
    publicStatic_ = fs::temp_directory_path() / ("equipment-" + util::NewUuidV4());
    fs::create_directories(publicStatic_ / "equipmentdocumentation");
    config::Config cfg;
    // The path's string form ends without a slash here, so one is added to the configured value.
    cfg.FolderPaths.PublicStatic = publicStatic_.string() + "/";
    // Address and token both come from the fake, so requests are accepted until a test changes one
    // of them.
    cfg.OstrelAPI = {ostrel_.Url(), ostrel_.Token()};
    config::SetCfg(cfg);
    logging::SetLogManagerServerUrl(logManager_.Url());

    store::Role role;
    role.Id = util::NewUuidV4();
    role.DisplayName = "Documenters";
    ASSERT_TRUE(store::DB().Insert(role));
    // One row for each permission the handlers are tested with. The user below gets them through
    // its RoleId, and WithoutPermissionIs401 uses a user without a role instead.
    for (const char* p : {"equipment_documentation.view", "equipment_documentation.create",
                          "equipment_documentation.edit"}) {
      ASSERT_TRUE(store::DB().Insert(store::RolePermission{role.Id, p}));
    }
    store::User user;
    user.Id = util::NewUuidV4();
    user.RoleId = role.Id;
    user.Username = "documenter";
    ASSERT_TRUE(store::DB().Insert(user));
    userId_ = user.Id;
  }

  // Runs after skipped tests too. The log manager address is global and would outlive the fake,
  // which is destroyed with the fixture, so it is cleared first. The configuration is left as it
  // is, since the next SetUp installs a new one.
  void TearDown() override {
    logging::SetLogManagerServerUrl("");
    // The path is still empty when SetUp skipped before choosing a folder.
    if (!publicStatic_.empty()) fs::remove_all(publicStatic_);
  }

  // The images of an entry are expected in a folder named after its id, below the configured
  // static folder.
  fs::path DocFolder(const std::string& id) const { return publicStatic_ / "equipmentdocumentation" / id; }
  // Counts every directory entry, files as well as folders. Only the difference between two calls
  // matters to the tests.
  std::size_t FolderCount() const {
    auto it = fs::directory_iterator(publicStatic_ / "equipmentdocumentation");
    return static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
  }
  // An empty condition counts the whole table. The result is dereferenced unchecked, so this is
  // meant for a database that is known to answer.
  std::int64_t RowCount() const { return *store::DB().Count<store::EquipmentDocumentation>("", {}); }

  // Builds a POST as a handler would receive it for a signed-in user. The user id goes straight
  // into locals, so tests can act as somebody else by overwriting that one value.
  http::Request Json(const json& body) const {
    http::Request c;
    c.method = "POST";
    c.headers = {{"Content-Type", "application/json"}};
    c.body = body.dump();
    c.locals["userId"] = userId_;
    return c;
  }

  // The params stand for the parts of the route, such as stockItemId. The query is given without a
  // question mark, as in "page=2".
  http::Request Get(std::map<std::string, std::string> params, std::string query = "") const {
    http::Request c;
    c.method = "GET";
    c.params = {params.begin(), params.end()};
    c.query = std::move(query);
    c.locals["userId"] = userId_;
    return c;
  }

  // Creates an entry and returns its stored record.
  store::EquipmentDocumentation Create(const std::string& stockItemId, const json& notes, const std::string& title = "T") {
    auto c = Json({{"stockItemId", stockItemId}, {"type", 2}, {"title", title}, {"notes", notes}});
    auto r = inventory::CreateEquipmentDocumentation(c);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"message":"ok"})");
    // The answer carries no id, so the new record is looked up by its title. A title may therefore
    // be used by one entry only within a test, which is why a second call must pass its own.
    auto rows = store::DB().Find<store::EquipmentDocumentation>({"title = ?", {title}});
    EXPECT_TRUE(rows && rows->size() == 1);
    // On failure a blank record is returned instead of reading from an empty result. The checks
    // above have already marked the test as failed by then.
    return rows && !rows->empty() ? rows->front() : store::EquipmentDocumentation{};
  }

  // The text may stop partway through a message: several tests end theirs at "[{", where the
  // generated image names would follow.
  bool WaitForAudit(const std::string& text) { return logManager_.WaitForBody(text); }

  // Null when no test database could be made, in which case the test is skipped.
  std::unique_ptr<TestDatabase> db_;
  FakeInventory ostrel_;
  FakeLogManager logManager_;
  fs::path publicStatic_;
  std::string userId_;
};

// Covers the four shapes a note can arrive in: with a PNG, with another image type, without an
// Image key, and with an empty Image plus an unknown key. The stored notes must hold file names in
// place of the image data.
TEST_F(Equipment, CreateStoresNotesAndImages) {
  auto doc = Create("42", json::array({{{"Description", "front"}, {"Image", DataUrl("image/png", kPngBytes)}},
                                       {{"Description", "side"}, {"Image", DataUrl("image/gif", kGifBytes)}},
                                       {{"Description", "no image"}},
                                       {{"Image", ""}, {"Description", "empty"}, {"Extra", "ignored"}}}));
  EXPECT_EQ(doc.StockItemId, "42");
  EXPECT_EQ(doc.Type, 2);
  EXPECT_EQ(doc.CreatedByUserId, userId_);
  auto notes = json::parse(doc.Notes);
  ASSERT_EQ(notes.size(), 4u);
  std::string png = notes[0]["Image"], gif = notes[1]["Image"];
  EXPECT_TRUE(png.ends_with(".png")) << png;
  EXPECT_TRUE(gif.ends_with(".jpeg")) << gif;  // anything but PNG is named .jpeg
  // The name is 36 characters, the length of a UUID in text form, plus the 4 of ".png".
  EXPECT_EQ(png.size(), 36u + 4u);
  // A missing Image is stored as an empty string, so each stored note has both keys. The unknown
  // key of the next note is dropped.
  EXPECT_EQ(notes[2], json({{"Image", ""}, {"Description", "no image"}}));
  EXPECT_EQ(notes[3], json({{"Image", ""}, {"Description", "empty"}}));
  // The json comparisons above ignore the order of keys, so the order is checked on the raw text.
  EXPECT_EQ(doc.Notes.substr(0, 10), R"([{"Image":)");  // Image before Description

  // The files must hold the decoded bytes, including the NUL in the PNG data, and not the base64
  // text.
  EXPECT_EQ(ReadFile(DocFolder(doc.Id) / png), kPngBytes);
  EXPECT_EQ(ReadFile(DocFolder(doc.Id) / gif), kGifBytes);
  struct stat st {};
  ASSERT_EQ(::stat((DocFolder(doc.Id) / png).c_str(), &st), 0);
  // Both sides have the write bits of group and others masked out, so 0664 and 0644 both pass as
  // 0644. A mode such as 0600 fails, because group and others must be able to read the image.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  EXPECT_TRUE(WaitForAudit("User " + userId_ + " has created the equipment document " + doc.Id +
                           " for the stock item 42 with the title T type 2 description [{"));

  // An empty list is stored as the JSON text "null", not "[]". The entry still gets its folder, so
  // a later edit has a place for images.
  auto empty = Create("42", json::array(), "empty");
  EXPECT_EQ(empty.Notes, "null");
  EXPECT_TRUE(fs::is_directory(DocFolder(empty.Id)));
  EXPECT_TRUE(FilesIn(DocFolder(empty.Id)).empty());
}

// Values outside the permitted ranges and a missing notes key give 400. Notes that are present but
// have the wrong shape, or hold an undecodable image, give 500. None of them may leave a row
// behind.
TEST_F(Equipment, BadCreateInputStoresNothing) {
  // Sixty characters is the longest title accepted. The table adds one more to go over the limit,
  // and the last request uses it unchanged.
  std::string title60(60, 'x');
  struct Case {
    const char* name;
    json body;
    int status;
    bool folderMayBeLeft;  // image failures come after the folder was made
  } cases[] = {
      {"letters in id", {{"stockItemId", "12a"}, {"type", 1}, {"title", "t"}, {"notes", json::array()}}, 400, false},
      {"signed id", {{"stockItemId", "-12"}, {"type", 1}, {"title", "t"}, {"notes", json::array()}}, 400, false},
      {"type zero", {{"stockItemId", "1"}, {"type", 0}, {"title", "t"}, {"notes", json::array()}}, 400, false},
      {"type 256", {{"stockItemId", "1"}, {"type", 256}, {"title", "t"}, {"notes", json::array()}}, 400, false},
      {"title 61", {{"stockItemId", "1"}, {"type", 1}, {"title", title60 + "y"}, {"notes", json::array()}}, 400, false},
      {"no notes", {{"stockItemId", "1"}, {"type", 1}, {"title", "t"}}, 400, false},
      {"notes object", {{"stockItemId", "1"}, {"type", 1}, {"title", "t"}, {"notes", {{"a", "b"}}}}, 500, false},
      {"note number", {{"stockItemId", "1"}, {"type", 1}, {"title", "t"}, {"notes", json::array({{{"Image", 5}}})}},
       500, false},
      {"note string", {{"stockItemId", "1"}, {"type", 1}, {"title", "t"}, {"notes", json::array({"x"})}}, 500, false},
      {"no comma",
       {{"stockItemId", "1"}, {"type", 1}, {"title", "t"},
        {"notes", json::array({{{"Image", "data:image/png;base64"}}})}},
       500, true},
      {"bad base64",
       {{"stockItemId", "1"}, {"type", 1}, {"title", "t"}, {"notes", json::array({{{"Image", "data:image/png;base64,@@@"}}})}},
       500, true},
  };
  for (const auto& tc : cases) {
    // Counted anew for each case, because an earlier case may have left a folder and a fixed
    // expectation would then blame the wrong one.
    std::size_t folders = FolderCount();
    auto c = Json(tc.body);
    EXPECT_EQ(inventory::CreateEquipmentDocumentation(c).status, tc.status) << tc.name;
    // Zero holds for the whole loop because the one valid request is sent after it.
    EXPECT_EQ(RowCount(), 0) << tc.name;
    if (!tc.folderMayBeLeft) {
      EXPECT_EQ(FolderCount(), folders) << tc.name;
    }
  }
  // The accepted side of the limits: type 255 against the refused 256, a title of 60 against 61,
  // and an id with leading zeros, which still consists of digits.
  auto ok = Json({{"stockItemId", "007"}, {"type", 255}, {"title", title60}, {"notes", json::array()}});
  EXPECT_EQ(inventory::CreateEquipmentDocumentation(ok).status, 200);
}

// Sends one request to each of the four handlers as a user that has no role.
TEST_F(Equipment, WithoutPermissionIs401) {
  store::User other;
  other.Id = util::NewUuidV4();
  other.Username = "nobody";
  ASSERT_TRUE(store::DB().Insert(other));
  // Takes the request by value, so the copy can be changed and returned while the helper's result
  // stays a plain temporary.
  auto asOther = [&](http::Request c) {
    c.locals["userId"] = other.Id;
    return c;
  };
  // The body is valid, so the missing permission is the only reason left to refuse it.
  json create = {{"stockItemId", "1"}, {"type", 1}, {"title", "t"}, {"notes", json::array()}};
  auto c1 = asOther(Json(create));
  EXPECT_EQ(inventory::CreateEquipmentDocumentation(c1).status, 401);
  // No entry has the id "x". A permitted user gets 500 for an unknown id, so the 401 shows that
  // the permission decides before the lookup does.
  auto c2 = asOther(Json({{"documentationId", "x"}, {"type", 1}, {"title", "t"}, {"notes", json::array()}}));
  EXPECT_EQ(inventory::EditEquipmentDocumentation(c2).status, 401);
  auto c3 = asOther(Get({{"stockItemId", "1"}}));
  EXPECT_EQ(inventory::GetEquipmentDocumentations(c3).status, 401);
  auto c4 = asOther(Get({{"stockItemId", "1"}, {"documentationId", "x"}}));
  EXPECT_EQ(inventory::GetEquipmentDocumentation(c4).status, 401);
  EXPECT_EQ(RowCount(), 0);
}

// Covers the page size, the order and the page numbers, and then how the inventory service's
// answer is passed on when a page has no entries. The later steps change the configuration one
// value at a time, so their order matters.
TEST_F(Equipment, ListsPagesAndAsksTheServiceOnAnEmptyPage) {
  // Four entries with distinct creation times, oldest first.
  for (int i = 0; i < 4; ++i) {
    // Inserted directly rather than through Create, because the test has to choose the creation
    // times.
    store::EquipmentDocumentation d;
    d.Id = util::NewUuidV4();
    d.StockItemId = "42";
    d.Type = 1;
    d.Title = "entry " + std::to_string(i);
    d.Notes = "null";
    // Entry 0 is 10 hours old and entry 3 is 7 hours old, so entry 3 must be listed first.
    d.CreatedAt = util::Now() - std::chrono::hours(10 - i);
    ASSERT_TRUE(store::DB().Insert(d));
  }
  ostrel_.SetItem("42", {{"pk", 42}});

  // The HTTP status is 200 even when the service refuses or does not know the item. That outcome
  // is in the Status field of the body, which the callers check.
  auto page = [&](const std::string& stock, const std::string& query) {
    auto c = Get({{"stockItemId", stock}}, query);
    auto r = inventory::GetEquipmentDocumentations(c);
    EXPECT_EQ(r.status, 200) << stock << " " << query;
    return json::parse(r.body);
  };
  // No page, zero and negative numbers all mean the first page.
  for (std::string q : {"", "page=0", "page=1", "page=-3"}) {
    auto first = page("42", q);
    // A page holds three entries, so four entries make two pages: three on the first and one on
    // the second.
    ASSERT_EQ(first["Documentations"].size(), 3u) << q;
    EXPECT_EQ(first["Documentations"][0]["Title"], "entry 3");
    EXPECT_EQ(first["TotalPages"], 2);
    EXPECT_EQ(first["Status"], 200);
  }
  auto second = page("42", "page=2");
  ASSERT_EQ(second["Documentations"].size(), 1u);
  EXPECT_EQ(second["Documentations"][0]["Title"], "entry 0");
  EXPECT_EQ(second["TotalPages"], 2);
  EXPECT_EQ(second["Status"], 200);
  EXPECT_EQ(ostrel_.Requests().size(), 0u);  // pages with entries do not ask the service

  // Page 3 is past the end. The answer then has TotalPages 0, although two pages exist, and its
  // Status comes from the service, which knows item 42.
  auto third = page("42", "page=3");
  EXPECT_EQ(third, json({{"Status", 200}, {"Documentations", json::array()}, {"TotalPages", 0}}));
  EXPECT_EQ(ostrel_.Requests().back().target, "/api/stock/42/");

  // Item 43 has no entries and was not given to the fake, so the service's 404 ends up in the body
  // and in two log messages.
  auto unknown = page("43", "");
  EXPECT_EQ(unknown["Status"], 404);
  EXPECT_TRUE(WaitForAudit("User " + userId_ + " has viewed equipment documentation of the stock item 43. StatusCode: 404"));
  EXPECT_TRUE(WaitForAudit("OstrelApiRequestClient err: ostrel stock item not found statusCode: 404"));

  // A copy of the configuration is changed and installed again. With the wrong token the fake
  // refuses before it matters whether item 44 exists.
  auto cfg = config::Cfg();
  cfg.OstrelAPI.Token = "wrong";
  config::SetCfg(cfg);
  EXPECT_EQ(page("44", "")["Status"], 401);
  EXPECT_TRUE(WaitForAudit("OstrelApiRequestClient err: ostrel not authorized statusCode: 401"));

  // Nothing is expected to listen on this loopback port, so the connection itself fails. Unlike a
  // refusal by the service, this becomes an HTTP 500.
  cfg.OstrelAPI.Base = "http://127.0.0.1:1";
  config::SetCfg(cfg);
  auto c = Get({{"stockItemId", "45"}});
  EXPECT_EQ(inventory::GetEquipmentDocumentations(c).status, 500);

  // Malformed input must be refused before the service is asked. It is still unreachable here, so
  // a request for "4a" that got that far would end in 500 instead of 400.
  for (auto [stock, query] : std::vector<std::pair<std::string, std::string>>{{"4a", ""}, {"42", "page=x"}}) {
    auto bad = Get({{"stockItemId", stock}}, query);
    EXPECT_EQ(inventory::GetEquipmentDocumentations(bad).status, 400) << stock << query;
  }
}

// An entry is found by its stock item and its id together. When the pair matches nothing the
// answer is still 200, with a blank record.
TEST_F(Equipment, ReadsOneEntryOrAnEmptyRecord) {
  auto doc = Create("42", json::array({{{"Description", "d"}}}));
  auto c = Get({{"stockItemId", "42"}, {"documentationId", doc.Id}});
  auto r = inventory::GetEquipmentDocumentation(c);
  ASSERT_EQ(r.status, 200);
  auto answer = json::parse(r.body);
  EXPECT_EQ(answer["Id"], doc.Id);
  // Notes is a string that contains JSON, not a nested array, so it is compared as text.
  EXPECT_EQ(answer["Notes"], R"([{"Image":"","Description":"d"}])");

  // The entry exists, but under stock item 42. Its id alone must not be enough to read it.
  auto wrongStock = Get({{"stockItemId", "41"}, {"documentationId", doc.Id}});
  auto none = inventory::GetEquipmentDocumentation(wrongStock);
  ASSERT_EQ(none.status, 200);
  // The raw text also fixes the order of the fields and the way unset times are written, as the
  // first instant of year 1.
  EXPECT_EQ(none.body, R"({"Id":"","StockItemId":"","Type":0,"Title":"","Notes":"","CreatedByUserId":"",)"
                       R"("CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z"})");
  auto bad = Get({{"stockItemId", "x"}, {"documentationId", doc.Id}});
  EXPECT_EQ(inventory::GetEquipmentDocumentation(bad).status, 400);
}

// Edits one entry step by step, each step building on the files the previous one left. After an
// edit the folder must hold exactly the images that the stored notes name.
TEST_F(Equipment, EditKeepsReplacesAndPrunesImages) {
  auto doc = Create("42", json::array({{{"Description", "a"}, {"Image", DataUrl("image/png", kPngBytes)}},
                                       {{"Description", "b"}, {"Image", DataUrl("image/jpeg", kGifBytes)}}}));
  auto notes = json::parse(doc.Notes);
  std::string keep = notes[0]["Image"], drop = notes[1]["Image"];
  // Makes sure that pruning looks at files only and leaves a folder alone, even though no note
  // names it.
  fs::create_directory(DocFolder(doc.Id) / "sub");

  // Returns just the status. Type 9 differs from the 2 that Create stores, so the type check
  // further down proves that the edit was written.
  auto edit = [&](const json& newNotes, const std::string& id, const std::string& title = "edited") {
    auto c = Json({{"documentationId", id}, {"type", 9}, {"title", title}, {"notes", newNotes}});
    return inventory::EditEquipmentDocumentation(c).status;
  };

  // The stored notes sent back unchanged remove nothing.
  EXPECT_EQ(edit(notes, doc.Id), 200);
  // The file names are random, so min and max put the expected list into the same sorted order as
  // FilesIn.
  EXPECT_EQ(FilesIn(DocFolder(doc.Id)), (std::vector<std::string>{std::min(keep, drop), std::max(keep, drop)}));

  // Keep the first image, replace the second by a new one, add a note without image.
  json next = json::array({{{"Description", "a2"}, {"Image", keep}},
                           {{"Description", "b2"}, {"Image", DataUrl("image/png", "new")}},
                           {{"Description", "c2"}}});
  // A note whose Image is a stored file name keeps that file, while a data URL creates a new one.
  // The old second image is named by no note any more and must go.
  EXPECT_EQ(edit(next, doc.Id, "second"), 200);
  auto stored = *store::DB().First<store::EquipmentDocumentation>("id = ?", {doc.Id});
  auto storedNotes = json::parse(stored.Notes);
  ASSERT_EQ(storedNotes.size(), 3u);
  EXPECT_EQ(storedNotes[0]["Image"], keep);
  std::string added = storedNotes[1]["Image"];
  EXPECT_TRUE(added.ends_with(".png"));
  EXPECT_EQ(storedNotes[2], json({{"Image", ""}, {"Description", "c2"}}));
  // Two files remain, the kept one and the new one, which shows that the replaced image was
  // removed.
  EXPECT_EQ(FilesIn(DocFolder(doc.Id)), (std::vector<std::string>{std::min(keep, added), std::max(keep, added)}));
  EXPECT_EQ(ReadFile(DocFolder(doc.Id) / added), "new");
  EXPECT_TRUE(fs::is_directory(DocFolder(doc.Id) / "sub"));  // sub-folders stay
  EXPECT_EQ(stored.Title, "second");
  EXPECT_EQ(stored.Type, 9);
  // The request names neither the stock item nor the creator, so both must keep their values from
  // creation.
  EXPECT_EQ(stored.StockItemId, "42");
  EXPECT_EQ(stored.CreatedByUserId, userId_);
  // Equality is allowed because both times may fall within the same clock step.
  EXPECT_GE(stored.UpdatedAt, doc.UpdatedAt);
  EXPECT_TRUE(WaitForAudit("User " + userId_ + " has updated the equipment document " + doc.Id +
                           " to title second type 9 and description [{"));

  // Unknown or empty ids, and undecodable notes, touch no file and store nothing.
  auto before = FilesIn(DocFolder(doc.Id));
  EXPECT_EQ(edit(json::array(), util::NewUuidV4()), 500);
  // With an empty id the entry's folder path would be that of the parent folder which holds all
  // entries, so pruning must not be reached.
  EXPECT_EQ(edit(json::array(), ""), 500);
  EXPECT_EQ(edit(json::array({{{"Image", 1}}}), doc.Id), 500);
  // The empty image list implied by a failed decode must not be taken as a wish to drop the
  // images. The files are compared with the earlier listing below.
  EXPECT_EQ(edit(json::array({{{"Image", "data:image/png;base64"}}}), doc.Id), 500);
  EXPECT_EQ(FilesIn(DocFolder(doc.Id)), before);
  EXPECT_EQ(store::DB().First<store::EquipmentDocumentation>("id = ?", {doc.Id})->Title, "second");
  auto zeroType = Json({{"documentationId", doc.Id}, {"type", 0}, {"title", "t"}, {"notes", json::array()}});
  EXPECT_EQ(inventory::EditEquipmentDocumentation(zeroType).status, 400);

  // Leaving every note out removes every image.
  EXPECT_EQ(edit(json::array(), doc.Id), 200);
  // The folder itself and its "sub" folder may remain, since FilesIn reports regular files only.
  EXPECT_TRUE(FilesIn(DocFolder(doc.Id)).empty());
  EXPECT_EQ(store::DB().First<store::EquipmentDocumentation>("id = ?", {doc.Id})->Notes, "null");
}

// Two edits of one entry run at the same time, each bringing its own image and pruning the rest.
// Unless writing the files, storing the row and pruning are kept together, one edit could delete
// the image that the other has just stored.
TEST_F(Equipment, ConcurrentEditsKeepTheStoredImages) {
  auto doc = Create("42", json::array());
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the thread may still be
      // starting. The rest is shared by reference and only read, and the threads are joined before
      // it goes away.
      threads.emplace_back([&, i] {
        auto c = Json({{"documentationId", doc.Id}, {"type", 1}, {"title", "t" + std::to_string(i)},
                       {"notes", json::array({{{"Image", DataUrl("image/png", "img" + std::to_string(i))}}})}});
        EXPECT_EQ(inventory::EditEquipmentDocumentation(c).status, 200);
      });
    }
    // Both edits must be finished before the row and the folder are compared, or the check would
    // see a half-done state.
    for (auto& t : threads) t.join();
    // Whichever edit came last, the image its notes name must exist.
    auto stored = *store::DB().First<store::EquipmentDocumentation>("id = ?", {doc.Id});
    std::string image = json::parse(stored.Notes)[0]["Image"];
    // Exactly one file may remain: the later edit prunes the image of the earlier one, and also
    // whatever the previous round left.
    EXPECT_EQ(FilesIn(DocFolder(doc.Id)), std::vector<std::string>{image}) << round;
  }
  // Locks are kept per entry while in use. None may stay behind after the edits, or the table
  // would grow with each entry ever edited.
  EXPECT_EQ(inventory::detail::EditLocks().Entries(), 0u);
}

}  // namespace
