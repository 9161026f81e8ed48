/*
 * Exercises decoding of group JSON into Group and Task values, the JSON form given to clients,
 * loading of group folders into the catalogue, the cache operations on it and the check on group
 * ids. Decoding cases pass literal text to DecodeGroup; loading cases run InitLoadCategoryGroups
 * over fixture or temporary folders and read the result back through the cache functions. The
 * catalogue is shared by the whole process, so the tests that fill it use a fixture that empties
 * it before and after each one. Two tests also replace spdlog's default logger with a capturing
 * one and put the previous one back at their end.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/catalogue.hpp"
#include "grouptasks/catalogue_cache.hpp"
#include "support/capture_sink.hpp"

namespace grouptasks {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Goes up from this source file to the tests folder and then down into support/fixtures. The
// trailing slash matters, because callers append a folder name directly, as in root + "c_lower".
std::string FixtureGroups(const std::string& name) {
  return (fs::path(__FILE__).parent_path().parent_path() / "support" / "fixtures" / name)
             .string() +
         "/";
}

// GetCategoryGroups returns a copy, so removing categories inside the loop does not disturb the
// iteration.
void ClearCatalogue() {
  for (const auto& entry : cache::GetCategoryGroups()) cache::RemoveCategory(entry.Category);
}

// Keeps order and duplicates, so a comparison with the result checks both.
std::vector<std::string> Ids(const CategoryGroup& entry) {
  std::vector<std::string> ids;
  for (const auto& g : entry.Groups) ids.push_back(g.Id);
  return ids;
}

std::vector<std::string> Categories() {
  std::vector<std::string> names;
  for (const auto& e : cache::GetCategoryGroups()) names.push_back(e.Category);
  return names;
}

// Clearing on both sides keeps a test independent of what ran before it and leaves nothing behind
// for the next.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearCatalogue(); }
  void TearDown() override { ClearCatalogue(); }
};

// The last matching key wins even when an earlier one matched exactly: "category":"b" followed by
// "CATEGORY":"a" gives "a".
TEST(CatalogueDecode, KeysMatchExactlyOrIgnoringCaseAndLaterKeysWin) {
  struct Case {
    const char* text;
    const char* category;
    const char* name;
  };
  const Case cases[] = {
      {R"({"category":"a","name":"n"})", "a", "n"},
      {R"({"CATEGORY":"a","Name":"n"})", "a", "n"},
      {R"({"Category":"a","category":"b"})", "b", ""},
      {R"({"category":"b","CATEGORY":"a"})", "a", ""},
      {R"({"category":"a","Category":null})", "a", ""},  // null leaves a value alone
      {R"({"cat egory":"a","other":1})", "", ""},
  };
  for (const auto& c : cases) {
    Group g = DecodeGroup(c.text);
    EXPECT_EQ(g.Category, c.category) << c.text;
    EXPECT_EQ(g.Name, c.name) << c.text;
  }
}

// A value of the wrong type leaves its field at the default while decoding goes on, which is why
// the id at the very end of the text still arrives.
TEST(CatalogueDecode, WrongTypesSkipOnlyTheirField) {
  Group g = DecodeGroup(
      R"({"category":"Y","name":5,"tasks":5,
          "globalInputs":[{"parameterName":"p","type":3},7],
          "id":"kept"})");
  EXPECT_EQ(g.Category, "Y");
  EXPECT_EQ(g.Name, "");
  EXPECT_FALSE(g.Tasks.has_value());
  ASSERT_TRUE(g.GlobalInputs.has_value());
  ASSERT_EQ(g.GlobalInputs->size(), 2u);
  EXPECT_EQ((*g.GlobalInputs)[0].ParameterName, "p");
  EXPECT_EQ((*g.GlobalInputs)[0].Type, "");
  // The 7 is no object, yet it keeps its place in the list as a default element, so the size stays
  // 2 and later positions do not shift.
  EXPECT_EQ((*g.GlobalInputs)[1], GlobalInputs{});
  EXPECT_EQ(g.Id, "kept");

  // The string "yes" is not converted to true, and an object where a list belongs leaves
  // Parameters unset.
  Task t = DecodeGroup(R"({"tasks":[{"undoPossible":"yes","repeatPossible":true,
                           "parameters":{"a":1},"global":true}]})")
               .Tasks->at(0);
  EXPECT_FALSE(t.UndoPossible);
  EXPECT_TRUE(t.RepeatPossible);
  EXPECT_FALSE(t.Parameters.has_value());
}

TEST(CatalogueDecode, AbsentNullAndEmptyListsStayApart) {
  EXPECT_FALSE(DecodeGroup(R"({})").Tasks.has_value());
  // Null does clear a list that an earlier key had set, unlike the text fields above, where null
  // leaves the value alone.
  EXPECT_FALSE(DecodeGroup(R"({"tasks":[{}],"tasks":null})").Tasks.has_value());
  auto empty = DecodeGroup(R"({"tasks":[]})").Tasks;
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(CatalogueDecode, UndecodableTextGivesEmptyGroup) {
  // The brackets balance and the text is otherwise well formed, so only the nesting depth of 200
  // arrays can make it fail.
  std::string deep = R"({"category":"a","tasks":[{"parameters":[{"options":)" +
                     std::string(200, '[') + std::string(200, ']') + "}]}]}";
  const std::string texts[] = {
      R"({"category": "X", "name": "broken",)",
      R"(["category", "X"])",
      R"("X")",
      "",
      "{\"category\":\"\xff\"}",  // invalid UTF-8
      deep,
  };
  // Comparing with a whole default Group shows that nothing partial survives: the first text names
  // category "X" before it breaks off, and that is dropped too.
  for (const auto& text : texts) EXPECT_EQ(DecodeGroup(text), Group{}) << text;

  // Nesting well inside the bound is kept as it stands.
  std::string nested = R"({"globalInputs":[{"options":)" + std::string(40, '[') +
                       std::string(40, ']') + "}]}";
  auto g = DecodeGroup(nested);
  ASSERT_TRUE(g.GlobalInputs.has_value());
  EXPECT_TRUE((*g.GlobalInputs)[0].Options.is_array());
}

// Only whole numbers > 0 are limits; any other value is reported and leaves the task without one,
// so the server-wide setting applies. The limits never reach clients.
TEST(CatalogueDecode, StepLimitsAreWholeNumbersAboveZero) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> limit;
  };
  // "2048.0" counts as whole despite its fraction part, while "1e300" is refused because it does
  // not fit into 64 bits. An explicit null is reported like any other unusable value.
  const std::vector<Case> cases = {{"64", 64},           {"1", 1},        {"2048.0", 2048}, {"0", std::nullopt},
                                   {"-5", std::nullopt}, {"1.5", std::nullopt}, {"\"64\"", std::nullopt},
                                   {"true", std::nullopt}, {"1e300", std::nullopt}, {"null", std::nullopt}};
  auto logs = std::make_shared<test_support::CaptureSink>();
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", logs));
  for (const auto& c : cases) {
    // Without this, a message logged for an earlier case would count as reported for the current
    // one.
    logs->Clear();
    Group g = DecodeGroup(R"({"tasks":[{"name":"t","scriptPath":"s.py","memoryLimitMB":)" + c.value +
                          R"(,"maxProcesses":)" + c.value + "}]}");
    ASSERT_TRUE(g.Tasks && g.Tasks->size() == 1) << c.value;
    const Task& t = g.Tasks->front();
    EXPECT_EQ(t.MemoryLimitMB, c.limit) << c.value;
    EXPECT_EQ(t.MaxProcesses, c.limit) << c.value;
    const bool reported = logs->AnyContains("Failed to read memoryLimitMB of task t (script s.py)") &&
                          logs->AnyContains("Failed to read maxProcesses of task t (script s.py)");
    EXPECT_EQ(reported, !c.limit.has_value()) << c.value;
    EXPECT_EQ(ordered_json(t).dump().find("Limit"), std::string::npos) << c.value;
  }
  spdlog::set_default_logger(previous);
}

// Compares the dumped text rather than parsed values, so the order of the keys and the difference
// between null and [] are part of what is fixed here.
TEST(CatalogueJson, ClientFormUsesOwnKeysAndKeepsNullVersusEmpty) {
  // The result has two layers: the outer one fails on a read error, the inner one is empty when
  // the folder yields no group. Both are checked before the double dereference.
  auto read = ReadGroupFolder(FixtureGroups("groups"), "a_first");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  const Group& g = **read;
  EXPECT_EQ(ordered_json(g).dump(),
            R"({"category":"X","id":"a_first","name":"First group","globalInputs":[)"
            R"({"parameterName":"serial","type":"text","displayName":"Serial number","options":null},)"
            R"({"parameterName":"line","type":"select","displayName":"Line","options":{"a":["one","two"],"z":1}}],)"
            R"("tasks":[{"name":"Prepare","onFinish":"next","undoPossible":false,"repeatPossible":true,)"
            R"("scriptPath":"prepare.py","parameters":[{"parameterName":"count","type":"number",)"
            R"("displayName":"Count","global":false,"options":{"min":1}}]},)"
            R"({"name":"Check","onFinish":"pause","undoPossible":true,"repeatPossible":false,)"
            R"("scriptPath":"check.py","parameters":null}]})");

  Group bare;
  // Makes the task list present but empty, so it prints as [] while the untouched GlobalInputs
  // prints as null.
  bare.Tasks.emplace();
  EXPECT_EQ(ordered_json(bare).dump(),
            R"({"category":"","id":"","name":"","globalInputs":null,"tasks":[]})");
  EXPECT_EQ(ordered_json(CategoryGroup{}).dump(), R"({"category":"","groups":null})");
}

TEST_F(CatalogueTest, LoadFilesFoldersByCategoryInNameOrder) {
  // Categories appear in the order in which the folders, taken by name, first mention them:
  // a_first and b_second share X, then c_lower brings x and e_invalid the empty one. d_no_index
  // adds nothing.
  ASSERT_TRUE(InitLoadCategoryGroups(FixtureGroups("groups")).has_value());

  // X and x stay two categories; e_invalid lands under the empty category.
  EXPECT_EQ(Categories(), (std::vector<std::string>{"X", "x", "", "Y"}));
  EXPECT_EQ(Ids(cache::GetCategoryGroupByCategory("X")),
            (std::vector<std::string>{"a_first", "b_second"}));
  EXPECT_EQ(Ids(cache::GetCategoryGroupByCategory("x")), (std::vector<std::string>{"c_lower"}));

  auto invalid = cache::GetCategoryGroupByCategory("");
  ASSERT_EQ(invalid.Groups.size(), 1u);
  // A folder whose index cannot be decoded still gives a group, with the folder name as its id and
  // every other field at its default.
  Group onlyId;
  onlyId.Id = "e_invalid";
  EXPECT_EQ(invalid.Groups[0], onlyId);

  // The id in the file is ignored; names decoded by case-insensitive keys.
  auto x = cache::GetCategoryGroupByCategory("X");
  EXPECT_EQ(x.Groups[0].Id, "a_first");
  EXPECT_EQ(x.Groups[1].Name, "Second group");
  ASSERT_TRUE(x.Groups[1].Tasks.has_value());
  EXPECT_TRUE(x.Groups[1].Tasks->empty());
}

TEST_F(CatalogueTest, UnreadableIndexStopsLoadingButNotStartUp) {
  // index.json is a folder there, which fails to read even as root.
  ASSERT_TRUE(InitLoadCategoryGroups(FixtureGroups("groups_stop")).has_value());
  // Groups read before the failing folder stay in the catalogue; loading neither rolls them back
  // nor reports an error to its caller.
  EXPECT_EQ(Ids(cache::GetCategoryGroupByCategory("S")), (std::vector<std::string>{"a_ok"}));

  // Reading the same folder directly shows the error that the loader did not return.
  auto failed = ReadGroupFolder(FixtureGroups("groups_stop"), "b_index_is_folder");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("Failed to read file content, error: read "))
      << failed.error().message;
}

TEST_F(CatalogueTest, UnlistableGroupFolderHidesLaterFolders) {
  const std::string root = FixtureGroups("groups");
  // Starts from the real functions and replaces only ListFolder, for one path. The refusal
  // therefore does not depend on file permissions, which root would bypass.
  FolderAccess access = RealFolderAccess();
  access.ListFolder = [root](const std::string& path) -> util::Result<std::vector<FolderEntry>> {
    if (path == root + "c_lower") return util::Fail("open " + path + ": Permission denied");
    return RealFolderAccess().ListFolder(path);
  };
  ASSERT_TRUE(InitLoadCategoryGroups(root, access).has_value());
  // Loading stops at c_lower, so besides x the later empty category and Y are missing as well.
  EXPECT_EQ(Categories(), (std::vector<std::string>{"X"}));

  auto failed = ReadGroupFolder(root, "c_lower", access);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Failed to read groups directory files, error: open " + root +
                                        "c_lower: Permission denied");
}

TEST_F(CatalogueTest, UnlistableGroupsFolderIsAnErrorAndOnlyRealFoldersCount) {
  EXPECT_FALSE(InitLoadCategoryGroups(FixtureGroups("no_such_groups")).has_value());
  EXPECT_TRUE(Categories().empty());

  // A symlink to a group folder is not a folder of the groups folder.
  fs::path tmp = fs::temp_directory_path() / ("catalogue_test_" + std::to_string(::getpid()));
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  fs::create_directories(tmp);
  // The link points to a folder that loads as a group elsewhere in these tests, so an empty
  // catalogue can only come from it being a link.
  fs::create_directory_symlink(FixtureGroups("groups") + "a_first", tmp / "linked");
  EXPECT_TRUE(InitLoadCategoryGroups(tmp.string() + "/").has_value());
  EXPECT_TRUE(Categories().empty());
  fs::remove_all(tmp);

  // A missing index.json is no error: the outer result holds a value and the inner optional is
  // empty.
  auto missingIndex = ReadGroupFolder(FixtureGroups("groups"), "d_no_index");
  ASSERT_TRUE(missingIndex.has_value());
  EXPECT_FALSE(missingIndex->has_value());
}

TEST_F(CatalogueTest, FoldersWhoseNameIsNoGroupIdAreRefusedAtLoad) {
  fs::path tmp = fs::temp_directory_path() / ("catalogue_names_" + std::to_string(::getpid()));
  // One name holds a backslash and one a byte that is not valid UTF-8. d_ok sorts after both, so
  // its presence shows that a refused name, unlike an unreadable index, does not end the loading.
  const std::vector<std::string> names = {"a_ok", "b\\back", "c\xFFlatin", "d_ok"};
  for (const auto& name : names) {
    fs::create_directories(tmp / name);
    // Each folder gets the same valid index, which leaves the name as the only reason for a
    // refusal.
    std::ofstream(tmp / name / "index.json") << R"({"category":"N","tasks":[]})";
  }
  auto sink = std::make_shared<test_support::CaptureSink>();
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));

  EXPECT_TRUE(InitLoadCategoryGroups(tmp.string() + "/").has_value());
  // The later folders still load; the refused ones are named in an error line each.
  EXPECT_EQ(Ids(cache::GetCategoryGroupByCategory("N")), (std::vector<std::string>{"a_ok", "d_ok"}));
  EXPECT_EQ(sink->CountPrefix("error|Failed to load group folder "), 2u);
  // A direct read refuses the name as well, giving an empty optional instead of an error.
  auto refused = ReadGroupFolder(tmp.string() + "/", "b\\back");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());

  spdlog::set_default_logger(previous);
  fs::remove_all(tmp);
}

TEST_F(CatalogueTest, CacheOperations) {
  Group a;
  a.Category = "A";
  a.Id = "g1";
  Group b;
  b.Category = "B";
  b.Id = "g2";
  Group c;
  c.Category = "C";
  c.Id = "g3";
  cache::AddCategoryGroup(a);
  cache::AddCategoryGroup(b);
  cache::AddCategoryGroup(a);
  cache::AddCategoryGroup(c);

  // Adding the same group twice keeps both entries, and the B added in between does not split
  // category A.
  EXPECT_EQ(Ids(cache::GetCategoryGroupByCategory("A")), (std::vector<std::string>{"g1", "g1"}));
  EXPECT_TRUE(cache::ExistsCategory("B"));
  EXPECT_FALSE(cache::ExistsCategory("b"));

  // An unknown category gives a default entry rather than an error, so callers that must tell the
  // two apart need ExistsCategory.
  auto unknown = cache::GetCategoryGroupByCategory("nope");
  EXPECT_EQ(unknown.Category, "");
  EXPECT_TRUE(unknown.Groups.empty());

  // Copies: changing one does not reach the catalogue.
  auto copy = cache::GetCategoryGroups();
  copy[0].Groups.clear();
  EXPECT_EQ(cache::GetCategoryGroupByCategory("A").Groups.size(), 2u);

  cache::RemoveCategory("B");
  EXPECT_EQ(Categories(), (std::vector<std::string>{"A", "C"}));
  // Both removal functions take out the category entry itself, not just its groups, and removing
  // an unknown name changes nothing.
  cache::RemoveAllCategoryGroupsByCategory("A");
  cache::RemoveCategory("never-there");
  EXPECT_EQ(Categories(), (std::vector<std::string>{"C"}));
  cache::AddCategoryGroup(a);  // a returning category goes to the end
  EXPECT_EQ(Categories(), (std::vector<std::string>{"C", "A"}));
}

// Only "." and ".." as a whole are refused, so "..hidden" passes. "caf\xE9" ends in a lone byte
// that is not valid UTF-8, whereas the "Ä" is valid. The id with a null byte needs its explicit
// length, or the string would end at "a".
TEST(CatalogueGroupId, SafeIdsArePlainPathComponents) {
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {
      {"a_first", true},      {"Gruppe Ä", true},  {"..hidden", true}, {"", false},
      {".", false},           {"..", false},       {"a/b", false},     {"../etc", false},
      {"a\\b", false},        {std::string("a\0b", 3), false}, {"caf\xE9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeGroupId(c.id), c.safe) << c.id;
}

}  // namespace
}  // namespace grouptasks
