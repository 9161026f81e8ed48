/*
 * Lists, edits, reorders and deletes roles for the administration pages. A hub command runs
 * through fixed stages: the Body's types are checked, the stored roles decide whether the sender
 * may do it, the database is changed, and only then do clients and the system log hear of it.
 * Places in the sorting order are kept without gaps by shifting neighbours in the same transaction
 * as the role itself. Update and delete also refresh the cached role after writing its
 * permissions, before the messages go out.
 */
#include "accounts/roles.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "accounts/role_guard.hpp"
#include "http/request_user.hpp"
#include "log/log.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/checks.hpp"
#include "permissions/master_role.hpp"
#include "realtime/commands.hpp"
#include "realtime/envelope.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "realtime/socket_client.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace accounts {

using realtime::SentCmd;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using realtime::HasValue;
using realtime::LogDroppedForType;

// An empty array passes. This check is what makes the later get<std::string>() calls on the
// elements valid, since they throw on any other type.
bool isStringArray(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

// The audience of updated and moved roles; a deleted role is announced to the roles page only.
// Built once and shared by reference.
const std::vector<std::string>& roleTopics() {
  static const std::vector<std::string> topics = {kTopicAdminAreaRoles, kTopicUsers};
  return topics;
}

// Looks at the first character for the object and lets the parser judge the rest: {"a":1} passes
// with or without blanks before it, while [1], an empty text and {"a":1} x do not.
bool isJsonObjectText(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  // accept() refuses invalid UTF-8, so such text is never sent on.
  return first != std::string_view::npos && text[first] == '{' && json::accept(text);
}

// Sends a received Body back unchanged. The JSON-typed fan-out would spell numbers anew, so the
// frame is built around the received text and fanned out as it is.
void broadcastReceivedBody(const std::vector<std::string>& topics, SentCmd cmd, const json& body,
                           std::string_view receivedBodyText) {
  // No frame means the received text is not a JSON object; the decoded Body is then sent in a new
  // encoding, so clients are still told.
  auto frame = ReceivedBodyFrame(cmd, receivedBodyText);
  if (!frame) {
    realtime::BroadcastMessageToTopics(topics, {std::to_underlying(cmd), ordered_json(body)});
    return;
  }
  realtime::BroadcastFrameToTopics(topics, std::move(frame));
}

// The array must have passed isStringArray; get throws on an element that is not a string.
std::vector<std::string> stringsOf(const json& array) {
  std::vector<std::string> out;
  out.reserve(array.size());
  for (const auto& element : array) out.push_back(element.get<std::string>());
  return out;
}

// Why the sender may not make these changes to the role (command 8): nothing when he may, an
// empty text when a read failed (logged; the command is then dropped, since a fault is not a
// refusal).
std::optional<std::string> updateRoleRefusal(const realtime::CommandContext& ctx,
                                             const std::optional<store::Role>& target, const std::string& roleId,
                                             const json& changes, bool hasAdded, bool hasRemoved) {
  // The order of the tests matters. A master may do everything, so that is settled first; then the
  // master role is closed to others as a whole, even for a new name; after that come the sender's
  // own role and the single permissions.
  auto acting = ActingRoleOf(ctx.UserId);
  if (!acting) return std::string();
  if (acting->Master) return std::nullopt;
  if (target && target->Master) return std::string(kReasonMasterRoleChange);

  // An empty list changes nothing and does not count, so an editor can still rename his own role
  // when the message carries empty lists. The flags are tested first because indexing a const JSON
  // object with an absent key is not allowed.
  const bool changesPermissions = (hasAdded && !changes["AddedPermissions"].empty()) ||
                                  (hasRemoved && !changes["RemovedPermissions"].empty());
  if (changesPermissions && roleId == acting->RoleId) return std::string(kReasonOwnRolePermissions);

  // Only added permissions are compared with what the sender holds; removing one he lacks is
  // allowed here. If his role holds a and he adds a and b, the reason ends with ["b"].
  if (hasAdded) {
    auto missing = MissingPermissions(acting->Permissions, stringsOf(changes["AddedPermissions"]));
    if (!missing.empty()) return std::string(kReasonGrantNotHeld) + util::MarshalJson(json(missing));
  }
  return std::nullopt;
}

}  // namespace

// A role without permissions is written with null, unlike the outer lists of
// AdminAreaRolesResponse, which stay []. Clients therefore have to accept null in this one place.
void to_json(ordered_json& j, const RolePermissions& v) {
  j = ordered_json::object();
  j["RoleId"] = v.RoleId;
  j["Permissions"] = v.Permissions.empty() ? ordered_json(nullptr) : ordered_json(v.Permissions);
}

