/*
 * Checks how permission names are derived from group categories. ConvertXYPermission puts a
 * lower-cased category into a name template, and the tests feed it many scripts as well as broken
 * UTF-8. The catalogue tests fill the group cache through AddGroup and read back the combined
 * permission list and the sorted categories. That cache outlives a single test, so the fixture
 * empties it before and after each one.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/catalogue_cache.hpp"
#include "permissions/catalogue.hpp"

namespace permissions {
namespace {

// Works through the cache's public calls: it lists what is cached and removes it by category name,
// so it needs no knowledge of which test added what.
void ClearCatalogue() {
  for (const auto& entry : grouptasks::cache::GetCategoryGroups()) {
    grouptasks::cache::RemoveCategory(entry.Category);
  }
}

// Only the category and the id are set; the other fields of the group keep their defaults.
void AddGroup(const std::string& category, const std::string& id) {
  grouptasks::Group g;
  g.Category = category;
  g.Id = id;
  grouptasks::cache::AddCategoryGroup(g);
}

class PermissionsCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearCatalogue(); }
  void TearDown() override { ClearCatalogue(); }
};

TEST(ConvertXYPermission, LowerCasesCategoryIntoFirstPlaceholder) {
  struct Case {
    std::string tmpl;
    std::string category;
    std::string want;
  };
  // Only the first XY is replaced, so "a.XY.XY" with Prod keeps its second one, and an empty
  // category leaves two dots in a row. The sign × sits among the accented capitals but has no
  // lower case and must stay. İ becomes a plain i without a combining dot. The literal "A\xff" is
  // split from "B" because B is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"group_tasks.overview.XY.new_task", "Assembly", "group_tasks.overview.assembly.new_task"},
      {"a.XY.XY", "Prod", "a.prod.XY"},
      {"no.placeholder", "Prod", "no.placeholder"},
      {"a.XY.b", "", "a..b"},
      {"XY", "Überprüfung", "überprüfung"},
      {"XY", "ÀÉÎÕÜ×Þ", "àéîõü×þ"},
      {"XY", "ŁÓDŹ ĀŒŸ", "łódź āœÿ"},
      {"XY", "İ", "i"},
      {"XY", "ΑΒΓ ΆΏ", "αβγ άώ"},
      {"XY", "ПРОВЕРКА Ё Ѣ", "проверка ё ѣ"},
      {"XY", "日本 x", "日本 x"},
      {"XY", "A\xff" "B", "a\xEF\xBF\xBD" "b"},  // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertXYPermission(c.tmpl, c.category), c.want) << c.category;
  }
}

// Scripts beyond Latin, Greek and Cyrillic, letters outside the Basic Multilingual Plane, and
// mappings that change the UTF-8 length.
TEST(ConvertXYPermission, LowerCasesEveryScriptWithCase) {
  // A conversion that works in place or assumes equal byte lengths would break on Ⱥ, which takes 2
  // bytes while ⱥ takes 3. Letters that are already lower case, such as the last Deseret one, must
  // come through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"ԱՐՄԵՆԻԱ", "արմենիա"},              // Armenian
      {"ᲡᲐᲥᲐᲠᲗᲕᲔᲚᲝ Ⴀ", "საქართველო ⴀ"},    // Georgian Mtavruli and Asomtavruli
      {"ᏣᎳᎩ", "ꮳꮃꭹ"},                      // Cherokee (lower case in another block)
      {"𐐀𐐔𐐯", "𐐨𐐼𐐯"},                      // Deseret, four-byte sequences
      {"ǄǅƇǱȺ", "ǆǆƈǳⱥ"},                  // Latin Extended-B; Ⱥ grows from 2 to 3 bytes
      {"ＡＢＣｘ", "ａｂｃｘ"},            // fullwidth Latin
      {"ЀӀ", "ѐӏ"},
  };
  for (const auto& [category, lower] : cases) {
    EXPECT_EQ(ConvertXYPermission("group_tasks.overview.XY.view", category),
              "group_tasks.overview." + lower + ".view")
        << category;
  }
}

// Each byte that starts no valid sequence becomes one U+FFFD; the letters around it are still
// lower-cased.
TEST(ConvertXYPermission, ReplacesInvalidUtf8BytesOneByOne) {
  // U+FFFD in UTF-8. A sequence of three bad bytes therefore expects r three times, not once for
  // the whole sequence.
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"A\x80" "B", "a" + r + "b"},                   // lone continuation byte
      {"\xC0\xAF" "Ա", r + r + "ա"},                // overlong encoding
      {"\xED\xA0\x80" "Ꭰ", r + r + r + "ꭰ"},      // surrogate
      {"Ｚ\xF0\x90\x80", "ｚ" + r + r + r},        // sequence cut at the end
      {"\xF5\x80\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xFF", r},
  };
  for (const auto& [category, lower] : cases) EXPECT_EQ(ConvertXYPermission("XY", category), lower);
}

TEST_F(PermissionsCatalogueTest, SystemPermissionsThenFourPerCategoryInCatalogueOrder) {
  // With no categories cached, the result is just the fixed list, in its own order.
  EXPECT_EQ(getSystemPermissions(),
            std::vector<std::string>(SystemPermissions.begin(), SystemPermissions.end()));

  // Four groups make three categories, as g3 joins the existing Zeta. The dynamic names follow the
  // order in which categories were first added; sorting would have put X before Zeta.
  AddGroup("Zeta", "g1");
  AddGroup("X", "g2");
  AddGroup("Zeta", "g3");
  AddGroup("x", "g4");
  auto names = getSystemPermissions();
  // This must stop the test on a mismatch, because the iterator at offset 21 below would lie
  // outside a shorter vector. The total is 21 fixed names plus 3 categories times 4, so 33.
  ASSERT_EQ(names.size(), 21u + 3 * 4);
  EXPECT_EQ(names[0], "equipment_documentation.view");
  EXPECT_EQ(names[20], "consoles.view");
  const std::vector<std::string> dynamic(names.begin() + 21, names.end());
  // X and x are two categories whose names coincide.
  EXPECT_EQ(dynamic, (std::vector<std::string>{
                         "group_tasks.overview.zeta.new_task",
                         "group_tasks.overview.zeta.reload_group_config",
                         "group_tasks.overview.zeta.install_python_packages",
                         "group_tasks.overview.zeta.view",
                         "group_tasks.overview.x.new_task",
                         "group_tasks.overview.x.reload_group_config",
                         "group_tasks.overview.x.install_python_packages",
                         "group_tasks.overview.x.view",
                         "group_tasks.overview.x.new_task",
                         "group_tasks.overview.x.reload_group_config",
                         "group_tasks.overview.x.install_python_packages",
                         "group_tasks.overview.x.view",
                     }));
}

TEST_F(PermissionsCatalogueTest, AvailableCategoriesSortByByteValue) {
  EXPECT_TRUE(GetAvailableCategories().empty());
  // Added out of order on purpose. By bytes, A (0x41) comes before a (0x61), and Ü starts with
  // 0xC3, so it lands after z instead of next to u.
  for (const char* c : {"b", "A", "Überprüfung", "a", "z"}) AddGroup(c, "g");
  EXPECT_EQ(GetAvailableCategories(),
            (std::vector<std::string>{"A", "a", "b", "z", "Überprüfung"}));
}

}  // namespace
}  // namespace permissions
