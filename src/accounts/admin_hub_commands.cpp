/*
 * Maps the administration commands for profiles, roles and users to the functions that carry them
 * out. The lambdas only unpack what a function wants as separate values; where it reads the Body
 * itself, the Body is passed whole and checked there. No permission is looked at here, and a value
 * that is missing or of the wrong type ends the command without an answer.
 */
#include "accounts/admin_hub_commands.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/roles.hpp"
#include "accounts/users.hpp"

namespace accounts {
namespace {

using realtime::CommandContext;
using realtime::ReceivedCmd;

using realtime::BodyString;

}  // namespace

util::Status RegisterAdministrationCommands(realtime::CommandHandlers& handlers) {
  struct Wiring {
    ReceivedCmd cmd;
    realtime::CommandHandler handler;
  };
  const Wiring wiring[] = {
      {ReceivedCmd::UpdateUserProfile,
       [](CommandContext& c) {
         // A lookup in a Body that is no JSON object also yields end(), so this one test covers a
         // wrong Body, a missing key and, with is_object, a wrong type.
         auto it = c.Message.Body.find("changes");
         if (it != c.Message.Body.end() && it->is_object()) UpdateUserProfile(c, *it);
       }},
      {ReceivedCmd::UpdateRole, [](CommandContext& c) { AdminAreaUpdateRole(c, c.Message.Body); }},
      // The hub hands over the decoded Body only, so 21 and 22 carry it encoded anew until the
      // received text reaches the handlers too.
      {ReceivedCmd::MoveRole, [](CommandContext& c) { AdminAreaMoveRoleToSortingOrder(c, c.Message.Body, c.Message.RawBody); }},
      {ReceivedCmd::DeleteRole, [](CommandContext& c) { AdminAreaDeleteRole(c, c.Message.Body, c.Message.RawBody); }},
      {ReceivedCmd::ChangeUserRole,
       [](CommandContext& c) {
         // Both ids are needed: with only one of them present the role assignment is not
         // attempted.
         auto userId = BodyString(c.Message.Body, "UserId");
         auto roleId = BodyString(c.Message.Body, "RoleId");
         if (userId && roleId) UpdateUserRole(c, *userId, *roleId);
       }},
      {ReceivedCmd::CreateUser, [](CommandContext& c) { AllUsersCreateNewUser(c, c.Message.Body); }},
      {ReceivedCmd::DeleteUser,
       [](CommandContext& c) {
         if (auto userId = BodyString(c.Message.Body, "UserId")) AllUsersDeleteUser(c, *userId);
       }},
      {ReceivedCmd::UserDeactivation,
       [](CommandContext& c) {
         // A missing or non-boolean flag is not taken for false, which would turn an incomplete
         // message into a reactivation; get<bool>() would also throw on another type.
         auto userId = BodyString(c.Message.Body, "UserId");
         auto it = c.Message.Body.find("Deactivation");
         if (userId && it != c.Message.Body.end() && it->is_boolean()) {
           AllUsersUserDeactivation(c, *userId, it->get<bool>());
         }
       }},
  };
  for (const auto& w : wiring) {
    if (auto st = handlers.SetHandler(w.cmd, w.handler); !st) return st;
  }
  return {};
}

}  // namespace accounts
