/*
 * Reads from the database who the sender of a command is and what he or his target role may do,
 * and answers refusals. The lookups keep a failed read apart from a missing row, because callers
 * drop a command on the first and decide on the second. ReadActingRole goes from the user to his
 * role and then to the role's permission rows; ActingRoleOf adds the logging.
 */
#include "accounts/role_guard.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"

namespace accounts {

// Callers must test two layers: the outer one is false when the read failed, the inner one is
// empty when no such role is stored. An empty id is answered without a query.
util::Result<std::optional<store::Role>> FindStoredRole(const std::string& roleId) {
  if (roleId.empty()) return std::optional<store::Role>();
  // Find, not First: a role that is not stored is an expected answer, not a failed statement.
  auto rows = store::DB().Find<store::Role>({"id = ?", {roleId}, {}, "", 1});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<store::Role>();
  return std::optional<store::Role>(std::move(rows->front()));
}

// Gives back the id column as stored and not the text passed in.
util::Result<std::optional<std::string>> FindStoredUserId(const std::string& userId) {
  if (userId.empty()) return std::optional<std::string>();
  auto rows = store::DB().Find<store::User>({"id = ?", {userId}, {"id"}, "", 1});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front().Id));
}

util::Result<ActingRole> ReadActingRole(const std::string& userId) {
  ActingRole acting;
  if (userId.empty()) return acting;
  auto users = store::DB().Find<store::User>({"id = ?", {userId}, {"id", "role_id"}, "", 1});
  if (!users) return std::unexpected(users.error());
  // A user who is gone or has no role gets the default ActingRole: no role id, not master, no
  // permissions. That is a valid answer and not an error.
  if (users->empty() || users->front().RoleId.empty()) return acting;
  acting.RoleId = std::move(users->front().RoleId);

  auto role = FindStoredRole(acting.RoleId);
  if (!role) return std::unexpected(role.error());
  acting.Master = role->has_value() && (*role)->Master;

  // The same rows the permission checks read: those under the user's role id.
  auto rows = store::DB().Find<store::RolePermission>({"role_id = ?", {acting.RoleId}});
  if (!rows) return std::unexpected(rows.error());
  acting.Permissions.reserve(rows->size());
  for (auto& row : *rows) acting.Permissions.push_back(std::move(row.PermissionId));
  return acting;
}

// Nothing means the read failed, so a caller has to drop the command and must not treat it as a
// refusal.
std::optional<ActingRole> ActingRoleOf(const std::string& userId) {
  auto acting = ReadActingRole(userId);
  if (!acting) {
    spdlog::error("Failed to read the role of user {}, err: {}", userId, acting.error().message);
    return std::nullopt;
  }
  return std::move(*acting);
}

// Does not stop the command by itself; the caller has to return right after it, before anything is
// written.
void RefuseCommand(const realtime::CommandContext& ctx, std::string_view action, std::string_view reason) {
  realtime::SendErrorMessageNoPermissions(ctx.SessionId);
  logging::AddSystemLog("User {} was refused permission to {}: {}", ctx.UserId, action, reason);
}

// With held {a, b} and wanted {c, a, c, d} the result is {c, d}: a is held and the second c is
// already listed. An empty wanted list gives an empty result.
std::vector<std::string> MissingPermissions(const std::vector<std::string>& held,
                                            const std::vector<std::string>& wanted) {
  std::vector<std::string> missing;
  for (const auto& name : wanted) {
    const bool holds = std::find(held.begin(), held.end(), name) != held.end();
    const bool listed = std::find(missing.begin(), missing.end(), name) != missing.end();
    if (!holds && !listed) missing.push_back(name);
  }
  return missing;
}

}  // namespace accounts
