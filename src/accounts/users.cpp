#include "accounts/users.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "accounts/role_guard.hpp"
#include "accounts/roles.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/envelope.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "store/database.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/password.hpp"
#include "util/strings.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace accounts {

using realtime::SentCmd;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using realtime::HasValue;
using realtime::LogDroppedForType;

// Present, non-null values must be strings.
std::optional<std::string_view> firstNonString(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (HasValue(object, key) && !object[key].is_string()) return key;
  }
  return std::nullopt;
}

const std::vector<std::string>& userTopics() {
  static const std::vector<std::string> topics = {kTopicUsers, kTopicAdminAreaRoles};
  return topics;
}

bool isAvailable(const char* column, const char* where, const std::string& value) {
  auto rows = store::DB().Find<store::User>({where, {value}, {column}, "", 1});
  // A failed read must not let a duplicate through.
  return rows && rows->empty();
}

void sendProfileResult(const realtime::CommandContext& ctx, int result) {
  realtime::SendMessageOnlyToSessionId(ctx.SessionId, {std::to_underlying(SentCmd::UserProfileChanged),
                                                       ordered_json{{"UserId", ctx.UserId}, {"Result", result}}});
}

// The body as "%v" shows it, with the password value hidden.
std::string redactedBody(const json& body) {
  json copy = body;
  if (copy.is_object()) {
    for (auto& [key, value] : copy.items()) {
      if (util::EqualsIgnoreCase(key, "Password")) value = std::string(realtime::kRedacted);
    }
  }
  return realtime::FormatGoValue(copy);
}

}  // namespace

bool isValueLenValid(std::string_view value, std::size_t min, std::size_t max) {
  return value.size() >= min && value.size() <= max;
}

bool isUsernameAvailable(const std::string& username) { return isAvailable("username", "username = ?", username); }

bool isEmailAvailable(const std::string& email) { return isAvailable("email", "email = ?", email); }

void UpdateUserProfile(const realtime::CommandContext& ctx, const json& changes) {
  if (!changes.is_object()) return LogDroppedForType(ctx, "changes");
  if (auto key = firstNonString(changes, {"username", "email", "oldPassword", "newPassword"})) {
    return LogDroppedForType(ctx, *key);
  }

  json updates = json::object();
  std::vector<store::Assignment> assignments;
  const bool hasUsername = HasValue(changes, "username");
  const bool hasEmail = HasValue(changes, "email");

  // Every check runs before anything is written.
  if (hasUsername) {
    std::string username = changes["username"].get<std::string>();
    if (isValueLenValid(username, kUsernameMin, kUsernameMax)) {
      if (!isUsernameAvailable(username)) return sendProfileResult(ctx, kProfileResultUsernameTaken);
      updates["Username"] = username;
      assignments.push_back({"username", username});
    }
  }

  if (hasEmail) {
    std::string email = changes["email"].get<std::string>();
    if (!isEmailAvailable(email)) return sendProfileResult(ctx, kProfileResultEmailTaken);
    updates["Email"] = email;
    // An empty address is "not set" and stays as it was.
    if (!email.empty()) assignments.push_back({"email", email});
  }

  const bool changesPassword = HasValue(changes, "oldPassword") && HasValue(changes, "newPassword");
  if (changesPassword) {
    auto oldPassword = util::Base64Decode(changes["oldPassword"].get<std::string>());
    auto newPassword = util::Base64Decode(changes["newPassword"].get<std::string>());
    if (!oldPassword || !newPassword) {
      spdlog::error("Error decoding old or new password {} {}", oldPassword ? "" : oldPassword.error().message,
                    newPassword ? "" : newPassword.error().message);
      return sendProfileResult(ctx, kProfileResultPasswordRefused);
    }
    // A password change that cannot be carried out stores nothing else either, so the user
    // is told and can try again (IsPasswordLengthValid logs the refusal).
    if (!util::IsPasswordLengthValid(*oldPassword)) return sendProfileResult(ctx, kProfileResultPasswordRefused);
    auto user = store::DB().First<store::User>("id = ?", {ctx.UserId}, {"id", "password"});
    if (!user || !util::CheckPassword(user->Password, *oldPassword)) {
      spdlog::error("Incorrect password");
      return sendProfileResult(ctx, kProfileResultPasswordRefused);
    }
    auto hash = util::HashPassword(*newPassword);
    if (!hash) {
      spdlog::error("Failed to generate hash password {}", hash.error().message);
      return sendProfileResult(ctx, kProfileResultPasswordRefused);
    }
    assignments.push_back({"password", *hash});
  }

  if (!changes.empty()) {
    if (auto r = store::DB().Update<store::User>("id = ?", {ctx.UserId}, assignments); !r) {
      spdlog::error("Failed to update user profile, err: {}", r.error().message);
    }
  }

  if (changesPassword) {
    realtime::CloseAndDeleteAllUserConnections(ctx.UserId);
    logging::AddSystemLog("{} has changed his password", ctx.UserId);
    return;
  }

  if (hasUsername || hasEmail) {
    realtime::SendSocketMessage message{std::to_underlying(SentCmd::UserProfileChanged),
                                        ordered_json{{"UserId", ctx.UserId}, {"Changes", ordered_json(updates)}}};
    realtime::SendMessageOnlyToSessionId(ctx.SessionId, message);
    realtime::BroadcastMessageExceptUserSessionId(ctx.SessionId, message);
    logging::AddSystemLog("User {} has updated his account with the following changes: {}", ctx.UserId,
                          util::MarshalJson(updates));
  }
}

