// The run list of a category narrowed by status, group, creator, description text and start
// time, with a page size of the caller's choice; and the overview across the categories a user
// may see. Rows are written straight into the database; the real server answers.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "permissions/catalogue.hpp"
#include "security_fixture.hpp"
#include "store/database.hpp"

namespace {

using namespace security_test;
using nlohmann::json;
namespace fs = std::filesystem;

// XY is the placeholder that ConvertXYPermission fills with a category name, so one constant
// serves the different categories of the tests.
constexpr const char* kView = "group_tasks.overview.XY.view";

// The suite starts one server, and nothing in this class removes rows between tests. Tests
// therefore stay apart by category: plain, filters and bounds belong to one test each. Both
// overview tests use beta, which works in either order because one adds running and failed rows
// there while the other adds and counts waiting ones. A new test needs a category of its own, or
// counts like these will shift.
class RunList : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer({}, {}, [](const test_support::ServerProcess& server) {
      // Two categories in the catalogue, for the overview.
      for (const char* category : {"alpha", "beta"}) {
        fs::path dir = fs::path(server.Path("groupTasks/groups")) / (std::string("g_") + category);
        fs::create_directories(dir);
        // A brace list of pairs that start with a string becomes a JSON object, while tasks needs
        // json::array to become a list holding one object. The unnamed stream closes at the end of
        // the statement, so the file is complete before the next step.
        std::ofstream(dir / "index.json") << json{{"category", category},
                                                  {"name", std::string("Group of ") + category},
                                                  {"tasks", json::array({{{"name", "one"}, {"scriptPath", "one.py"}}})}}
                                                 .dump();
        std::ofstream(dir / "one.py") << "print('one')\n";
      }
    });
  }

  // Makes a new user on each call and returns the session token for X-Authorization. The view
  // permissions are appended to `extra`, which is a copy; with no categories the user holds just
  // what `extra` names.
  static std::string Viewer(const std::vector<std::string>& categories, std::vector<std::string> extra = {}) {
    for (const auto& c : categories) extra.push_back(permissions::ConvertXYPermission(kView, c));
    return MakeSession(MakeUser(extra).Id);
  }

  // A row started `minutesAgo` minutes before now.
  static store::GroupTasks Row(const std::string& category, std::uint8_t status, const std::string& group,
                               const std::string& creator, const std::string& description, int minutesAgo) {
    store::GroupTasks t;
    t.Id = util::NewUuidV4();
    t.Category = category;
    t.Status = status;
    t.GroupId = group;
    t.GroupName = "Name of " + group;
    t.CreatorUserId = creator;
    t.Description = description;
    t.CurrentTasksStep = 1;
    t.NumberOfSteps = 1;
    t.GlobalInputs = "[]";
    // The start counts back from the moment of the call, so a larger `minutesAgo` means an older
    // row. Status 1 alone gets an end time, 42 seconds after the start; with `minutesAgo` 0 that
    // lies slightly in the future.
    t.StartedAt = util::Now() - std::chrono::minutes(minutesAgo);
    if (status == 1) t.EndedAt = t.StartedAt + std::chrono::seconds(42);
    // ASSERT macros return without a value and cannot be used in a function that returns a row, so
    // a failed insert is recorded and the test goes on.
    EXPECT_TRUE(Store().Insert(t));
    return t;
  }

  // An unexpected status is recorded with the target and the body, and the test goes on. An answer
  // other than 200 gives a null value, and the last argument of parse turns broken JSON into a
  // discarded value instead of an exception.
  static json Get(const std::string& token, const std::string& target, int expectStatus = 200) {
    auto r = Call("GET", target, {{"X-Authorization", token}});
    EXPECT_EQ(r.status, expectStatus) << target << ": " << r.body;
    if (r.status != 200) return json();
    return json::parse(r.body, nullptr, false);
  }

  // Keeps the server's order, so a comparison with Expected checks sorting as well as selection. A
  // null list gives no ids, just as an empty one does.
  static std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["Id"].get<std::string>());
    return out;
  }
};

