#pragma once
// The /ws command protocol as data: the commands clients send (Body keys the hub reads, their
// JSON types, the permission) and the commands the server sends. The hub wires one handler per
// received command into a CommandHandlers table; the same rows feed the protocol reference.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/envelope.hpp"
#include "util/result.hpp"

namespace realtime {

class SocketClient;

// Commands that clients send. 17 is not assigned.
enum class ReceivedCmd : int {
  StartGroupTask = 1,
  RetryFailedStep = 2,
  ContinueStep = 3,
  ReloadGroupConfig = 4,
  TypingStepInput = 5,
  UpdateUserProfile = 6,
  CreateRole = 7,
  UpdateRole = 8,
  MoveRole = 9,
  DeleteRole = 10,
  ChangeUserRole = 11,
  CreateUser = 12,
  DeleteUser = 13,
  UserDeactivation = 14,
  UseScanner = 15,
  ReleaseScanner = 16,
  TaskStepAction = 18,
  CreateApiKey = 19,
  DeleteApiKey = 20,
  InstallGroupPythonPackages = 21,
  InstallGlobalPythonPackages = 22,
  SubscribeTopic = 23,
  DeleteAllNotifications = 24,
  DeleteNotification = 25,
  CheckAvailableCategories = 26,
  AddLogManagerConnection = 27,
  RemoveLogManagerConnection = 28,
  CancelStep = 29,
  GetStepOutput = 30,
};
inline constexpr int kMaxReceivedCmd = 30;

// Commands that the server sends. Numbers are separate from the received ones.
enum class SentCmd : int {
  OpenConnectionsChanged = 2,
  GroupTaskStarted = 3,
  GroupTaskStepCreated = 4,
  GroupTaskStepChanged = 5,
  GroupTaskChanged = 6,
  CategoryReloading = 7,
  CategoryReloaded = 8,
  UserSessionsChanged = 9,
  UserAvatarChanged = 10,
  ScannerUsageChanged = 13,
  StepInputTyping = 16,
  StepLockExpired = 17,
  UserProfileChanged = 18,
  RoleCreated = 19,
  RoleUpdated = 20,
  RoleMoved = 21,
  RoleDeleted = 22,
  UserRoleChanged = 23,
  OwnRolePermissionsChanged = 24,
  NoPermissions = 25,
  UserCreated = 26,
  UserDeleted = 27,
  UserDeactivationChanged = 28,
  ApiKeyCreated = 30,
  ApiKeyDeleted = 31,
  ApiKeyUsed = 32,
  GroupPythonPackagesInstalling = 33,
  GroupPythonPackagesInstallFailed = 34,
  GroupPythonPackagesInstalled = 35,
  GlobalPythonPackagesInstalling = 36,
  GlobalPythonPackagesInstallFailed = 37,
  GlobalPythonPackagesInstalled = 38,
  UserPresenceChanged = 39,
  NotificationAdded = 41,
  AllNotificationsDeleted = 42,
  NotificationDeleted = 43,
  CategoriesAvailabilityRefreshed = 44,
  LogManagerConnectionAdded = 45,
  LogManagerConnectionRemoved = 46,
  StepOutput = 47,
};

// JSON type a Body key must have. StepNumber is a number whose value with the fraction dropped
// fits the 8-bit step and step-count fields (0 to 255); other values are refused like a wrong
// type, so they never wrap around.
enum class BodyType { String, Number, StepNumber, Boolean, Object, Any };
std::string_view BodyTypeName(BodyType type);

struct BodyKey {
  std::string_view Name;
  BodyType Type;
  bool MayBeMissing = false;  // such keys are not checked
};

enum class PermissionKind {
  None,
  Static,    // Name as it stands
  Category,  // Name holds XY, checked for the Body's "category"
};

struct CommandPermission {
  PermissionKind Kind = PermissionKind::None;
  std::string_view Name;
};

struct CommandSpec {
  int Cmd;
  std::string_view Name;    // short snake_case name, e.g. "start_group_task"
  std::string_view Action;  // what the sender asks for
  std::span<const BodyKey> Keys;
  bool PassesWholeBody;  // the handler receives the whole Body
  CommandPermission Permission;
  std::string_view Effect;  // what the hub calls
  std::string_view Sends;   // sent commands that follow
};

struct SentCommandSpec {
  int Cmd;
  std::string_view Name;
  std::string_view Meaning;
  std::string_view Body;
  std::string_view Audience;
};

// Rows in command order.
std::span<const CommandSpec> ReceivedCommands();
std::span<const SentCommandSpec> SentCommands();
// nullptr for unknown numbers (0, 17, negative, above the last).
const CommandSpec* FindReceivedCommand(int cmd);
const SentCommandSpec* FindSentCommand(int cmd);

// The first Body key that is missing or of another JSON type than its row names, or nothing when
// the command may run. A non-object Body fails as "Body".
std::optional<std::string> CheckBodyTypes(const CommandSpec& spec, const nlohmann::json& body);

// "with any fraction dropped" for 8-bit fields; nothing for NaN and values outside 0 to 255.
std::optional<std::uint8_t> TruncateToUint8(double value);
std::optional<std::uint8_t> TruncateToUint8(const nlohmann::json& value);

// The permission a command needs for this Body, after CheckBodyTypes passed. Category is the
// Body's "category" for XY permissions (HasXYPermission lower-cases it), else empty.
struct RequiredPermission {
  std::string_view Name;
  std::optional<std::string> Category;
};
std::optional<RequiredPermission> PermissionFor(const CommandSpec& spec, const nlohmann::json& body);

// Permission column text for the protocol reference: "none", the name, or the name with
// " for category".
std::string PermissionText(const CommandPermission& permission);

// What a handler sees: the sending connection, its locals and the checked message.
struct CommandContext {
  std::shared_ptr<SocketClient> Client;
  std::string UserId;
  std::string SessionId;
  const ReceivedMessage& Message;
  const CommandSpec& Spec;
};
using CommandHandler = std::function<void(CommandContext&)>;

// Body values as handlers read them. The hub has checked the keys' types already; these only
// keep a handler from throwing should a row ever change. A non-object value has no keys.
// Present and not null.
bool HasValue(const nlohmann::json& object, const char* key);
// The string under `key`; nothing when it is missing or not a string.
std::optional<std::string> BodyString(const nlohmann::json& body, const char* key);
// The 8-bit step number under `key` (see TruncateToUint8); nothing when it is missing, not a
// number or out of range.
std::optional<std::uint8_t> BodyStepNumber(const nlohmann::json& body, const char* key);
// The debug line of a handler that drops its command because `key` has the wrong type.
void LogDroppedForType(const CommandContext& ctx, std::string_view key);

// The one place where each received command is wired to its function. The hub fills it at
// start-up and asks for the handler after the type and permission checks.
class CommandHandlers {
 public:
  // Fails for numbers without a row (17, 0, ...) and for an empty handler.
  util::Status SetHandler(int cmd, CommandHandler handler);
  util::Status SetHandler(ReceivedCmd cmd, CommandHandler handler) {
    return SetHandler(static_cast<int>(cmd), std::move(handler));
  }
  // nullptr when the number has no row or nothing is wired yet.
  const CommandHandler* Find(int cmd) const;
  // Commands that have a row but no handler, so start-up can refuse a half-wired hub.
  std::vector<int> Unwired() const;

 private:
  std::array<CommandHandler, kMaxReceivedCmd + 1> handlers_;
};

}  // namespace realtime