void UpdateUserRole(const realtime::CommandContext& ctx, const std::string& requestedUserId,
                    const std::string& requestedRoleId) {
  // Decided on the stored user and role, before anything is written.
  auto role = FindStoredRole(requestedRoleId);
  if (!role) {
    spdlog::error("Failed to get role {}", role.error().message);
    return;
  }
  auto user = FindStoredUserId(requestedUserId);
  if (!user) {
    spdlog::error("Failed to get user {}", user.error().message);
    return;
  }
  // After the lookups the stored ids name the user and the role; neither needs to exist.
  const std::string roleId = *role ? (*role)->Id : requestedRoleId;
  const std::string userId = user->value_or(requestedUserId);

  auto acting = ActingRoleOf(ctx.UserId);
  if (!acting) return;
  if (!acting->Master) {
    const std::string action = "assign the role " + roleId + " to " + userId;
    if (*role && (*role)->Master) return RefuseCommand(ctx, action, kReasonMasterRoleGive);
    if (userId == ctx.UserId) return RefuseCommand(ctx, action, kReasonOwnRole);
  }

  std::vector<store::Assignment> assignments;
  if (!roleId.empty()) assignments.push_back({"role_id", roleId});
  // A role that was not stored is not announced: the user's tabs would show permissions the
  // server does not grant, the administrators a change that did not happen.
  if (auto r = store::DB().Update<store::User>("id = ?", {userId}, assignments); !r) {
    spdlog::error("Failed to update user role, err: {}", r.error().message);
    return;
  }

  realtime::RefreshUserRole(userId);  // the next message is delivered by the new role
  std::vector<std::string> permissionNames = GetPermissionsByRoleId(roleId);
  realtime::SendMessageToUser(userId, "",
                              {std::to_underlying(SentCmd::UserRoleChanged),
                               ordered_json{{"UserId", userId}, {"RoleId", roleId}, {"Permissions", permissionNames}}});
  realtime::BroadcastMessageToTopicsExceptUserId(
      userTopics(), userId,
      {std::to_underlying(SentCmd::UserRoleChanged), ordered_json{{"UserId", userId}, {"RoleId", roleId}}});

  logging::AddSystemLog("User {} has assigned the role {} to {}", ctx.UserId, roleId, userId);
}

