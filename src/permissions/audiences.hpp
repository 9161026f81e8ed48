#pragma once
// Permission lists that open a page of the console: the same list decides the HTTP route and
// who receives the page's topic messages, so both doors grant the same.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace permissions {

// One of them opens the role administration (GET /v1/adminarea/roles, topic "/admin-area/roles").
inline constexpr std::array<std::string_view, 4> kRoleAdministrationPermissions{
    "admin_area.roles.create_new_role",
    "admin_area.roles.update_role",
    "admin_area.roles.delete_role",
    "admin_area.roles.move_role_up_down",
};

// One of them opens the management page (commands 26 to 28, topic "/admin-area/manage").
inline constexpr std::array<std::string_view, 3> kManagementPermissions{
    "admin_area.manage.check_which_categories_are_available",
    "admin_area.manage.add_log_manager_server_connection",
    "admin_area.manage.remove_log_manager_server_connection",
};

// One of them shows the log manager connections, whose addresses can hold keys
// (GET /v1/lmsc/, topic "/consoles"): the management page's or the consoles page's.
inline constexpr std::array<std::string_view, 4> kLogManagerConnectionReaders{
    "admin_area.manage.check_which_categories_are_available",
    "admin_area.manage.add_log_manager_server_connection",
    "admin_area.manage.remove_log_manager_server_connection",
    "consoles.view",
};

template <std::size_t N>
std::vector<std::string> Names(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

}  // namespace permissions
