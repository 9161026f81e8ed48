#include "api/routes.hpp"

#include <array>

#include "accounts/lmsc.hpp"
#include "accounts/roles.hpp"
#include "api/access_validation.hpp"
#include "api/async_routes.hpp"
#include "api/grouptasks_handlers.hpp"
#include "api/schedule_handlers.hpp"
#include "api/user_auth.hpp"
#include "api/user_handlers.hpp"
#include "inventory/equipment.hpp"
#include "inventory/machines.hpp"
#include "notifications/notifications.hpp"

namespace api {
namespace {

constexpr RouteAccess kOpen = RouteAccess::kOpen;
constexpr RouteAccess kValidated = RouteAccess::kValidated;

// GET /v1/grouptasks/start is the category named start: only the method tells it from the start route.
constexpr std::array kRoutes{
    RouteEntry{"POST", "/v1/user/auth/login", "UserLogin", kOpen, &UserLogin},
    RouteEntry{"DELETE", "/v1/user/auth/logout", "UserLogout", kValidated, &UserLogout},
    RouteEntry{"DELETE", "/v1/user/session/:idForDeletion", "SignOutSession", kValidated, &SignOutSession},
    RouteEntry{"POST", "/v1/user/avatar", "UpdateAvatar", kValidated, &UpdateAvatar},
    RouteEntry{"GET", "/v1/user/profile", "GetUserProfile", kValidated, &GetUserProfile},
    RouteEntry{"GET", "/v1/user/", "UserInfo", kValidated, &UserInfo},
    RouteEntry{"GET", "/v1/users/", "GetUsers", kValidated, &GetUsers},
    RouteEntry{"GET", "/v1/grouptasks/:category", "GetGroupTasks", kValidated, &GetGroupTasks},
    RouteEntry{"POST", "/v1/grouptasks/start", "StartGroupTask", kValidated, &StartGroupTask},
    RouteEntry{"POST", "/v1/grouptasks/cancel", "CancelGroupTaskStep", kValidated, &CancelGroupTaskStep},
    RouteEntry{"GET", "/v1/grouptasks/:category/steps/:groupTaskId", "GetGroupTaskSteps", kValidated, &GetGroupTaskSteps},
    RouteEntry{"GET", "/v1/equipment/documentations/:stockItemId", "GetEquipmentDocumentations", kValidated, &inventory::GetEquipmentDocumentations},
    RouteEntry{"POST", "/v1/equipment/documentation/create", "CreateEquipmentDocumentation", kValidated, &inventory::CreateEquipmentDocumentation},
    RouteEntry{"GET", "/v1/equipment/documentation/:stockItemId/:documentationId", "GetEquipmentDocumentation",
               kValidated, &inventory::GetEquipmentDocumentation},
    RouteEntry{"POST", "/v1/equipment/documentation/edit", "EditEquipmentDocumentation", kValidated, &inventory::EditEquipmentDocumentation},
    RouteEntry{"GET", "/v1/equipment/thumbnail/:stockItemId", "GetEquipmentThumbnail", kOpen, &inventory::GetEquipmentThumbnail},
    RouteEntry{"GET", "/v1/adminarea/roles", "GetRoles", kValidated, &accounts::GetRoles},
    RouteEntry{"GET", "/v1/notifications/", "GetNotifications", kValidated, &notifications::GetNotifications},
    RouteEntry{"POST", "/v1/notifications/", "AddNotification", kValidated, &notifications::AddNotification},
    RouteEntry{"POST", "/v1/machines/", "GetMachines", kValidated, &inventory::GetMachines},
    RouteEntry{"GET", "/v1/lmsc/", "GetConnectedLogManagerServers", kValidated, &accounts::GetConnectedLogManagerServers},
    // Schedules of group tasks.
    RouteEntry{"GET", "/v1/schedules/preview", "PreviewSchedule", kValidated, &PreviewSchedule},
    RouteEntry{"GET", "/v1/schedules", "GetSchedules", kValidated, &GetSchedules},
    RouteEntry{"POST", "/v1/schedules", "CreateSchedule", kValidated, &CreateSchedule},
    RouteEntry{"PUT", "/v1/schedules/:id", "UpdateSchedule", kValidated, &UpdateSchedule},
    RouteEntry{"DELETE", "/v1/schedules/:id", "DeleteSchedule", kValidated, &DeleteSchedule},
};

}  // namespace

std::span<const RouteEntry> RouteTable() { return kRoutes; }

void SetupRoutes(http::Router& app, const std::string& publicStaticFolder) {
  for (const RouteEntry& route : kRoutes) {
    if (route.Handler == nullptr) continue;
    http::Handler handler = route.Handler;
    if (route.Access == RouteAccess::kValidated) handler = Validated(std::move(handler));
    app.Add(std::string(route.Method), std::string(route.Path), std::move(handler));
  }
  AttachAsyncRoutes(app);
  app.MountStatic("/", publicStaticFolder);
}

}  // namespace api