void AllUsersCreateNewUser(const realtime::CommandContext& ctx, const json& body) {
  static constexpr std::initializer_list<const char*> kKeys = {"Username", "Email", "Password", "RoleId"};
  for (const char* key : kKeys) {
    if (!HasValue(body, key)) {
      spdlog::error("Invalid body provided for user creation: {}", redactedBody(body));
      return;
    }
  }
  if (auto key = firstNonString(body, kKeys)) return LogDroppedForType(ctx, *key);

  store::User user;
  user.Username = body["Username"].get<std::string>();
  user.Email = body["Email"].get<std::string>();
  user.RoleId = body["RoleId"].get<std::string>();

  // Only holders of the master role give it, also to a new account.
  auto role = FindStoredRole(user.RoleId);
  if (!role) {
    spdlog::error("Failed to get role {}", role.error().message);
    return;
  }
  // The role id is stored as it comes when no such role exists, else as stored.
  if (*role) user.RoleId = (*role)->Id;
  if (*role && (*role)->Master) {
    auto acting = ActingRoleOf(ctx.UserId);
    if (!acting) return;
    if (!acting->Master) {
      return RefuseCommand(ctx, "create a user with the role " + user.RoleId, kReasonMasterRoleGive);
    }
  }

  if (!isValueLenValid(user.Username, kUsernameMin, kUsernameMax)) {
    spdlog::error("Invalid username length: {}", user.Username);
    return;
  }

  auto refuse = [&](int result) {
    realtime::SendMessageOnlyToSessionId(ctx.SessionId,
                                         {std::to_underlying(SentCmd::UserCreated), ordered_json{{"Result", result}}});
  };
  if (!isUsernameAvailable(user.Username)) return refuse(kCreateResultUsernameTaken);
  if (!isEmailAvailable(user.Email)) return refuse(kCreateResultEmailTaken);

  auto password = util::Base64Decode(body["Password"].get<std::string>());
  if (!password) {
    spdlog::error("Failed to decode base64 password, err: {}", password.error().message);
    return;
  }
  // HashPassword refuses more than bcrypt's 72 bytes instead of cutting them off.
  auto hash = util::HashPassword(*password);
  if (!hash) {
    spdlog::error("Failed to generate password: {}", hash.error().message);
    return;
  }

  user.Id = util::NewUuidV4();
  user.Password = std::move(*hash);
  user.CreatedAt = util::Now();
  // Announcing a user that was not stored would show an account nobody can use.
  if (auto st = store::DB().Insert(user); !st) {
    spdlog::error("Failed to create user, err: {}", st.error().message);
    return;
  }

  realtime::BroadcastMessageToTopics(
      userTopics(), {std::to_underlying(SentCmd::UserCreated), ordered_json{{"Id", user.Id},
                                                                            {"Username", user.Username},
                                                                            {"RoleId", user.RoleId},
                                                                            {"ConnectionStatus", 0},
                                                                            {"Deactivated", false}}});
  logging::AddSystemLog("User {} has created the user {} with the assigned role {}", ctx.UserId, user.Id,
                        user.RoleId);
}

void AllUsersDeleteUser(const realtime::CommandContext& ctx, const std::string& requestedId) {
  auto user = store::DB().First<store::User>("id = ?", {requestedId}, {"id", "avatar"});
  // The stored id, where there is one, names the user in every step below, so the rows removed and
  // the tabs closed are the same user's.
  const std::string& userId = user && !user->Id.empty() ? user->Id : requestedId;
  if (user && !user->Avatar.empty()) {
    std::error_code ignored;
    std::filesystem::remove(config::Cfg().FolderPaths.PublicStatic + "avatars/" + user->Avatar, ignored);
  }

  if (auto r = store::DB().Delete<store::User>("id = ?", {userId}); !r) {
    spdlog::error("Failed to delete user, err: {}", r.error().message);
  }
  if (auto r = store::DB().Delete<store::UserSession>("user_id = ?", {userId}); !r) {
    spdlog::error("Failed to delete user sessions, err: {}", r.error().message);
  }

  std::string scannerId;
  // An empty id would match every scanner that nobody uses.
  if (!userId.empty()) {
    auto scanner = store::DB().First<store::Scanner>("used_by_user_id = ?", {userId}, {"id"});
    if (scanner && !scanner->Id.empty()) {
      scannerId = scanner->Id;
      if (auto r = store::DB().Update<store::Scanner>("id = ?", {scannerId}, {{"used_by_user_id", std::string()}});
          !r) {
        spdlog::error("Failed to release scanner, err: {}", r.error().message);
      }
    }
  }

  realtime::CloseAndDeleteAllUserConnections(userId);

  realtime::BroadcastMessageToTopics(userTopics(), {std::to_underlying(SentCmd::UserDeleted),
                                                    ordered_json{{"UserId", userId}, {"ScannerId", scannerId}}});
  logging::AddSystemLog("User {} has deleted the user {}", ctx.UserId, userId);
}

void AllUsersUserDeactivation(const realtime::CommandContext& ctx, const std::string& userId, bool deactivation) {
  // Nothing is announced for a change that was not stored: a user shown as deactivated who can
  // still sign in is worse than an administrator who sees no change and tries again.
  if (auto r = store::DB().Update<store::User>("id = ?", {userId}, {{"deactivated", deactivation}}); !r) {
    spdlog::error("Failed to update user deactivation, err: {}", r.error().message);
    return;
  }
  if (deactivation) realtime::CloseAndDeleteAllUserConnections(userId);

  realtime::BroadcastMessageToTopic(kTopicUsers, {std::to_underlying(SentCmd::UserDeactivationChanged),
                                                  ordered_json{{"UserId", userId}, {"Deactivated", deactivation}}});
  logging::AddSystemLog("User {} has changed the deactivation status of user {} to {}", ctx.UserId, userId,
                        deactivation ? "true" : "false");
}

}  // namespace accounts
