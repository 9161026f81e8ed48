/*
 * Drives the reload of one category and the check that rebuilds the whole catalogue, and compares
 * three things: the catalogue in memory, the stored role permissions and the frames that listening
 * tabs receive. The tests change group folders on disk, then send a command through the hub or
 * call the reload directly; the catalogue keeps its old content until then. After a direct call
 * the tests run the deferred role refresh themselves where later steps depend on the changed
 * permissions. Failures are produced by replacing one function of the folder access, with the real
 * one doing the rest.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/reload.hpp"
#include "integration/grouptasks_actions_support.hpp"
#include "permissions/master_role.hpp"
#include "permissions/role_cache.hpp"

namespace grouptasks_test {
namespace {

// The removal frame is compared with this list as a JSON array, so the order counts as well as the
// content.
const std::vector<std::string> kXPermissions = {
    "group_tasks.overview.x.new_task", "group_tasks.overview.x.reload_group_config",
    "group_tasks.overview.x.install_python_packages", "group_tasks.overview.x.view"};

// The fixture folder starts with the groups x1 and x2 in category X and y1 in category Y. The
// added user may view and reload X but has no permission for other categories.
class CatalogueReload : public GroupTasksEnv {
 protected:
  void SetUp() override {
    SetUpEnv("reload/groups");
    // A skip or fatal failure inside SetUpEnv only returns from that function, so it has to be
    // checked here before a user is added.
    if (IsSkipped() || HasFatalFailure()) return;
    AddUser("viewer", "role-viewer", {"group_tasks.overview.x.view", "group_tasks.overview.x.reload_group_config"});
  }
  static std::vector<std::string> Ids(const std::string& category) {
    std::vector<std::string> ids;
    for (const auto& g : grouptasks::cache::GetCategoryGroupByCategory(category).Groups) ids.push_back(g.Id);
    return ids;
  }
  static std::vector<std::string> Categories() {
    std::vector<std::string> out;
    for (const auto& cg : grouptasks::cache::GetCategoryGroups()) out.push_back(cg.Category);
    return out;
  }
  // A failed query gives -1, so it cannot pass for the 0 rows that the tests expect after a
  // removal.
  static std::int64_t RowsOf(const std::string& permission) {
    return store::DB().Count<store::RolePermission>("permission_id = ?", {permission}).value_or(-1);
  }
  // The folder name becomes the group's id, while the category comes from the text. An existing
  // folder is kept and its index.json overwritten, so this both adds and changes groups.
  void WriteIndex(const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(Groups() + folder);
    std::ofstream(Groups() + folder + "/index.json") << text;
  }
};

TEST_F(CatalogueReload, ReloadAnnouncesToViewersThenSendsTheGroupsFound) {
  // Three tabs separate the two conditions for receiving a frame: the right topic with the
  // permission, the right topic without it, and the permission with another topic.
  auto& viewer = Listen("viewer", "/group-tasks/X");
  auto& other = Listen("nobody", "/group-tasks/X");
  auto& yTab = Listen("viewer", "/group-tasks/Y");
  WriteIndex("x3", R"({"category": "X", "name": "X three"})");

  Run(4, "viewer", {{"category", "X"}});

  // 7 announces the reload and carries only the category; 8 follows with the groups found.
  ASSERT_EQ(viewer.Cmds(), (std::vector<int>{7, 8}));
  EXPECT_EQ(viewer.Frames()[0]["Body"], "X");
  json reloaded = viewer.Frames()[1]["Body"];
  EXPECT_EQ(reloaded["Category"], "X");
  ASSERT_EQ(reloaded["CategoryGroups"].size(), 3u);
  EXPECT_EQ(reloaded["CategoryGroups"][0]["id"], "x1");
  EXPECT_EQ(reloaded["CategoryGroups"][0]["tasks"][0]["scriptPath"], "a.py");
  EXPECT_EQ(reloaded["CategoryGroups"][2]["name"], "X three");
  // A tab on the topic whose user may not view the category receives neither.
  EXPECT_TRUE(other.Frames().empty());
  EXPECT_TRUE(yTab.Frames().empty());
  EXPECT_EQ(Ids("X"), (std::vector<std::string>{"x1", "x2", "x3"}));
  EXPECT_TRUE(WaitForAudit("User viewer has reloaded group tasks config of category X"));
}

TEST_F(CatalogueReload, EmptyCategoryLosesItsPermissionsAndAReturnGrantsNone) {
  // A second role holds one of the permissions, so the zero counts below show that the rows of
  // every role go, not only the viewer's.
  AddUser("other-role-user", "role-other", {"group_tasks.overview.x.new_task"});
  auto& tab = Listen("viewer", "/group-tasks/X");
  // The folders are moved out of the groups folder rather than deleted, because x1 is put back
  // later.
  std::filesystem::rename(Groups() + "x1", root_ + "/x1");
  std::filesystem::rename(Groups() + "x2", root_ + "/x2");

  grouptasks::ReloadCategoryGroups("X");
  ASSERT_EQ(tab.Frames().size(), 1u);
  // One frame 8 with the removed category and its permissions in place of the groups. It still
  // reaches the viewer although the rows are gone, because the role refresh has not run yet.
  EXPECT_EQ(tab.Frames()[0], (json{{"Cmd", 8}, {"Body", {{"RemovedCategory", "X"}, {"RemovedPermissions", kXPermissions}}}}));
  EXPECT_FALSE(grouptasks::cache::ExistsCategory("X"));
  for (const auto& p : kXPermissions) EXPECT_EQ(RowsOf(p), 0) << p;
  EXPECT_EQ(Ids("Y"), (std::vector<std::string>{"y1"}));

  // The removal reached those who could view the category; once the hub has finished the
  // command, they no longer may.
  permissions::RunDeferredRoleRefresh();

  // Also for a category that was never known: nobody may view it, so nobody hears of it.
  tab.Clear();
  auto& never = Listen("viewer", "/group-tasks/Never");
  grouptasks::ReloadCategoryGroups("Never");
  EXPECT_TRUE(never.Frames().empty());
  permissions::RunDeferredRoleRefresh();

  // The returned category's groups reach nobody either: its permissions are gone.
  std::filesystem::rename(root_ + "/x1", Groups() + "x1");
  grouptasks::ReloadCategoryGroups("X");
  // The tab was cleared after the first removal, so no frame at all has come since then.
  EXPECT_TRUE(tab.Frames().empty());
  EXPECT_EQ(Ids("X"), (std::vector<std::string>{"x1"}));
  for (const auto& p : kXPermissions) EXPECT_EQ(RowsOf(p), 0) << p;
}

TEST_F(CatalogueReload, OtherCategoriesStayAsTheyWereEvenWhenTheirFilesChanged) {
  WriteIndex("y1", R"({"category": "X", "name": "moved to X"})");
  grouptasks::ReloadCategoryGroups("X");
  // y1 now names X on disk and is added there, yet Y keeps its copy from the last load. Until Y is
  // reloaded too, the group stands in both.
  EXPECT_EQ(Ids("X"), (std::vector<std::string>{"x1", "x2", "y1"}));
  EXPECT_EQ(Ids("Y"), (std::vector<std::string>{"y1"}));
  EXPECT_EQ(grouptasks::cache::GetCategoryGroupByCategory("Y").Groups[0].Name, "Y one");
}

TEST_F(CatalogueReload, ReadFailuresStopTheReloadWithoutMessage) {
  auto& tab = Listen("viewer", "/group-tasks/X");
  grouptasks::FolderAccess brokenRoot = grouptasks::RealFolderAccess();
  brokenRoot.ListFolder = [](const std::string&) -> util::Result<std::vector<grouptasks::FolderEntry>> {
    return util::Fail("open: permission denied");
  };
  // The folder cannot even be listed, and the groups of X are still there afterwards: nothing is
  // dropped before the listing has succeeded.
  grouptasks::ReloadCategoryGroups("X", brokenRoot);
  EXPECT_EQ(Ids("X"), (std::vector<std::string>{"x1", "x2"}));

  // x2's index.json cannot be read: x1 was added again, the reload ends there.
  grouptasks::FolderAccess brokenIndex = grouptasks::RealFolderAccess();
  brokenIndex.ReadFile = [this](const std::string& path) -> util::Result<std::string> {
    if (path == Groups() + "x2/index.json") return util::Fail("read: input/output error");
    return grouptasks::RealFolderAccess().ReadFile(path);
  };
  grouptasks::ReloadCategoryGroups("X", brokenIndex);
  // Here the listing worked, so the old groups were dropped before the files were read. x2 is
  // therefore missing from memory although its folder still exists.
  EXPECT_EQ(Ids("X"), (std::vector<std::string>{"x1"}));
  EXPECT_TRUE(tab.Frames().empty());
}

TEST_F(CatalogueReload, AvailabilityCheckRebuildsTheCatalogueFromDiskAndUpdatesTheMasterRole) {
  int hookCalls = 0;
  // The hook is kept outside the test and refers to a local counter, so it has to be taken away
  // again before the test returns.
  grouptasks::SetHandleCheckWhichCategoriesAreAvailable([&](realtime::CommandContext&) { ++hookCalls; });
  std::filesystem::remove_all(Groups() + "x2");
  WriteIndex("z1", R"({"category": "Z", "name": "Z one"})");
  WriteIndex("x1", R"({"category": "X", "name": "renamed"})");

  Run(26, "admin", json::object());
  EXPECT_EQ(hookCalls, 1);
  // Z appears and X shrinks in one pass, so new, changed and deleted folders are all taken from
  // disk.
  EXPECT_EQ(Categories(), (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(Ids("X"), (std::vector<std::string>{"x1"}));
  EXPECT_EQ(grouptasks::cache::GetCategoryGroupByCategory("X").Groups[0].Name, "renamed");
  std::string master = permissions::GetMasterRoleId();
  // The new category's permission is written in lower case, z for Z, and the master role holds it
  // exactly once.
  ASSERT_FALSE(master.empty());
  EXPECT_EQ(store::DB().Count<store::RolePermission>("role_id = ? AND permission_id = ?",
                                                    {master, "group_tasks.overview.z.view"}).value_or(-1), 1);

  // A category that an entry of the groups folder is named after stays as it is, and that
  // folder is not read.
  std::filesystem::remove_all(Groups() + "y1");
  WriteIndex("Y", R"({"category": "Y", "name": "folder named after Y"})");
  Run(26, "admin", json::object());
  EXPECT_EQ(Ids("Y"), (std::vector<std::string>{"y1"}));
  EXPECT_EQ(grouptasks::cache::GetCategoryGroupByCategory("Y").Groups[0].Name, "Y one");
  EXPECT_EQ(hookCalls, 2);

  // An unreadable index.json fails the check: no hook; groups added before it stay.
  grouptasks::FolderAccess brokenIndex = grouptasks::RealFolderAccess();
  brokenIndex.ReadFile = [this](const std::string& path) -> util::Result<std::string> {
    if (path == Groups() + "z1/index.json") return util::Fail("read: input/output error");
    return grouptasks::RealFolderAccess().ReadFile(path);
  };
  auto checked = grouptasks::CheckWhichCategoriesAreAvailable(brokenIndex);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "read: input/output error");
  EXPECT_EQ(Ids("X"), (std::vector<std::string>{"x1"}));
  // Z was known before this call. The check dropped it before reading the folders again, and the
  // failed read kept it from coming back.
  EXPECT_FALSE(grouptasks::cache::ExistsCategory("Z"));
  grouptasks::SetHandleCheckWhichCategoriesAreAvailable(nullptr);
}

}  // namespace
}  // namespace grouptasks_test