// Rows of one category, newest first, passing `keep`.
std::vector<std::string> Expected(std::vector<store::GroupTasks> rows, const std::function<bool(const store::GroupTasks&)>& keep) {
  // `rows` is a copy, so the caller's vector keeps its order and can still be indexed by creation.
  // std::sort does not preserve the order of equal elements, so the rows passed in need different
  // start times.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.StartedAt > b.StartedAt; });
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (keep(r)) out.push_back(r.Id);
  }
  return out;
}

TEST_F(RunList, WithoutFiltersTheListIsThePlainPageOfFive) {
  const std::string token = Viewer({"plain"});
  std::vector<store::GroupTasks> rows;
  // Row i started i minutes ago, so the vector is already newest first, and twelve rows at five a
  // page give pages of 5, 5 and 2. Odd i get status 1 and with it an end time, which the last
  // check reads from rows[1].
  for (int i = 0; i < 12; ++i) rows.push_back(Row("plain", i % 2 ? 1 : 4, "g", "u", "run " + std::to_string(i), i));
  // Made last and with zero minutes, this row would head the first page if the category were not
  // applied.
  Row("other", 2, "g", "u", "elsewhere", 0);
  auto all = Expected(rows, [](const auto&) { return true; });

  json first = Get(token, "/v1/grouptasks/plain");
  EXPECT_EQ(first["TotalPages"], 3);
  EXPECT_EQ(Ids(first["GroupTasks"]), std::vector<std::string>(all.begin(), all.begin() + 5));
  json third = Get(token, "/v1/grouptasks/plain?page=3");
  EXPECT_EQ(Ids(third["GroupTasks"]), std::vector<std::string>(all.begin() + 10, all.end()));
  // A page past the end is answered with an empty list, not an error, and still carries the true
  // page count.
  json past = Get(token, "/v1/grouptasks/plain?page=4");
  EXPECT_TRUE(past["GroupTasks"].empty());
  EXPECT_EQ(past["TotalPages"], 3);
  // Empty values and names the list does not know leave it as it is, byte for byte.
  auto plain = Call("GET", "/v1/grouptasks/plain?page=2", {{"X-Authorization", token}});
  // An empty pageSize counts as not given, unlike pageSize=0, which the bounds test expects to be
  // refused.
  auto blank = Call("GET", "/v1/grouptasks/plain?page=2&status=&q=&groupId=&pageSize=&other=1", {{"X-Authorization", token}});
  EXPECT_EQ(plain.body, blank.body);
  // The ended time travels with the record as before.
  EXPECT_EQ(first["GroupTasks"][1]["EndedAt"], util::FormatRfc3339(rows[1].EndedAt));
}

