/*
 * Describes the socket commands in two constant tables, one for those received and one for those
 * sent, and checks incoming bodies against the first. A received command is looked up by number;
 * its entry tells CheckBodyTypes which keys the Body needs and PermissionFor which permission the
 * sender needs, and CommandHandlers::Find gives the function registered for it. Handlers are
 * registered through SetHandler, and Unwired lists the received commands still without one. The
 * tables do not change, so handlers_ is the only state that does. The smaller helpers read single
 * Body values and report a wrong one as no value.
 */
#include "realtime/commands.hpp"

#include <cmath>

#include <spdlog/spdlog.h>

namespace realtime {
namespace {

using nlohmann::json;
using BT = BodyType;
using PK = PermissionKind;

// The third member is MayBeMissing, so globalInputs may be absent or hold any value.
// CheckBodyTypes goes through the keys in this order and names the first bad one, so the order
// decides which key is reported.
constexpr BodyKey kStartGroupTask[] = {
    {"category", BT::String},        {"id", BT::String},
    {"globalInputs", BT::Any, true}, {"groupName", BT::String},
    {"description", BT::String},     {"numberOfSteps", BT::StepNumber},
    {"rememberId", BT::String},
};
// Key names are matched exactly, with regard to case: these use groupTaskId, while the user and
// role commands below use UserId and RoleId.
constexpr BodyKey kRetryFailedStep[] = {
    {"groupTaskId", BT::String}, {"category", BT::String},   {"groupId", BT::String},
    {"step", BT::StepNumber},    {"taskStepId", BT::String},
};
constexpr BodyKey kContinueStep[] = {
    {"groupTaskId", BT::String}, {"category", BT::String},   {"groupId", BT::String},
    {"step", BT::StepNumber},    {"taskStepId", BT::String}, {"taskInputs", BT::Any, true},
};
// Shared by commands 4 and 18, so a key added here becomes required in both.
constexpr BodyKey kCategoryOnly[] = {{"category", BT::String}};
// lockedByUserId is checked only for being a string; comparing it with the sender's id is not done
// at this stage.
constexpr BodyKey kTypingStepInput[] = {
    {"lockedByUserId", BT::String}, {"groupTaskId", BT::String},   {"step", BT::StepNumber},
    {"rememberId", BT::String},     {"category", BT::String},      {"parameterName", BT::String},
    {"value", BT::Any, true},
};
constexpr BodyKey kUpdateUserProfile[] = {{"changes", BT::Object}};
constexpr BodyKey kChangeUserRole[] = {{"UserId", BT::String}, {"RoleId", BT::String}};
constexpr BodyKey kUserIdOnly[] = {{"UserId", BT::String}};
constexpr BodyKey kUserDeactivation[] = {{"UserId", BT::String}, {"Deactivation", BT::Boolean}};
constexpr BodyKey kScannerIdOnly[] = {{"ScannerId", BT::String}};
constexpr BodyKey kNameOnly[] = {{"Name", BT::String}};
constexpr BodyKey kIdOnly[] = {{"Id", BT::String}};
constexpr BodyKey kInstallGroupPackages[] = {{"category", BT::String}, {"groupId", BT::String}};
constexpr BodyKey kTopicOnly[] = {{"topic", BT::String}};
constexpr BodyKey kNotificationIdOnly[] = {{"notificationId", BT::String}};
// category is more than an address here: PermissionFor takes the permission's category from it, so
// the entries that use this list need it as a required string.
constexpr BodyKey kGroupTaskOfCategory[] = {{"category", BT::String}, {"groupTaskId", BT::String}};
constexpr BodyKey kAddLogManagerConnection[] = {{"DisplayName", BT::String},
                                                {"Address", BT::String}};

constexpr CommandPermission kNone{};
// `name` is kept as a view, not copied, so it must outlive the table; the string literals passed
// below do.
constexpr CommandPermission Static(std::string_view name) { return {PK::Static, name}; }
// `name` keeps its XY placeholder. The category is not known until a message arrives, when
// PermissionFor adds it from the Body.
constexpr CommandPermission ForCategory(std::string_view name) { return {PK::Category, name}; }

// Entries are found by their number, not by position, so gaps are allowed: 17 is not listed, and
// FindReceivedCommand(17) gives nullptr. Each number must appear once, because the search stops at
// the first match. Unwired reports in the order used here. The number also indexes handlers_, so
// one higher than the present 30 needs room there. The texts about effects and answers are
// descriptions; nothing in this code reads them to decide anything.
const CommandSpec kReceived[] = {
    {1, "start_group_task", "Start a group task", kStartGroupTask, false,
     ForCategory("group_tasks.overview.XY.new_task"), "StartGroupTask (user, GroupTasks record)",
     "3, then 4, 5, 6"},
    {2, "retry_failed_step", "Run a failed step again", kRetryFailedStep, false,
     ForCategory("group_tasks.overview.XY.new_task"),
     "starts RunGroupTask (re-run); nothing when groupTaskId is not stored in that category or taskStepId is a "
     "step of another group task, so the permission holds for the category as stored",
     "5, 6"},
    {3, "continue_step", "Continue a step with its inputs", kContinueStep, false,
     ForCategory("group_tasks.overview.XY.new_task"),
     "starts RunGroupTask (re-run with taskInputs); nothing when groupTaskId is not stored in that category or "
     "taskStepId is a step of another group task, so the permission holds for the category as stored",
     "5, 6"},
    {4, "reload_group_config", "Reload the group configuration of a category", kCategoryOnly, false,
     ForCategory("group_tasks.overview.XY.reload_group_config"), "ReloadCategoryGroups (category)",
     "7, then 8"},
    {5, "typing_step_input", "Report an input being typed into a step", kTypingStepInput, false,
     ForCategory("group_tasks.overview.XY.new_task"),
     "only when lockedByUserId is the sender's user and groupTaskId is stored in that category (so the "
     "permission holds for the category as stored): AddLockedGroupTaskStep, AddGroupTaskStepsInput",
     "16"},
    {6, "update_user_profile", "Change one's own profile", kUpdateUserProfile, false, kNone,
     "UpdateUserProfile (connection, changes)", "18, or close 4002"},
    {7, "create_role", "Create a new role", {}, false, Static("admin_area.roles.create_new_role"),
     "stores a new role", "19"},
    {8, "update_role", "Update a role", {}, true, Static("admin_area.roles.update_role"),
     "AdminAreaUpdateRole (connection, Body); refused as a whole unless the sender holds the master "
     "role, when it changes the master role, the permissions of the sender's own role, or adds a "
     "permission the sender's role lacks",
     "20, 24; 25 when refused"},
    {9, "move_role", "Move a role up or down", {}, true,
     Static("admin_area.roles.move_role_up_down"), "AdminAreaMoveRoleToSortingOrder (connection, Body)",
     "21"},
    {10, "delete_role", "Delete a role", {}, true, Static("admin_area.roles.delete_role"),
     "AdminAreaDeleteRole (connection, Body)", "22"},
    {11, "change_user_role", "Assign a role to a user", kChangeUserRole, false,
     Static("all_users.action.change_role"),
     "UpdateUserRole (connection, UserId, RoleId); refused unless the sender holds the master role, "
     "when RoleId is the master role or UserId the sender",
     "23; 25 when refused"},
    {12, "create_user", "Create a user", {}, true, Static("all_users.create_new_user"),
     "AllUsersCreateNewUser (connection, Body); refused unless the sender holds the master role, "
     "when RoleId is the master role",
     "26; 25 when refused"},
    {13, "delete_user", "Delete a user", kUserIdOnly, false, Static("all_users.action.delete_user"),
     "AllUsersDeleteUser (connection, UserId)", "close 4002, 27"},
    {14, "user_deactivation", "Deactivate or reactivate a user", kUserDeactivation, false,
     Static("all_users.action.user_deactivation"),
     "AllUsersUserDeactivation (connection, UserId, Deactivation)",
     "close 4002 when deactivated, 28"},
    {15, "use_scanner", "Take a scanner into use", kScannerIdOnly, false,
     Static("scanner.use_scanners"), "ScannersUpdateScannerUsedByUserId (user, ScannerId)", "13"},
    {16, "release_scanner", "Stop using a scanner", kScannerIdOnly, false,
     Static("scanner.use_scanners"), "ScannersUpdateScannerUsedByUserId (empty user, ScannerId)",
     "13"},
    {18, "task_step_action", "Act on a task step (resume, undo, repeat)", kCategoryOnly, true,
     ForCategory("group_tasks.overview.XY.reload_group_config"),
     "HandleUserActionTaskStep (user, Body)", "5, 6 and the messages of the step runner"},
    {19, "create_api_key", "Create an API key for oneself", kNameOnly, false, kNone,
     "CreateNewUserApiKey (user, Name); stores only the key's SHA-256", "30 (the key itself only to this tab)"},
    {20, "delete_api_key", "Delete one of one's API keys", kIdOnly, false, kNone,
     "DeleteUserApiKey (user, Id)", "31"},
    {21, "install_group_python_packages", "Install the Python packages of a group",
     kInstallGroupPackages, false, ForCategory("group_tasks.overview.XY.install_python_packages"),
     "InstallPythonPackages (user, category, groupId): 33 at once, the install on the install thread "
     "(one at a time, in order; a request for a file already waiting is not queued twice), so the hub "
     "does not wait for pip",
     "33 at once, 49 while pip prints, then 34 or 35"},
    {22, "install_global_python_packages", "Install the global Python packages", {}, false,
     Static("group_tasks.install_global_python_packages"),
     "InstallGlobalPythonPackages (user): 36 at once, the install on the install thread as for 21",
     "36 at once, 49 while pip prints, then 37 or 38"},
    {23, "subscribe_topic", "Subscribe to a topic", kTopicOnly, false, kNone,
     "SubscribeClient (the sending connection, topic); the other tabs of the session keep theirs", "none"},
    {24, "delete_all_notifications", "Delete all of one's notifications", {}, false, kNone,
     "DeleteAllNotifications (user)", "42"},
    {25, "delete_notification", "Delete one of one's notifications", kNotificationIdOnly, false,
     kNone, "DeleteOneNotification (user, notificationId)", "43"},
    {26, "check_available_categories", "Check which categories are available", {}, false,
     Static("admin_area.manage.check_which_categories_are_available"),
     "CheckWhichCategoriesAreAvailable, then HandleCheckWhichCategoriesAreAvailable", "44"},
    {27, "add_log_manager_connection", "Add a log manager connection", kAddLogManagerConnection,
     false, Static("admin_area.manage.add_log_manager_server_connection"),
     "AddLogManagerServerConnection (user, DisplayName, Address)", "45"},
    {28, "remove_log_manager_connection", "Remove a log manager connection", kIdOnly, false,
     Static("admin_area.manage.remove_log_manager_server_connection"),
     "DeleteLogManagerServerConnection (user, Id)", "46"},
    {29, "cancel_step", "Cancel the running step of a group task", kGroupTaskOfCategory, false,
     ForCategory("group_tasks.overview.XY.reload_group_config"),
     "CancelRunningStep (groupTaskId, category, user): its process group ends, the step fails with "
     "the log line \"Canceled by <username>\"; nothing when no step of it runs",
     "5, 6"},
    {30, "get_step_output", "Get the output so far of a running step", kGroupTaskOfCategory, false,
     ForCategory("group_tasks.overview.XY.view"),
     "SendStepOutputSoFar (groupTaskId, category) to the sending connection; nothing when no step of "
     "it runs",
     "47 to the sending connection only"},
};

// Text for readers of the table, not a topic that can be subscribed to: the quotes and `+
// category` are part of it.
constexpr std::string_view kGroupTasksTopic = "topic \"/group-tasks/\" + category";

// Numbers here are independent of those in kReceived: 5 is typing_step_input when received and
// group_task_step_changed when sent. Gaps are allowed here too, so FindSentCommand(11) gives
// nullptr. The body and recipient columns are prose; a change to what a command sends has to be
// written here by hand, as no function in this code compares the two.
const SentCommandSpec kSent[] = {
    {2, "open_connections_changed", "Number of open connections changed",
     "number: the count of registered clients (connections, not users)", "every registered client"},
    {3, "group_task_started", "A group task was started",
     "{GroupTask: GroupTasks record, TotalPages: number}", kGroupTasksTopic},
    {4, "group_task_step_created", "A new step record was created", "GroupTaskSteps record",
     kGroupTasksTopic},
    {5, "group_task_step_changed", "A step record changed", "GroupTaskSteps record",
     kGroupTasksTopic},
    {6, "group_task_changed", "A group task record changed", "GroupTasks record", kGroupTasksTopic},
    {7, "category_reloading", "The group configuration of a category is being reloaded",
     "the category name (string)",
     "users holding group_tasks.overview.XY.view for the category, on topic \"/group-tasks/\" + "
     "category"},
    {8, "category_reloaded", "The groups of a category were reloaded, or the category is gone",
     "{Category, CategoryGroups: list of Group} or {RemovedCategory, RemovedPermissions: list of "
     "strings}",
     kGroupTasksTopic},
    {9, "user_sessions_changed", "A user's session list changed",
     "list of UserSessionSocket (null when the user has no sessions)",
     "that user's clients on topic \"/user-profile\", except those of one session"},
    {10, "user_avatar_changed", "A user's avatar changed", "{UserId, Avatar}",
     "every registered client"},
    {13, "scanner_usage_changed", "A scanner was taken into use or released",
     "{ScannerId, UsedByUserId} (empty user id when released)", "every registered client"},
    {16, "step_input_typing", "Someone types into a step",
     "the Body of the received command 5, unchanged", kGroupTasksTopic},
    {17, "step_lock_expired", "A step lock expired", "{GroupTaskId, Step, RememberId}",
     kGroupTasksTopic},
    {18, "user_profile_changed", "Own profile change refused, or a user's profile changed",
     "{UserId, Result} to the sender's session; {UserId, Changes} to the sender's session and to "
     "every other registered client",
     "see body"},
    {19, "role_created", "A role was created", "Role record",
     "topics \"/admin-area/roles\", then \"/users\""},
    {20, "role_updated", "A role was updated",
     "{RoleId, Changes, Result, AvailableCategories} to the sender's session; {RoleId, Changes, "
     "AvailableCategories} to topics \"/admin-area/roles\" and \"/users\" except the sender's "
     "session",
     "see body"},
    {21, "role_moved", "A role was moved", "the Body of the received command 9, unchanged",
     "topics \"/admin-area/roles\", then \"/users\""},
    {22, "role_deleted", "A role was deleted", "the Body of the received command 10, unchanged",
     "topic \"/admin-area/roles\""},
    {23, "user_role_changed", "A user got another role",
     "{UserId, RoleId, Permissions: list of strings} to that user's clients; {UserId, RoleId} to "
     "topics \"/users\" and \"/admin-area/roles\" except that user's clients",
     "see body"},
    {24, "own_role_permissions_changed", "The permissions of one's own role changed",
     "{Changes, AvailableCategories}", "every client of a user holding that role"},
    {25, "no_permissions", "Permission missing", "none",
     "every connection of the sender's session"},
    {26, "user_created", "User creation refused, or a user was created",
     "{Result} to the sender's session; {Id, Username, RoleId, ConnectionStatus, Deactivated} to "
     "topics \"/users\" and \"/admin-area/roles\"",
     "see body"},
    {27, "user_deleted", "A user was deleted", "{UserId, ScannerId}",
     "topics \"/users\", then \"/admin-area/roles\""},
    {28, "user_deactivation_changed", "A user was deactivated or reactivated",
     "{UserId, Deactivated}", "topic \"/users\""},
    {30, "api_key_created", "An API key was created",
     "UserApiKey record; `Token` is the key itself for the tab that sent command 19 and masked "
     "for every other tab (see API keys)",
     "the tab that sent command 19 (whatever its topic), and the owner's other clients on topic "
     "\"/user-profile\""},
    {31, "api_key_deleted", "An API key was deleted", "the key's Id (string)",
     "the owner's clients on topic \"/user-profile\""},
    {32, "api_key_used", "An API key was used", "{Id, UsageCount, LastUsed}",
     "the owner's clients on topic \"/user-profile\""},
    {33, "group_python_packages_installing", "Installation of a group's Python packages started",
     "{Category, GroupId}",
     "users holding group_tasks.overview.XY.install_python_packages for the category, on topic "
     "\"/group-tasks/\" + category"},
    {34, "group_python_packages_install_failed",
     "Installation of a group's Python packages failed",
     "{Category, GroupId, Reason}: Reason says why in one line (pip's last error line, "
     "\"requirements.txt not found\", \"group not found\", \"Installation timed out after N s\")",
     "as 33"},
    {35, "group_python_packages_installed", "Installation of a group's Python packages finished",
     "{Category, GroupId}", "as 33"},
    {36, "global_python_packages_installing", "Installation of the global Python packages started",
     "none",
     "users holding group_tasks.install_global_python_packages, on topic \"/group-tasks/\""},
    {37, "global_python_packages_install_failed",
     "Installation of the global Python packages failed", "{Reason}: as for 34", "as 36"},
    {38, "global_python_packages_installed", "Installation of the global Python packages finished",
     "none", "as 36"},
    {39, "user_presence_changed", "A user's presence changed",
     "{UserId, ConnectionStatus, LastOnline}", "topic \"/users\""},
    {41, "notification_added", "A notification arrived",
     "{Notification: Notification record, TotalPages: number}", "every client of the recipient"},
    {42, "all_notifications_deleted", "All of one's notifications were deleted", "none",
     "every client of that user"},
    {43, "notification_deleted", "One notification was deleted",
     "the notification's Id (string)", "every client of that user"},
    {44, "categories_availability_refreshed",
     "Category availability or the master role's permissions were refreshed",
     "four messages, in this order: {UserPermissions: list of strings} to every client of a user "
     "holding the master role; none to topic \"/admin-area/manage\"; {AvailableCategories: list "
     "of strings} to every registered client; {MasterRoleId, MasterRolePermissions} to topic "
     "\"/admin-area/roles\"",
     "see body"},
    {45, "log_manager_connection_added", "A log manager connection was added",
     "LogManagerServerConnection record", "topics \"/admin-area/manage\", then \"/consoles\""},
    {46, "log_manager_connection_removed", "A log manager connection was removed",
     "its Id (string)", "topics \"/admin-area/manage\", then \"/consoles\""},
    {47, "step_output", "Output a running step added",
     "{GroupTasksId, StepId, Step, Offset, Text}: Text (valid UTF-8, at most 256 KiB) is the output "
     "from byte Offset on. At most 4 a second per step; when more than 256 KiB came in since the "
     "last one, the newest 256 KiB (Offset shows the gap). The last one goes out before the step's "
     "final command 5, so joined by Offset the texts are the step's output",
     "topic \"/group-tasks/\" + category; for received command 30 the sending connection only, "
     "with the output so far from Offset 0 (its newest 256 KiB when longer)"},
    {48, "database_unavailable",
     "A command was not run because the database could not be asked whether the sender may run it "
     "(unlike 25, this is no refusal: sending it again later may succeed)",
     "none", "every connection of the sender's session"},
    {49, "python_packages_install_output", "Output a running Python package installation added",
     "{Global, Category, GroupId, Text}: Global is true for the global requirements (Category and "
     "GroupId are then empty); Text (valid UTF-8, at most 256 KiB) is pip's output since the last "
     "one, at most 4 a second; the last one goes out before 34, 35, 37 or 38",
     "as 33 for a group's installation, as 36 for the global one"},
    {50, "step_attempt_changed", "A run of a step (an attempt) started or ended",
     "GroupTaskStepAttempts record {Id, StepId, GroupTasksId, Attempt, StartType, UserId, Inputs, Status, "
     "StartedAt, EndedAt, LogBytes, Ending}: sent with Status 2 when the run starts and again when it ends; "
     "its whole output is served by GET /v1/grouptasks/{category}/steps/{groupTaskId}/{stepId}/log",
     "topic \"/group-tasks/\" + category"},
    {51, "schedule_changed", "A schedule was created, changed, disabled or started a run",
     "GroupTaskSchedules record",
     "users holding group_tasks.overview.XY.new_task for the category, on topic \"/group-tasks/\" + category"},
    {52, "schedule_deleted", "A schedule was deleted (or moved to another category)", "{Id, Category}",
     "as 51, for the category it was in"},
    {53, "cluster_state",
     "Only when the server runs as one of several processes (REDIS_URL set): whether this process "
     "shares messages and presence with the others",
     "{Shared: boolean}: false while Redis is unavailable (the tab then gets only what happens on "
     "the process it is connected to, and presence counts only that process's tabs), true again "
     "when Redis is back",
     "the tab when it registers, and every tab of the process when the state changes"},
};

// Tells whether a present value fits the declared type. JSON null fits only Any, since the other
// tests refuse it. A missing key is the caller's concern.
bool HasType(const json& value, BodyType type) {
  switch (type) {
    case BT::String:
      return value.is_string();
    case BT::Number:
      return value.is_number();
    // A range test as well as a type test: 7.9 fits and BodyStepNumber reads it as 7, while 300,
    // -1 and the string "7" do not fit.
    case BT::StepNumber:
      return TruncateToUint8(value).has_value();
    case BT::Boolean:
      return value.is_boolean();
    case BT::Object:
      return value.is_object();
    case BT::Any:
      return true;
  }
  // Reached only by a type without a case above, which then fits nothing.
  return false;
}

}  // namespace

// Each text states the rule that HasType applies, so a change to one needs the same change in the
// other.
std::string_view BodyTypeName(BodyType type) {
  switch (type) {
    case BT::String:
      return "string";
    case BT::Number:
      return "number";
    case BT::StepNumber:
      return "number, 0 to 255 with any fraction dropped";
    case BT::Boolean:
      return "boolean";
    case BT::Object:
      return "object";
    case BT::Any:
      return "any";
  }
  return "any";
}

std::span<const CommandSpec> ReceivedCommands() { return kReceived; }
std::span<const SentCommandSpec> SentCommands() { return kSent; }

// A linear search, which is cheap for some thirty entries. The pointer refers to the constant
// table, so callers may keep it but must test it for nullptr, which is the answer for an unknown
// number, negative ones included.
const CommandSpec* FindReceivedCommand(int cmd) {
  for (const CommandSpec& spec : kReceived) {
    if (spec.Cmd == cmd) return &spec;
  }
  return nullptr;
}

const SentCommandSpec* FindSentCommand(int cmd) {
  for (const SentCommandSpec& spec : kSent) {
    if (spec.Cmd == cmd) return &spec;
  }
  return nullptr;
}

// No value means the Body fits; otherwise the result is the name of the first key that does not.
// For command 11, {"UserId": "u1", "RoleId": 5} gives "RoleId". Keys that the entry does not list
// are ignored, so extra ones are neither refused nor reported.
std::optional<std::string> CheckBodyTypes(const CommandSpec& spec, const json& body) {
  // This comes before the loop so that commands without keys are checked too: a null Body for
  // command 24 gives "Body".
  if (!body.is_object()) return std::string("Body");
  for (const BodyKey& key : spec.Keys) {
    if (key.MayBeMissing) continue;
    auto it = body.find(key.Name);
    // A key that is present with null fails here like a missing one, unless its type is Any.
    if (it == body.end() || !HasType(*it, key.Type)) return std::string(key.Name);
  }
  return std::nullopt;
}

// Drops the fraction towards zero and needs a result from 0 to 255. The open bounds -1 and 256
// test that before truncating: 255.9 gives 255, and 256.0 gives no value.
std::optional<std::uint8_t> TruncateToUint8(double value) {
  // NaN fails both comparisons. -0.5 drops to 0 and is kept.
  if (!(value > -1.0 && value < 256.0)) return std::nullopt;
  // The range test above must come first, because converting a floating-point value that does not
  // fit the target integer type is undefined behaviour in C++.
  return static_cast<std::uint8_t>(std::trunc(value));
}

// JSON numbers are stored as unsigned, signed or floating-point, and each form is tested in its
// own type so that no value is changed before its range is known.
std::optional<std::uint8_t> TruncateToUint8(const json& value) {
  // is_number_integer is true for unsigned values too, so this branch comes first to read them in
  // their own type.
  if (value.is_number_unsigned()) {
    auto v = value.get<json::number_unsigned_t>();
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<json::number_integer_t>();
    // The upper limit matters as well, since a JSON value built in code from a signed int is
    // stored as signed even when positive.
    if (v < 0 || v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  if (value.is_number_float()) return TruncateToUint8(value.get<double>());
  return std::nullopt;
}

// Treats a missing key and one set to null alike, so callers cannot tell them apart. 0, false and
// an empty string count as values.
bool HasValue(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// No value for a missing key, null or another type; an empty string is a value and is returned as
// such. Nothing is converted: 5 is not turned into "5".
std::optional<std::string> BodyString(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives the number in the truncated form that HasType accepts: a step of 3.7 is read as 3.
// Missing, non-numeric and out-of-range values all give no value, so it can also be used on a Body
// that CheckBodyTypes has not seen.
std::optional<std::uint8_t> BodyStepNumber(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return TruncateToUint8(*it);
}

// Takes a key name such as CheckBodyTypes returns, where "Body" stands for the Body itself. The
// line holds the command number and the key, not the value that was sent.
void LogDroppedForType(const CommandContext& ctx, std::string_view key) {
  spdlog::debug("Command {} ignored: Body key {} has the wrong type", ctx.Message.Cmd, key);
}

// No value means that the command needs no permission, not that something failed. For command 30
// with category "x" the result is group_tasks.overview.XY.view with category "x"; the placeholder
// is not filled in here. For command 7 the category stays unset, which tells a plain name from a
// template.
std::optional<RequiredPermission> PermissionFor(const CommandSpec& spec, const json& body) {
  switch (spec.Permission.Kind) {
    case PK::None:
      return std::nullopt;
    case PK::Static:
      return RequiredPermission{spec.Permission.Name, std::nullopt};
    case PK::Category:
      // A missing or non-string category becomes an empty one, so a permission is still required;
      // returning no value instead would say that none is needed.
      return RequiredPermission{spec.Permission.Name, BodyString(body, "category").value_or("")};
  }
  return std::nullopt;
}

// Text for people, for example "group_tasks.overview.XY.view for category"; a decision needs the
// result of PermissionFor.
std::string PermissionText(const CommandPermission& permission) {
  switch (permission.Kind) {
    case PK::None:
      return "none";
    case PK::Static:
      return std::string(permission.Name);
    case PK::Category:
      return std::string(permission.Name) + " for category";
  }
  return "none";
}

// Returns an error for an unlisted number or an empty handler and changes nothing then. A second
// call for the same command replaces the first handler without notice.
util::Status CommandHandlers::SetHandler(int cmd, CommandHandler handler) {
  // Guards the index below: only listed numbers get through, so a negative or unknown one does not
  // reach handlers_.
  if (FindReceivedCommand(cmd) == nullptr) {
    return util::Fail("no received command " + std::to_string(cmd));
  }
  // An empty handler is refused because an empty element is how Find and Unwired recognize a
  // command without one.
  if (!handler) return util::Fail("empty handler for command " + std::to_string(cmd));
  handlers_[static_cast<std::size_t>(cmd)] = std::move(handler);
  return {};
}

// nullptr has two meanings: the number is not listed, or it is listed but has no handler yet.
// FindReceivedCommand tells them apart. The pointer leads into handlers_, so it must not outlive
// this object, and a later SetHandler for the command changes what it points to.
const CommandHandler* CommandHandlers::Find(int cmd) const {
  if (FindReceivedCommand(cmd) == nullptr) return nullptr;
  const CommandHandler& handler = handlers_[static_cast<std::size_t>(cmd)];
  return handler ? &handler : nullptr;
}

// Numbers come in table order; an empty list means that every received command has a handler. Call
// it after the last SetHandler, since it shows only the state at that moment.
std::vector<int> CommandHandlers::Unwired() const {
  std::vector<int> missing;
  for (const CommandSpec& spec : kReceived) {
    if (!handlers_[static_cast<std::size_t>(spec.Cmd)]) missing.push_back(spec.Cmd);
  }
  return missing;
}

}  // namespace realtime
