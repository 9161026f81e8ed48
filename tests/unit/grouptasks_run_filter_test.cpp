// RFC 3339 reading and the where clause of a narrowed run list.
#include <gtest/gtest.h>

#include "grouptasks/run_filter.hpp"
#include "util/rfc3339.hpp"

namespace {

using namespace std::chrono;

// Builds the expected instant from its calendar parts, so the tables do not depend on the parser
// they test.
util::Time Utc(int y, unsigned m, unsigned d, int h, int min, int s, int ms = 0) {
  return util::Time{sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + milliseconds{ms}};
}

// The offset is subtracted, which can change the date: 00:30 at +01:00 on 1 January is 23:30 on 31
// December. Fractions are cut to milliseconds. A leap second, which the clock type cannot hold,
// becomes the last millisecond before it.
TEST(Rfc3339, ReadsTheFormsOfTheStandard) {
  struct Case {
    const char* text;
    util::Time want;
  } cases[] = {
      {"2027-01-04T10:15:00Z", Utc(2027, 1, 4, 10, 15, 0)},
      {"2027-01-04t10:15:00z", Utc(2027, 1, 4, 10, 15, 0)},
      {"2027-01-04 10:15:00Z", Utc(2027, 1, 4, 10, 15, 0)},
      {"2027-01-04T11:15:00.5+01:00", Utc(2027, 1, 4, 10, 15, 0, 500)},
      {"2027-01-04T04:45:00.123456789-05:30", Utc(2027, 1, 4, 10, 15, 0, 123)},
      {"2027-01-01T00:30:00+01:00", Utc(2026, 12, 31, 23, 30, 0)},
      {"2024-02-29T00:00:00Z", Utc(2024, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", Utc(2016, 12, 31, 23, 59, 59, 999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = util::ParseRfc3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.want);
  }
}

TEST(Rfc3339, RefusesWhatIsNotATime) {
  // Each text misses by one detail, such as no offset, no seconds, a 29 February outside a leap
  // year, a dot without digits or an offset without its colon. The answer is an empty optional.
  for (const char* text : {"", "2027-01-04", "2027-01-04T10:15:00", "2027-01-04T10:15Z", "2027-1-04T10:15:00Z",
                           "2027-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "2027-01-32T00:00:00Z",
                           "2027-01-04T24:00:00Z", "2027-01-04T10:60:00Z", "2027-01-04T10:15:61Z",
                           "2027-01-04T10:15:00.Z", "2027-01-04T10:15:00+0100", "2027-01-04T10:15:00+24:00",
                           "2027-01-04T10:15:00Zjunk", "2027-01-04X10:15:00Z", "+027-01-04T10:15:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(util::ParseRfc3339(text).has_value());
  }
}

TEST(RunFilter, NoFilterIsThePlainCategoryCondition) {
  auto f = grouptasks::ParseGroupTasksFilter({}, 5);
  ASSERT_TRUE(f);
  // An empty page size takes the default given as the second argument; the next test shows that a
  // given one replaces it.
  EXPECT_EQ(f->PageSize, 5);
  auto w = grouptasks::GroupTasksWhere("cat", *f);
  EXPECT_EQ(w.sql, "category = ?");
  ASSERT_EQ(w.args.size(), 1u);
  EXPECT_EQ(std::get<std::string>(w.args[0]), "cat");
}

TEST(RunFilter, EveryValueIsBoundAndTheUsersWildcardsAreEscaped) {
  grouptasks::GroupTasksFilterText text;
  // Blanks are ignored, and the numbers are sorted with repeats removed, so "6, 2,6" needs two
  // placeholders.
  text.Status = "6, 2,6";
  text.GroupId = "g' OR 1=1 --";
  text.CreatorUserId = "u";
  text.Q = "50%_off!";
  text.StartedFrom = "2027-01-04T10:00:00Z";
  text.StartedTo = "2027-01-05T10:00:00Z";
  text.PageSize = "20";
  auto f = grouptasks::ParseGroupTasksFilter(text, 5);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->Statuses, (std::vector<std::uint8_t>{2, 6}));
  EXPECT_EQ(f->PageSize, 20);
  auto w = grouptasks::GroupTasksWhere("cat", *f);
  EXPECT_EQ(w.sql,
            "category = ? AND status IN (?, ?) AND group_id = ? AND creator_user_id = ? AND description LIKE ? "
            "ESCAPE '!' AND started_at >= ? AND started_at <= ?");
  // The category, two statuses, group, creator, pattern and two times, in the order of the
  // question marks; the indexes below rely on it.
  ASSERT_EQ(w.args.size(), 8u);
  // The quote reaches the database as a bound value and does not appear in the SQL text compared
  // above.
  EXPECT_EQ(std::get<std::string>(w.args[3]), "g' OR 1=1 --");
  // The outer percent signs make it a search anywhere in the description. The user's own "%" and
  // "_" get a "!" in front, and so does "!" itself, or it would be read as an escape.
  EXPECT_EQ(std::get<std::string>(w.args[5]), "%50!%!_off!!%");
  EXPECT_EQ(std::get<util::Time>(w.args[6]), Utc(2027, 1, 4, 10, 0, 0));
}

}  // namespace