void to_json(ordered_json& j, const AdminAreaUserInfo& v) { j = ordered_json{{"Id", v.Id}, {"RoleId", v.RoleId}}; }

void to_json(ordered_json& j, const AdminAreaRolesResponse& v) {
  // Read from the database, so empty lists stay [].
  ordered_json roles = ordered_json::array();
  for (const auto& role : v.Roles) roles.push_back(store::ToJson(role));
  ordered_json rolesPermissions = ordered_json::array();
  // The element is converted by the to_json overload for RolePermissions above, so its null for an
  // empty list also appears inside this array.
  for (const auto& rp : v.RolesPermissions) rolesPermissions.push_back(rp);
  ordered_json users = ordered_json::array();
  for (const auto& u : v.Users) users.push_back(u);
  j = ordered_json{{"Roles", roles}, {"RolesPermissions", rolesPermissions}, {"Users", users}};
}

// A failed read gives an empty list, which callers cannot tell from a database without roles.
std::vector<store::Role> GetAllRoles() {
  auto roles = store::DB().Find<store::Role>({.orderBy = "sorting_order ASC"});
  if (!roles) return {};
  return std::move(*roles);
}

// A failed read looks like a role without permissions. That will do for filling messages, but
// decisions about rights use ReadActingRole, which reports the failure.
std::vector<std::string> GetPermissionsByRoleId(const std::string& roleId) {
  std::vector<std::string> names;
  auto rows = store::DB().Find<store::RolePermission>({"role_id = ?", {roleId}});
  if (!rows) return names;
  names.reserve(rows->size());
  for (auto& row : *rows) names.push_back(std::move(row.PermissionId));
  return names;
}

