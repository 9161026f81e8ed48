#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/catalogue_cache.hpp"
#include "permissions/catalogue.hpp"

namespace permissions {
namespace {

void ClearCatalogue() {
  for (const auto& entry : grouptasks::cache::GetCategoryGroups()) {
    grouptasks::cache::RemoveCategory(entry.Category);
  }
}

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

TEST_F(PermissionsCatalogueTest, SystemPermissionsThenFourPerCategoryInCatalogueOrder) {
  EXPECT_EQ(getSystemPermissions(),
            std::vector<std::string>(SystemPermissions.begin(), SystemPermissions.end()));

  AddGroup("Zeta", "g1");
  AddGroup("X", "g2");
  AddGroup("Zeta", "g3");
  AddGroup("x", "g4");
  auto names = getSystemPermissions();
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
  for (const char* c : {"b", "A", "Überprüfung", "a", "z"}) AddGroup(c, "g");
  EXPECT_EQ(GetAvailableCategories(),
            (std::vector<std::string>{"A", "a", "b", "z", "Überprüfung"}));
}

}  // namespace
}  // namespace permissions
