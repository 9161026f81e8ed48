/*
 * Checks on a real database how the master role, its permission rows and the first administrator
 * are set up at start, and how permission checks read those rows. The catalogue joins fixed names
 * with four for each group task category in the process-wide cache, so adding or removing a
 * category changes what the next reconcile expects. The fixture fills that cache and puts a
 * capturing logger in place of the default one; both are global and are reset after each test.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "grouptasks/catalogue_cache.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/checks.hpp"
#include "permissions/master_role.hpp"
#include "store/database.hpp"
#include "support/test_database.hpp"
#include "support/capture_sink.hpp"
#include "util/password.hpp"

namespace permissions {
namespace {

// Within the accepted 6 to 64 bytes, and distinctive enough to be searched for in the log output.
constexpr const char* kPassword = "first-admin-secret";

using test_support::CaptureSink;

// Each test starts with an empty set of roles and users and with two categories in the cache, so
// the catalogue has a known size.
class MasterRole : public ::testing::Test {
 protected:
  void SetUp() override {
    testDb_ = test_support::TestDatabase::Create();
    if (!testDb_) GTEST_SKIP() << test_support::TestDatabase::kSkipReason;
    auto st = store::InitDatabase(testDb_->Settings(), false);
    ASSERT_TRUE(st) << st.error().message;
    // The old logger is kept for TearDown. It is saved only after the database is ready, so a
    // skipped test leaves it null.
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    // One group is enough to make a category known, and with it the category's four permission
    // names.
    for (const char* category : {"Production", "Assembly"}) {
      grouptasks::cache::AddCategoryGroup(grouptasks::Group{category, "g1", "Group", std::nullopt, std::nullopt});
    }
  }
  // Runs after a skipped SetUp too, when there is no earlier logger to put back. The categories
  // are removed so that the next test does not inherit them.
  void TearDown() override {
    if (previous_) spdlog::set_default_logger(previous_);
    grouptasks::cache::RemoveCategory("Production");
    grouptasks::cache::RemoveCategory("Assembly");
  }

  // The permission names of one role, sorted because the query asks for no order. A failed query
  // is reported and gives an empty list.
  static std::vector<std::string> Names(const std::string& roleId) {
    auto rows = store::DB().Find<store::RolePermission>({"role_id = ?", {roleId}});
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<store::RolePermission>{})) out.push_back(r.PermissionId);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Counts all rows without a condition. An error gives -1, which cannot match an expected count.
  static std::int64_t Rows(const std::string& where = "", const store::Args& args = {}) {
    return store::DB().Count<store::RolePermission>(where, args).value_or(-1);
  }

  std::unique_ptr<test_support::TestDatabase> testDb_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> previous_;
};

// The second call stands for a restart on the same database, so the function must recognise what
// the first one made.
TEST_F(MasterRole, FreshDatabaseGetsMasterRoleAndAdminAndSecondStartChangesNothing) {
  ASSERT_TRUE(CreateMasterRoleIfNotExist(kPassword));

  auto roles = store::DB().Find<store::Role>({});
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  const store::Role& master = roles->front();
  EXPECT_TRUE(master.Master);
  EXPECT_EQ(master.DisplayName, "Admin");
  EXPECT_EQ(master.Description, "Management board");
  EXPECT_EQ(master.SortingOrder, 0);
  EXPECT_EQ(master.Id.size(), 36u);
  EXPECT_FALSE(util::IsZero(master.CreatedAt));
  EXPECT_EQ(GetMasterRoleId(), master.Id);

  auto catalogue = getSystemPermissions();
  // 21 fixed names plus four for each of the two categories, 29 in all. Adding a fixed permission
  // means changing this number.
  ASSERT_EQ(catalogue.size(), 21u + 2 * 4);
  EXPECT_EQ(Names(master.Id), Sorted(catalogue));

  auto users = store::DB().Find<store::User>({});
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  const store::User& admin = users->front();
  EXPECT_EQ(admin.Username, "admin");
  EXPECT_EQ(admin.Email, "admin@localhost");
  EXPECT_EQ(admin.RoleId, master.Id);
  EXPECT_FALSE(admin.Deactivated);
  // The stored value is checked against the password and not compared with it, as it is a hash.
  EXPECT_TRUE(util::CheckPassword(admin.Password, kPassword));

  EXPECT_TRUE(sink_->HasLine("info|No users found. Master account was created:"));
  EXPECT_TRUE(sink_->HasLine("info|Username: admin"));
  // Neither the password nor its stored hash may reach the log, although the user name is printed
  // there.
  EXPECT_FALSE(sink_->AnyContains(kPassword));
  EXPECT_FALSE(sink_->AnyContains(admin.Password));

  // Second start: same role, same rows, no new account.
  sink_->Clear();
  // The rows are counted before the second call, so duplicates added by it would show.
  std::int64_t rowsBefore = Rows();
  ASSERT_TRUE(CreateMasterRoleIfNotExist(kPassword));
  EXPECT_EQ(GetMasterRoleId(), master.Id);
  EXPECT_EQ(store::DB().Count<store::Role>("", {}).value_or(-1), 1);
  EXPECT_EQ(Rows(), rowsBefore);
  EXPECT_EQ(store::DB().Count<store::User>("", {}).value_or(-1), 1);
  EXPECT_FALSE(sink_->AnyContains("No users found"));
}

// Sets up both kinds of drift: a row the master role has lost, and names of a category that no
// longer exists. One call must repair both.
TEST_F(MasterRole, ReconcileRestoresLostRowsAndRemovesOutdatedNamesFromEveryRole) {
  auto masterId = HandleMasterRolePermissions();
  ASSERT_TRUE(masterId) << masterId.error().message;

  const std::string other = "00000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(store::DB().Insert(store::Role{other, false, "Other", "", 1}));
  // The other role gets an outdated name, a current one and one unknown to the catalogue, to show
  // which of them the clean-up takes.
  for (const char* name : {"group_tasks.overview.assembly.view", "group_tasks.overview.production.view", "foreign.name"}) {
    ASSERT_TRUE(store::DB().Insert(store::RolePermission{other, name}));
  }
  ASSERT_TRUE(store::DB().Delete<store::RolePermission>("role_id = ? AND permission_id = ?", {*masterId, "consoles.view"}));
  // From here on the catalogue lacks the four Assembly names, so the rows that hold them are
  // outdated.
  grouptasks::cache::RemoveCategory("Assembly");

  auto again = HandleMasterRolePermissions();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *masterId);
  EXPECT_EQ(Names(*masterId), Sorted(getSystemPermissions()));
  EXPECT_EQ(Rows("permission_id LIKE ?", {"group_tasks.overview.assembly.%"}), 0);
  // The unknown name stays: being absent from the catalogue is not enough for removal, only the
  // names of the lost category go.
  EXPECT_EQ(Names(other), (std::vector<std::string>{"foreign.name", "group_tasks.overview.production.view"}));

  // A deleted master role is made again, with a new id and the whole catalogue.
  ASSERT_TRUE(store::DB().Delete<store::Role>("id = ?", {*masterId}));
  auto recreated = HandleMasterRolePermissions();
  ASSERT_TRUE(recreated);
  EXPECT_NE(*recreated, *masterId);
  // The remembered id must follow the new role, or later callers would keep using the deleted one.
  EXPECT_EQ(GetMasterRoleId(), *recreated);
  EXPECT_EQ(Names(*recreated), Sorted(getSystemPermissions()));
}

// The category is given as "Assembly" but appears in lower case in the names. The returned list is
// compared with its order.
TEST_F(MasterRole, RemoveCategoryPermissionsDeletesFourNamesFromAllRoles) {
  auto masterId = HandleMasterRolePermissions();
  ASSERT_TRUE(masterId);
  // No role with this id exists. The row must go all the same, because the deletion goes by
  // permission name.
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"other-role", "group_tasks.overview.assembly.new_task"}));

  auto removed = RemoveDynamicGroupTasksPermissionsByCategory("Assembly");
  EXPECT_EQ(removed, (std::vector<std::string>{
                         "group_tasks.overview.assembly.new_task",
                         "group_tasks.overview.assembly.reload_group_config",
                         "group_tasks.overview.assembly.install_python_packages",
                         "group_tasks.overview.assembly.view",
                     }));
  EXPECT_EQ(Rows("permission_id LIKE ?", {"group_tasks.overview.assembly.%"}), 0);
  // The four names of the other category, held by the master role, must survive.
  EXPECT_EQ(Rows("permission_id LIKE ?", {"group_tasks.overview.production.%"}), 4);
}

// An unusable password is no reason to fail the start: the call succeeds and logs an error. As
// there is still no user, a later start with a valid password creates the account.
TEST_F(MasterRole, UnusableInitialPasswordCreatesNoAdminUntilAValidOneIsSet) {
  const std::string tooLong(65, 'p');
  // Nothing at all, five bytes, and 65 bytes: one below the lower limit and one above the upper.
  for (const std::string& bad : {std::string(), std::string("12345"), tooLong}) {
    // Without this, the line logged for an earlier password would satisfy the check for the next
    // one.
    sink_->Clear();
    ASSERT_TRUE(CreateMasterRoleIfNotExist(bad)) << bad.size();
    EXPECT_EQ(store::DB().Count<store::User>("", {}).value_or(-1), 0) << bad.size();
    EXPECT_TRUE(sink_->HasLine(
        "error|No users found, but INITIAL_ADMIN_PASSWORD is empty or not 6 to 64 bytes long: no administrator "
        "was created"))
        << bad.size();
    EXPECT_FALSE(sink_->AnyContains("Master account was created"));
    // An empty text is contained in any line, so the search makes sense only for the other two.
    if (!bad.empty()) {
      EXPECT_FALSE(sink_->AnyContains(bad));
    }
  }
  // Exactly the upper limit, which must be accepted.
  const std::string longest(64, 'q');
  ASSERT_TRUE(CreateMasterRoleIfNotExist(longest));
  auto admin = store::DB().First<store::User>("username = ?", {"admin"});
  ASSERT_TRUE(admin);
  EXPECT_TRUE(util::CheckPassword(admin->Password, longest));
  EXPECT_EQ(admin->RoleId, GetMasterRoleId());
}

// The next order is the largest one plus one. Without any role there is no largest value, so the
// result is 0 and an error is logged.
TEST_F(MasterRole, RoleSortingOrderFollowsTheLargestOrder) {
  EXPECT_EQ(GetRoleSortingOrder(), 0);
  EXPECT_TRUE(sink_->AnyContains("error|Error getting role sorting order "));
  ASSERT_TRUE(HandleMasterRolePermissions());
  EXPECT_EQ(GetRoleSortingOrder(), 1);
  ASSERT_TRUE(store::DB().Insert(store::Role{"r2", false, "Two", "", 7}));
  // The largest order is 7, so the next is 8. Counting the two roles would have given 2.
  EXPECT_EQ(GetRoleSortingOrder(), 8);
}

// Neither role id has a row in the roles table. The checks need just the user's role id and the
// permission rows that carry it.
TEST_F(MasterRole, ChecksReadTheUsersRoleAndNeverGrantToUnknownUsers) {
  const std::string role = "role-1";
  ASSERT_TRUE(store::DB().Insert(store::User{"u1", role, "", "alice"}));
  ASSERT_TRUE(store::DB().Insert(store::User{"u2", "", "", "nobody"}));
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{role, "scanner.use_scanners"}));
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{role, "group_tasks.overview.production.view"}));
  // A stray row without a role must not be held by users without one.
  ASSERT_TRUE(store::DB().Insert(store::RolePermission{"", "consoles.view"}));

  EXPECT_TRUE(HasPermission("u1", "scanner.use_scanners"));
  EXPECT_FALSE(HasPermission("u1", "consoles.view"));
  // An unknown user must not be treated as one with an empty role id, or the stray row would grant
  // the permission.
  EXPECT_FALSE(HasPermission("missing", "consoles.view"));
  EXPECT_FALSE(HasPermission("u2", "consoles.view"));

  // With no permission to choose from nothing can be held, so the answer is false and not true.
  EXPECT_FALSE(HasOnePermission("u1", {}));
  EXPECT_TRUE(HasOnePermission("u1", {"consoles.view", "scanner.use_scanners"}));
  EXPECT_FALSE(HasOnePermission("u1", {"consoles.view", "admin_area.logs"}));
  EXPECT_FALSE(HasOnePermission("missing", {"consoles.view"}));

  // XY is replaced by the category in lower case, so this asks for
  // group_tasks.overview.production.view, which the role holds.
  EXPECT_TRUE(HasXYPermission("u1", "group_tasks.overview.XY.view", "PRODUCTION"));
  EXPECT_FALSE(HasXYPermission("u1", "group_tasks.overview.XY.new_task", "Production"));

  // A role change takes effect at the next check.
  ASSERT_TRUE(store::DB().Update<store::User>("id = ?", {"u1"}, {{"role_id", std::string("role-2")}}));
  // role-2 has no permission rows, so the permission is gone with the old role.
  EXPECT_FALSE(HasPermission("u1", "scanner.use_scanners"));
}

}  // namespace
}  // namespace permissions
