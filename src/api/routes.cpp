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

// A kOpen handler runs without a check in front of it. Login has to be such a row, since the
// caller gets a session token only from its answer.
constexpr RouteAccess kOpen = RouteAccess::kOpen;
constexpr RouteAccess kValidated = RouteAccess::kValidated;

// GET /v1/grouptasks/start is the category named start: only the method tells it from the start route.
constexpr std::array kRoutes{
    RouteEntry{"POST", "/v1/user/auth/login", "UserLogin", kOpen, &UserLogin, kSignInBodyLimit},
    RouteEntry{"DELETE", "/v1/user/auth/logout", "UserLogout", kValidated, &UserLogout, kNoBodyLimit},
    RouteEntry{"DELETE", "/v1/user/session/:idForDeletion", "SignOutSession", kValidated, &SignOutSession, kNoBodyLimit},
    RouteEntry{"POST", "/v1/user/avatar", "UpdateAvatar", kValidated, &UpdateAvatar, kAvatarBodyLimit},
    RouteEntry{"GET", "/v1/user/profile", "GetUserProfile", kValidated, &GetUserProfile, kNoBodyLimit},
    RouteEntry{"GET", "/v1/user/", "UserInfo", kValidated, &UserInfo, kNoBodyLimit},
    RouteEntry{"GET", "/v1/users/", "GetUsers", kValidated, &GetUsers, kNoBodyLimit},
    RouteEntry{"GET", "/v1/grouptasks/:category", "GetGroupTasks", kValidated, &GetGroupTasks, kNoBodyLimit},
    RouteEntry{"POST", "/v1/grouptasks/start", "StartGroupTask", kValidated, &StartGroupTask, kJsonBodyLimit},
    RouteEntry{"POST", "/v1/grouptasks/cancel", "CancelGroupTaskStep", kValidated, &CancelGroupTaskStep, kJsonBodyLimit},
    RouteEntry{"GET", "/v1/grouptasks/:category/steps/:groupTaskId", "GetGroupTaskSteps", kValidated, &GetGroupTaskSteps, kNoBodyLimit},
    RouteEntry{"GET", "/v1/grouptasks/:category/steps/:groupTaskId/:stepId/attempts", "GetGroupTaskStepAttempts",
               kValidated, &GetGroupTaskStepAttempts, kNoBodyLimit},
    RouteEntry{"GET", "/v1/grouptasks/:category/steps/:groupTaskId/:stepId/log", "GetGroupTaskStepLog", kValidated,
               &GetGroupTaskStepLog, kNoBodyLimit},
    RouteEntry{"GET", "/v1/equipment/documentations/:stockItemId", "GetEquipmentDocumentations", kValidated, &inventory::GetEquipmentDocumentations, kNoBodyLimit},
    RouteEntry{"POST", "/v1/equipment/documentation/create", "CreateEquipmentDocumentation", kValidated, &inventory::CreateEquipmentDocumentation, kDocumentationBodyLimit},
    RouteEntry{"GET", "/v1/equipment/documentation/:stockItemId/:documentationId", "GetEquipmentDocumentation",
               kValidated, &inventory::GetEquipmentDocumentation, kNoBodyLimit},
    RouteEntry{"POST", "/v1/equipment/documentation/edit", "EditEquipmentDocumentation", kValidated, &inventory::EditEquipmentDocumentation, kDocumentationBodyLimit},
    RouteEntry{"GET", "/v1/equipment/thumbnail/:stockItemId", "GetEquipmentThumbnail", kOpen, &inventory::GetEquipmentThumbnail, kNoBodyLimit},
    RouteEntry{"GET", "/v1/adminarea/roles", "GetRoles", kValidated, &accounts::GetRoles, kNoBodyLimit},
    RouteEntry{"GET", "/v1/notifications/", "GetNotifications", kValidated, &notifications::GetNotifications, kNoBodyLimit},
    RouteEntry{"POST", "/v1/notifications/", "AddNotification", kValidated, &notifications::AddNotification, kJsonBodyLimit},
    RouteEntry{"POST", "/v1/machines/", "GetMachines", kValidated, &inventory::GetMachines, kJsonBodyLimit},
    RouteEntry{"GET", "/v1/lmsc/", "GetConnectedLogManagerServers", kValidated, &accounts::GetConnectedLogManagerServers, kNoBodyLimit},
    // Schedules of group tasks.
    RouteEntry{"GET", "/v1/schedules/preview", "PreviewSchedule", kValidated, &PreviewSchedule, kNoBodyLimit},
    RouteEntry{"GET", "/v1/schedules", "GetSchedules", kValidated, &GetSchedules, kNoBodyLimit},
    RouteEntry{"POST", "/v1/schedules", "CreateSchedule", kValidated, &CreateSchedule, kJsonBodyLimit},
    RouteEntry{"PUT", "/v1/schedules/:id", "UpdateSchedule", kValidated, &UpdateSchedule, kJsonBodyLimit},
    RouteEntry{"DELETE", "/v1/schedules/:id", "DeleteSchedule", kValidated, &DeleteSchedule, kNoBodyLimit},
    // Across categories, so outside /v1/grouptasks/, where any name is a category.
    RouteEntry{"GET", "/v1/runs/overview", "GetRunsOverview", kValidated, &GetRunsOverview, kNoBodyLimit},
};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run.
std::span<const RouteEntry> RouteTable() { return kRoutes; }

void SetupRoutes(http::Router& app, const std::string& publicStaticFolder) {
  for (const RouteEntry& route : kRoutes) {
    if (route.Handler == nullptr) continue;
    http::RouteOptions options{.bodyLimit = route.BodyLimit};
    // The router runs the gate once: before the body when one follows, else before the handler.
    if (route.Access == RouteAccess::kValidated) options.gate = &requestAccessValidation;
    app.Add(std::string(route.Method), std::string(route.Path), route.Handler, std::move(options));
  }
  AttachAsyncRoutes(app);
  app.MountStatic("/", publicStaticFolder);
}

}  // namespace api
