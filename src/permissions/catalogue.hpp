#pragma once
// Permission names: the fixed list, the per-category templates and the current catalogue
// derived from the group catalogue.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace permissions {

inline constexpr std::array<std::string_view, 21> SystemPermissions{
    "equipment_documentation.view",
    "equipment_documentation.edit",
    "equipment_documentation.create",
    "group_tasks.history",
    "group_tasks.install_global_python_packages",
    "group_tasks.checking_for_category_group_changes",
    "all_users.action.change_role",
    "all_users.action.delete_user",
    "all_users.action.user_deactivation",
    "all_users.create_new_user",
    "scanner.use_scanners",
    "admin_area.roles.create_new_role",
    "admin_area.roles.update_role",
    "admin_area.roles.delete_role",
    "admin_area.roles.move_role_up_down",
    "admin_area.logs",
    "admin_area.manage.check_which_categories_are_available",
    "admin_area.manage.add_log_manager_server_connection",
    "admin_area.manage.remove_log_manager_server_connection",
    "user_profile.api_keys",
    "consoles.view",
};

// "XY" stands for the category name in lower case.
inline constexpr std::array<std::string_view, 4> DynamicGroupTasksPermissions{
    "group_tasks.overview.XY.new_task",
    "group_tasks.overview.XY.reload_group_config",
    "group_tasks.overview.XY.install_python_packages",
    "group_tasks.overview.XY.view",
};

// Lower-cases a category name per code point by Unicode's simple case mapping (all scripts;
// code points without a lower-case form are kept). Invalid UTF-8 bytes become U+FFFD.
std::string LowerCategory(std::string_view category);

// The template with its first "XY" replaced by the lower-cased category.
std::string ConvertXYPermission(std::string_view permissionTemplate, std::string_view category);

// SystemPermissions, then the four names of each category in catalogue order.
std::vector<std::string> getSystemPermissions();

// Names of all categories in the catalogue, sorted by byte value. Empty when the catalogue
// is; senders encode that as null.
std::vector<std::string> GetAvailableCategories();

}  // namespace permissions