TEST_F(RunList, EachFilterAloneAndCombined) {
  const std::string token = Viewer({"filters"});
  std::vector<store::GroupTasks> rows;
  const std::uint8_t statuses[] = {1, 2, 4, 5, 6, 7};
  // Row i started i hours ago, and the differing divisors mix the fields so that the filters
  // select different sets. For example, status 4 falls on i = 2, 8, 14, 20 and 26, and bert on the
  // eight multiples of 4.
  for (int i = 0; i < 30; ++i) {
    std::string description = i % 5 == 0 ? "Deploy 100% of web_1" : i % 5 == 1 ? "deploy 100 of webX1" : "backup";
    rows.push_back(Row("filters", statuses[i % 6], i % 3 ? "g1" : "g2", i % 4 ? "anna" : "bert", description, i * 60));
  }
  // Two hours ago down to seven hours ago, in UTC and with an offset of its own.
  const util::Time from = util::Now() - std::chrono::minutes(7 * 60 + 1);
  // The bounds sit one minute outside the rows of two and seven hours ago. That margin absorbs the
  // time spent inserting, so rows 2 to 7 match and rows 1 and 8 do not.
  const util::Time to = util::Now() - std::chrono::minutes(2 * 60 - 1);
  std::string fromText = util::FormatRfc3339(from);
  std::string toText = util::FormatRfc3339(to);
  for (auto* text : {&fromText, &toText}) {
    // A plus sign in a query string is commonly decoded as a space, which would spoil the offset
    // of the time. The replacement holds no plus sign itself, so the loop ends.
    for (std::size_t p; (p = text->find('+')) != std::string::npos;) text->replace(p, 1, "%2B");
  }

  struct Case {
    const char* name;
    std::string query;
    std::function<bool(const store::GroupTasks&)> keep;
  };
  // Each case states its rule twice, as a query for the server and as a predicate for Expected,
  // and the two must change together. The wildcard text decodes to "100% of WEB_1"; read as LIKE
  // wildcards, its % and _ would also match "deploy 100 of webX1".
  const std::vector<Case> cases = {
      {"one status", "status=4", [](const auto& r) { return r.Status == 4; }},
      {"several statuses", "status=5,6", [](const auto& r) { return r.Status == 5 || r.Status == 6; }},
      {"group", "groupId=g2", [](const auto& r) { return r.GroupId == "g2"; }},
      {"creator", "creatorUserId=bert", [](const auto& r) { return r.CreatorUserId == "bert"; }},
      // % and _ are the user's own characters, not wildcards; letter case does not matter.
      {"text with wildcards", "q=100%25%20of%20WEB_1", [](const auto& r) { return r.Description == "Deploy 100% of web_1"; }},
      {"text", "q=deploy", [](const auto& r) { return r.Description != "backup"; }},
      {"started from and to", "startedFrom=" + fromText + "&startedTo=" + toText,
       [&](const auto& r) { return r.StartedAt >= from && r.StartedAt <= to; }},
      {"combined", "status=1,2,4&groupId=g1&creatorUserId=anna&q=backup",
       [](const auto& r) {
         // Different filters are joined by "and", the values within status by "or". This leaves
         // rows 2, 7, 13, 14 and 19, which fill one page and leave the second empty.
         return (r.Status == 1 || r.Status == 2 || r.Status == 4) && r.GroupId == "g1" && r.CreatorUserId == "anna" &&
                r.Description == "backup";
       }},
      {"nothing matches", "groupId=none", [](const auto&) { return false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = Expected(rows, c.keep);
    // An empty expectation would let a filter that returns nothing pass unnoticed, so it is
    // allowed for the last case alone. That case is recognised by its name, so renaming it means
    // changing this line too.
    ASSERT_FALSE(std::string(c.name) != "nothing matches" && expected.empty());
    json all = Get(token, "/v1/grouptasks/filters?pageSize=100&" + c.query);
    EXPECT_EQ(Ids(all["GroupTasks"]), expected);
    EXPECT_EQ(all["TotalPages"], expected.empty() ? 0 : 1);
    // At the default size of five, the count of pages is of the filtered rows.
    json second = Get(token, "/v1/grouptasks/filters?page=2&" + c.query);
    // Adding 4 before the integer division rounds up: 12 rows give 3 pages, 8 give 2 and none give
    // 0.
    EXPECT_EQ(second["TotalPages"], (expected.size() + 4) / 5);
    // Both ends are clamped to the number of rows, as moving an iterator past the end is
    // undefined. Six rows leave one for page 2; five or fewer leave it empty.
    std::vector<std::string> page2(expected.begin() + std::min<std::size_t>(5, expected.size()),
                                   expected.begin() + std::min<std::size_t>(10, expected.size()));
    EXPECT_EQ(Ids(second["GroupTasks"]), page2);
  }
}

TEST_F(RunList, PageSizeBoundsAndInvalidValues) {
  const std::string token = Viewer({"bounds"});
  for (int i = 0; i < 7; ++i) Row("bounds", 2, "g", "u", "d", i);
  json one = Get(token, "/v1/grouptasks/bounds?pageSize=1&page=7");
  EXPECT_EQ(one["GroupTasks"].size(), 1u);
  EXPECT_EQ(one["TotalPages"], 7);
  EXPECT_EQ(Get(token, "/v1/grouptasks/bounds?pageSize=100")["GroupTasks"].size(), 7u);
  // Parameter names are matched without regard to case. Seven rows at three a page make 3 pages,
  // whereas an ignored name would fall back to five a page and give 2.
  EXPECT_EQ(Get(token, "/v1/grouptasks/bounds?PAGESIZE=3")["TotalPages"], 3);

  // Several values sit just past a rule: 101 is one over the largest page size, 256 does not fit
  // the eight-bit status, and 30 February has a valid form but does not exist. The last startedTo
  // is 04:00 on 1 January 10000 in UTC, so its offset carries it beyond year 9999. The bytes FF FE
  // are not valid UTF-8.
  for (const char* bad : {"pageSize=0", "pageSize=101", "pageSize=-5", "pageSize=ten", "pageSize=2.5", "status=3",
                          "status=0", "status=2,,4", "status=running", "status=256", "startedFrom=2027-01-04",
                          "startedFrom=2027-02-30T00:00:00Z", "startedTo=2027-01-04T10:00:00",
                          "startedTo=2027-01-04T25:00:00Z", "startedFrom=yesterday", "startedFrom=0999-12-31T00:00:00Z", "startedTo=9999-12-31T23:00:00-05:00",
                          "q=%FF%FE", "page=x"}) {
    SCOPED_TRACE(bad);
    auto r = Call("GET", std::string("/v1/grouptasks/bounds?") + bad, {{"X-Authorization", token}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Bad Request");
  }
  // The longest text accepted is 200 characters. The letters are ASCII, so the check is the same
  // whether bytes or characters are counted.
  auto longText = Call("GET", "/v1/grouptasks/bounds?q=" + std::string(201, 'a'), {{"X-Authorization", token}});
  EXPECT_EQ(longText.status, 400);
  EXPECT_EQ(Call("GET", "/v1/grouptasks/bounds?q=" + std::string(200, 'a'), {{"X-Authorization", token}}).status, 200);
  // Filters do not get past the category's permission.
  EXPECT_EQ(Call("GET", "/v1/grouptasks/bounds?status=2", {{"X-Authorization", Viewer({"other"})}}).status, 401);
}

TEST_F(RunList, IndexesAreMadeAndAddedAgainAtStart) {
  // Reads the index names from the live schema. STATISTICS has a row for each column of an index,
  // hence DISTINCT, and the escape makes the underscores literal instead of wildcards. A failed
  // query gives an empty list, which then fails the comparison.
  auto names = [] {
    auto r = Store().Run(
        "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = 'group_tasks' AND INDEX_NAME LIKE 'idx!_group!_tasks!_%' ESCAPE '!' ORDER BY INDEX_NAME",
        {});
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(std::get<std::string>(row[0]));
    }
    return out;
  };
  // The order must match ORDER BY INDEX_NAME, so another index with this prefix has to be entered
  // at its alphabetical place.
  const std::vector<std::string> all = {"idx_group_tasks_category_creator", "idx_group_tasks_category_group",
                                        "idx_group_tasks_category_started", "idx_group_tasks_category_status",
                                        "idx_group_tasks_lease_expires"};
  EXPECT_EQ(names(), all);
  // A table of an earlier version lacks them: the migration adds them, and running it again changes nothing.
  ASSERT_TRUE(Store().Run("DROP INDEX `idx_group_tasks_category_status` ON `group_tasks`", {}));
  ASSERT_TRUE(Store().Run("DROP INDEX `idx_group_tasks_category_group` ON `group_tasks`", {}));
  EXPECT_TRUE(store::Migrate(Store()));
  EXPECT_TRUE(store::Migrate(Store()));
  EXPECT_EQ(names(), all);
  // The plain list of a category reads through its index.
  auto plan = Store().Run("EXPLAIN SELECT * FROM `group_tasks` WHERE category = ? ORDER BY started_at DESC LIMIT 5",
                          {std::string("plain")});
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->rows.empty());
  std::string used;
  // The key column is looked up by name, not by position. It is NULL when no index is chosen,
  // which leaves `used` empty and fails the check below.
  for (std::size_t i = 0; i < plan->columns.size(); ++i) {
    if (plan->columns[i] == "key" && std::holds_alternative<std::string>(plan->rows[0][i])) {
      used = std::get<std::string>(plan->rows[0][i]);
    }
  }
  // The optimiser may pick any index that begins with the category, so just the common prefix is
  // required.
  EXPECT_EQ(used.rfind("idx_group_tasks_category", 0), 0u) << used;
}

TEST_F(RunList, OverviewListsOnlyTheCategoriesTheUserMayView) {
  auto running = Row("alpha", 2, "g_alpha", "u", "running alpha", 3);
  auto inputs = Row("alpha", 5, "g_alpha", "u", "waits for inputs", 4);
  auto paused = Row("alpha", 6, "g_alpha", "u", "paused", 2);
  auto failedNew = Row("alpha", 4, "g_alpha", "u", "failed lately", 10);
  // The failed section reaches back a limited time: a failure six days old is still listed, while
  // the one eight days old on the next line is neither listed nor counted in Total.
  auto failedOlder = Row("alpha", 4, "g_alpha", "u", "failed before", 60 * 24 * 6);
  Row("alpha", 4, "g_alpha", "u", "failed long ago", 60 * 24 * 8);
  Row("alpha", 1, "g_alpha", "u", "finished", 1);
  Row("alpha", 7, "g_alpha", "u", "undo ended", 1);
  // Started one minute ago, this row must come before alpha's of three minutes ago, which shows
  // that a section is sorted by time across categories and not grouped by them.
  auto betaRunning = Row("beta", 2, "g_beta", "u", "running beta", 1);
  auto betaFailed = Row("beta", 4, "g_beta", "u", "failed beta", 1);
  Row("notincatalogue", 2, "g", "u", "not in the catalogue", 1);

  // Only alpha: nothing of beta.
  json alpha = Get(Viewer({"alpha"}), "/v1/runs/overview");
  EXPECT_EQ(alpha["Categories"], json::array({"alpha"}));
  EXPECT_EQ(Ids(alpha["Running"]["GroupTasks"]), std::vector<std::string>{running.Id});
  EXPECT_EQ(Ids(alpha["Waiting"]["GroupTasks"]), (std::vector<std::string>{paused.Id, inputs.Id}));
  EXPECT_EQ(Ids(alpha["Failed"]["GroupTasks"]), (std::vector<std::string>{failedNew.Id, failedOlder.Id}));
  EXPECT_EQ(alpha["Failed"]["Total"], 2);
  EXPECT_EQ(alpha["Running"]["GroupTasks"][0]["Category"], "alpha");

  // Both, through an API key.
  store::User both = MakeUser({permissions::ConvertXYPermission(kView, "alpha"),
                               permissions::ConvertXYPermission(kView, "beta"), "user_profile.api_keys"});
  auto r = Call("GET", "/v1/runs/overview", {{"X-Api-Key", MakeApiKey(both.Id)}});
  ASSERT_EQ(r.status, 200) << r.body;
  json all = json::parse(r.body);
  EXPECT_EQ(all["Categories"], json::array({"alpha", "beta"}));
  EXPECT_EQ(Ids(all["Running"]["GroupTasks"]), (std::vector<std::string>{betaRunning.Id, running.Id}));
  EXPECT_EQ(Ids(all["Failed"]["GroupTasks"]), (std::vector<std::string>{betaFailed.Id, failedNew.Id, failedOlder.Id}));

  // A user who may view no category sees an empty overview; no credentials are refused.
  json none = Get(Viewer({}, {"group_tasks.overview.alpha.new_task"}), "/v1/runs/overview");
  // This user does hold a permission on alpha, but new_task does not stand in for view. The
  // request still succeeds, with empty sections.
  EXPECT_TRUE(none["Categories"].empty());
  EXPECT_TRUE(none["Running"]["GroupTasks"].empty());
  EXPECT_EQ(none["Failed"]["Total"], 0);
  EXPECT_EQ(Call("GET", "/v1/runs/overview").status, 401);
}

TEST_F(RunList, OverviewCapsEachSectionAndCountsAll) {
  const std::string token = Viewer({"beta"});
  // Status 5 belongs to the waiting section. Row 0 is the newest, so the cap of 50 drops the five
  // oldest while Total still counts 55.
  for (int i = 0; i < 55; ++i) Row("beta", 5, "g_beta", "u", "many " + std::to_string(i), 100 + i);
  json overview = Get(token, "/v1/runs/overview");
  EXPECT_EQ(overview["Waiting"]["GroupTasks"].size(), 50u);
  EXPECT_EQ(overview["Waiting"]["Total"], 55);
  EXPECT_EQ(overview["Waiting"]["GroupTasks"][0]["Description"], "many 0");
}

}  // namespace