// Reads the roles and all permission rows with one query each and joins them in memory, instead of
// one query per role. Each role gets an entry, in sorting order, even when it has no permissions
// or the rows could not be read; rows whose role is not in the list are left out.
std::vector<RolePermissions> GetAdminAreaRolesPermissions() {
  std::vector<store::Role> roles = GetAllRoles();
  auto rows = store::DB().Find<store::RolePermission>({});
  std::vector<RolePermissions> out;
  out.reserve(roles.size());
  for (const auto& role : roles) {
    RolePermissions entry{role.Id, {}};
    if (rows) {
      for (const auto& row : *rows) {
        if (row.RoleId == role.Id) entry.Permissions.push_back(row.PermissionId);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Puts the received text unchanged between a fixed head and tail: {"RoleId":"r1","Direction":1}
// becomes {"Cmd":N,"Body":{"RoleId":"r1","Direction":1}} with N as the command's number. The text
// is pasted in without escaping, so it must be checked as complete JSON first, or it could break
// the frame.
std::shared_ptr<const std::string> ReceivedBodyFrame(SentCmd cmd, std::string_view receivedBodyText) {
  if (!isJsonObjectText(receivedBodyText)) return nullptr;
  std::string text = "{\"Cmd\":" + std::to_string(std::to_underlying(cmd)) + ",\"Body\":";
  text += receivedBodyText;
  text += '}';
  return std::make_shared<const std::string>(std::move(text));
}

// Null instead of [] when there are no categories; the messages of this file and the category
// refresh share this form.
ordered_json AvailableCategoriesJson() {
  auto categories = permissions::GetAvailableCategories();
  if (categories.empty()) return nullptr;
  return categories;
}

bool isRoleDisplayNameAvailable(const std::string& displayName) {
  auto rows = store::DB().Find<store::Role>({"display_name = ?", {displayName}, {"display_name"}, "", 1});
  // A failed read must not let a duplicate through.
  return rows && rows->empty();
}

// Any one of the four role permissions opens the list. Lists that cannot be read are sent empty,
// still with 200.
http::Response GetRoles(http::Request& c) {
  std::string userId = http::ActingUserId(c);
  if (!permissions::HasOnePermission(userId, {"admin_area.roles.create_new_role", "admin_area.roles.delete_role",
                                              "admin_area.roles.move_role_up_down",
                                              "admin_area.roles.update_role"})) {
    return http::Response::Status(401);
  }

  AdminAreaRolesResponse answer;
  // Only id and role id are fetched, so no other user data can get into the answer.
  if (auto users = store::DB().Find<store::User>({.columns = {"id", "role_id"}})) {
    for (auto& u : *users) answer.Users.push_back({std::move(u.Id), std::move(u.RoleId)});
  }
  answer.Roles = GetAllRoles();
  answer.RolesPermissions = GetAdminAreaRolesPermissions();
  return http::Response::Json(200, util::MarshalJson(answer));
}

// Applies the parts of a change that are present, each on its own: a refused name does not hold
// back the description or the permissions. The name and description are collected first and
// written in one update at the end, while permission rows are written at once. Three audiences are
// then told, each with its own Body.
void AdminAreaUpdateRole(const realtime::CommandContext& ctx, const json& body) {
  if (!HasValue(body, "RoleId")) {
    spdlog::error("No role id specified in update role {}", realtime::FormatGoValue(body));
    return;
  }
  if (!body["RoleId"].is_string()) return LogDroppedForType(ctx, "RoleId");
  const std::string requestedRoleId = body["RoleId"].get<std::string>();

  static const json kNoChanges = json::object();
  const json& changes = HasValue(body, "Changes") ? body["Changes"] : kNoChanges;
  if (!changes.is_object()) return LogDroppedForType(ctx, "Changes");

  // Every type is checked before anything is written, so a bad value changes nothing.
  const bool hasDisplayName = HasValue(changes, "DisplayName");
  const bool hasDescription = HasValue(changes, "Description");
  const bool hasAdded = HasValue(changes, "AddedPermissions");
  const bool hasRemoved = HasValue(changes, "RemovedPermissions");
  if (hasDisplayName && !changes["DisplayName"].is_string()) return LogDroppedForType(ctx, "DisplayName");
  if (hasDescription && !changes["Description"].is_string()) return LogDroppedForType(ctx, "Description");
  if (hasAdded && !isStringArray(changes["AddedPermissions"])) return LogDroppedForType(ctx, "AddedPermissions");
  if (hasRemoved && !isStringArray(changes["RemovedPermissions"])) return LogDroppedForType(ctx, "RemovedPermissions");

  if (!hasDisplayName && !hasDescription && !hasAdded && !hasRemoved) {
    spdlog::error("User has not specified anything to update the role {}", realtime::FormatGoValue(body));
    return;
  }

  // Who may make these changes is decided on the stored roles, all before anything is written.
  auto target = FindStoredRole(requestedRoleId);
  if (!target) {
    spdlog::error("Failed to get role {}", target.error().message);
    return;
  }
  // After the lookup the stored id names the role.
  const std::string roleId = *target ? (*target)->Id : requestedRoleId;
  if (auto refusal = updateRoleRefusal(ctx, *target, roleId, changes, hasAdded, hasRemoved)) {
    if (refusal->empty()) return;  // a read failed; logged
    return RefuseCommand(ctx, "update the role " + roleId, *refusal);
  }

  json updates = json::object();        // what was applied (keys sorted like any map)
  // Holds 1 under DisplayName when the name is already taken. A name of a wrong length appears
  // neither here nor in the applied changes.
  json changesResult = json::object();  // what was refused
  std::vector<store::Assignment> roleUpdate;

  if (hasDisplayName) {
    std::string name = changes["DisplayName"].get<std::string>();
    // size() counts bytes and not characters, so a letter that takes two bytes in UTF-8 counts
    // twice towards both limits.
    if (name.size() >= kRoleDisplayNameMin && name.size() <= kRoleDisplayNameMax) {
      if (isRoleDisplayNameAvailable(name)) {
        updates["DisplayName"] = name;
        roleUpdate.push_back({"display_name", name});
      } else {
        changesResult["DisplayName"] = 1;
      }
    }
  }

  if (hasDescription) {
    std::string description = changes["Description"].get<std::string>();
    updates["Description"] = description;
    // An empty description leaves the stored one as it is.
    if (!description.empty()) roleUpdate.push_back({"description", description});
  }

  if (hasAdded) {
    const json& added = changes["AddedPermissions"];
    updates["AddedPermissions"] = added;
    if (!added.empty()) {
      // The list is added as a whole: an error returned from the lambda ends the transaction, and
      // none of its names is kept.
      auto st = store::DB().WithTransaction([&](store::Executor& tx) -> util::Status {
        for (const auto& name : added) {
          if (auto r = tx.Insert(store::RolePermission{roleId, name.get<std::string>()}); !r) return r;
        }
        return {};
      });
      if (!st) spdlog::error("Failed to add role permissions, err: {}", st.error().message);
    }
  }

  if (hasRemoved) {
    const json& removed = changes["RemovedPermissions"];
    updates["RemovedPermissions"] = removed;
    // Runs after the additions, so a name present in both lists ends up removed. Each name is
    // deleted by itself, and one failure does not stop the rest.
    for (const auto& name : removed) {
      auto r = store::DB().Delete<store::RolePermission>("role_id = ? AND permission_id = ?",
                                                          {roleId, name.get<std::string>()});
      if (!r) spdlog::error("Failed to remove role permission, err: {}", r.error().message);
    }
  }

  // Has to follow the permission writes above, or the cache could be filled again with the old
  // rows, and has to come before the messages below.
  permissions::RefreshCachedRole(roleId);  // the next message is delivered by the new permissions
  // updated_at is stamped by the store even when nothing else changes.
  if (auto r = store::DB().Update<store::Role>("id = ?", {roleId}, roleUpdate); !r) {
    spdlog::error("Failed to update role, err: {}", r.error().message);
  }

  ordered_json categories = AvailableCategoriesJson();
  ordered_json changesJson = updates;

  // Only the sending session gets Result, which tells it what was refused. The other viewers get
  // the same command without it, and the users of the role get a command of their own without the
  // role id; somebody who is both receives both.
  realtime::SendMessageOnlyToSessionId(
      ctx.SessionId, {std::to_underlying(SentCmd::RoleUpdated),
                      ordered_json{{"RoleId", roleId},
                                   {"Changes", changesJson},
                                   {"Result", ordered_json(changesResult)},
                                   {"AvailableCategories", categories}}});
  realtime::BroadcastMessageToTopicsExceptUserSessionId(
      roleTopics(), ctx.SessionId,
      {std::to_underlying(SentCmd::RoleUpdated),
       ordered_json{{"RoleId", roleId}, {"Changes", changesJson}, {"AvailableCategories", categories}}});
  realtime::SendMessageToUsersByRoleId(roleId,
                                       {std::to_underlying(SentCmd::OwnRolePermissionsChanged),
                                        ordered_json{{"Changes", changesJson}, {"AvailableCategories", categories}}});

  logging::AddSystemLog("User {} has updated the role {} with the following changes: {}", ctx.UserId, roleId,
                        util::MarshalJson(updates));
}

// Moves a role by one place by swapping it with its neighbour. A move beyond either end returns
// silently, and clients are told only after the transaction has succeeded.
void AdminAreaMoveRoleToSortingOrder(const realtime::CommandContext& ctx, const json& body,
                                     std::string_view receivedBodyText) {
  auto roleIdIt = body.find("RoleId");
  if (roleIdIt == body.end() || !roleIdIt->is_string()) return LogDroppedForType(ctx, "RoleId");
  auto directionIt = body.find("Direction");
  if (directionIt == body.end() || !directionIt->is_number()) return LogDroppedForType(ctx, "Direction");
  const std::string roleId = roleIdIt->get<std::string>();
  // The fraction is cut off before comparing: 1 and 1.9 both mean down, while 0, -1 and 2 all mean
  // up.
  const bool down = std::trunc(directionIt->get<double>()) == 1.0;

  auto role = store::DB().First<store::Role>("id = ?", {roleId});
  if (!role) {
    spdlog::error("Failed to get role {}", role.error().message);
    return;
  }

  const std::int64_t current = role->SortingOrder;
  std::int64_t target = 0;
  if (down) {
    target = current + 1;
    // If GetRoleSortingOrder() returns 5, the last place is 4: a role on 3 can move down to 4, and
    // one on 4 stays.
    if (target > permissions::GetRoleSortingOrder() - 1) return;
  } else {
    target = current - 1;
    if (target < 0) return;
  }

  // A swap moves the neighbour too, so the master role is moved when either of the two is it.
  bool movesMasterRole = role->Master;
  if (!movesMasterRole) {
    // Asked only when the role itself is not the master role. A failed read ends the move, because
    // without the neighbour it is unknown whether the master role would be touched.
    auto neighbours = store::DB().Find<store::Role>({"sorting_order = ?", {target}, {"id", "master"}});
    if (!neighbours) {
      spdlog::error("Failed to get role {}", neighbours.error().message);
      return;
    }
    movesMasterRole = std::any_of(neighbours->begin(), neighbours->end(), [](const auto& r) { return r.Master; });
  }
  if (movesMasterRole) {
    auto acting = ActingRoleOf(ctx.UserId);
    if (!acting) return;
    if (!acting->Master) return RefuseCommand(ctx, "move the role " + role->Id, kReasonMasterRoleMove);
  }

  // The neighbour's shift and the role's own place change together, so a failure in between
  // cannot leave two roles on one place.
  std::string failure;
  auto st = store::DB().WithTransaction([&](store::Executor& tx) -> util::Status {
    // Moving up from 3 to 2 shifts the rows from 2 up to but not including 3, so the role on 2
    // goes to 3. Moving down from 2 to 3 shifts the rows above 2 up to and including 3, so the
    // role on 3 goes to 2. The moved role lies outside the range both times. Expr has the database
    // compute each new value from the row's own.
    if (target < current) {
      auto r = tx.Update<store::Role>("sorting_order >= ? AND sorting_order < ?", {target, current},
                                      {{"sorting_order", store::Expr{"sorting_order + 1"}}});
      if (!r) {
        failure = "upwards";
        return std::unexpected(r.error());
      }
    } else {
      auto r = tx.Update<store::Role>("sorting_order > ? AND sorting_order <= ?", {current, target},
                                      {{"sorting_order", store::Expr{"sorting_order - 1"}}});
      if (!r) {
        failure = "downwards";
        return std::unexpected(r.error());
      }
    }
    // Must follow the shift: a role already set to its target would lie inside the range and be
    // shifted along with its neighbour.
    auto r = tx.Update<store::Role>("id = ?", {role->Id}, {{"sorting_order", target}});
    if (!r) {
      failure = "own";
      return std::unexpected(r.error());
    }
    return {};
  });
  // The lambda has noted in failure which step went wrong; the text is still empty when the commit
  // itself failed.
  if (!st) {
    if (failure == "upwards") {
      spdlog::error("Failed to update sorting order upwards {}", st.error().message);
    } else if (failure == "downwards") {
      spdlog::error("Failed to update sorting order downwards {}", st.error().message);
    } else {
      // The own update failed, or the commit did: either way nothing was kept.
      spdlog::debug("Failed to update sorting order {}", st.error().message);
    }
    return;
  }

  broadcastReceivedBody(roleTopics(), SentCmd::RoleMoved, body, receivedBodyText);
  logging::AddSystemLog("User {} has changed the sorting order of role {} to {}", ctx.UserId, roleId, target);
}

// Removes the role, closes the gap it leaves and then deletes its permission rows. An id that is
// not found ends the command without a log line or an answer.
void AdminAreaDeleteRole(const realtime::CommandContext& ctx, const json& body, std::string_view receivedBodyText) {
  auto roleIdIt = body.find("RoleId");
  if (roleIdIt == body.end() || !roleIdIt->is_string()) return LogDroppedForType(ctx, "RoleId");
  const std::string roleId = roleIdIt->get<std::string>();

  auto role = store::DB().First<store::Role>("id = ?", {roleId});
  if (!role) return;
  // From here on the stored id, not the client's text, names the role.

  if (role->Master) {
    auto acting = ActingRoleOf(ctx.UserId);
    if (!acting) return;
    if (!acting->Master) return RefuseCommand(ctx, "delete the role " + role->Id, kReasonMasterRoleDelete);
  }

  // Closing the gap and removing the role go together, so a failed delete does not leave the
  // remaining roles shifted onto one place.
  std::string failure;
  auto st = store::DB().WithTransaction([&](store::Executor& tx) -> util::Status {
    // The comparison is strict, so the role being deleted keeps its place. Deleting the role on 1
    // out of 0 to 3 moves 2 to 1 and 3 to 2, which leaves 0 to 2 without a gap.
    auto shifted = tx.Update<store::Role>("sorting_order > ?", {role->SortingOrder},
                                          {{"sorting_order", store::Expr{"sorting_order - 1"}}});
    if (!shifted) {
      failure = "shift";
      return std::unexpected(shifted.error());
    }
    auto deleted = tx.Delete<store::Role>("id = ?", {role->Id});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
  if (!st) {
    // Only the shift sets the marker, so the other message covers both a failed delete and a
    // failed commit.
    if (failure == "shift") {
      spdlog::error("Failed to update role sorting order after delete role {}", st.error().message);
    } else {
      spdlog::error("Failed to delete role {}, err: {}", roleId, st.error().message);
    }
    return;
  }
  if (auto r = store::DB().Delete<store::RolePermission>("role_id = ?", {role->Id}); !r) {
    spdlog::error("Failed to delete role permissions, err: {}", r.error().message);
  }
  permissions::RefreshCachedRole(role->Id);  // its users hold nothing from the next message on

  // The received Body goes back as it came, so it shows the client's spelling of the id, while the
  // system log names the stored one.
  broadcastReceivedBody({kTopicAdminAreaRoles}, SentCmd::RoleDeleted, body, receivedBodyText);
  logging::AddSystemLog("User {} has deleted the role {}", ctx.UserId, role->Id);
}

}  // namespace accounts
