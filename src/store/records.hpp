#pragma once
// The persisted records. Each record has a field table (Table<T>::kFields) that drives
// table creation and migration, row mapping, inserts, updates and the JSON form, so the
// column list lives in exactly one place.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/time.hpp"

namespace store {

// Password holds a hash, which ToJson blanks. UpdatedAt and CreatedAt map to updated_at and
// created_at, the column names by which Def marks a table as having those times.
struct User {
  std::string Id;
  std::string RoleId;
  std::string Avatar;
  std::string Username;
  std::string Email;
  std::string Password;
  bool Deactivated = false;
  util::Time LastOnline;
  util::Time UpdatedAt;
  util::Time CreatedAt;
};

struct UserSession {
  std::string Id;
  std::string IdForDeletion;
  std::string UserId;
  std::string UserAgent;
  util::Time LastUsed;
  util::Time ExpiresAt;
};

struct GroupTasks {
  std::string Id;
  std::string CreatorUserId;
  std::string Category;
  std::string GroupId;
  std::string GroupName;
  std::string Description;
  // Holds 0 to 255, the same range as the tinyint unsigned column behind it.
  std::uint8_t CurrentTasksStep = 0;
  std::uint8_t NumberOfSteps = 0;
  std::uint8_t Status = 0;
  std::string GlobalInputs;
  util::Time StartedAt;
  util::Time EndedAt;
  // Listed in the field table as kNotStored: ToJson writes it, while Def and MapRow pass over it,
  // so a record read from a row has it empty.
  std::string RememberId;  // not stored
};

struct GroupTaskSteps {
  std::string Id;
  std::string GroupTasksId;
  std::string CreatorUserId;
  std::uint8_t Step = 0;
  std::uint8_t Status = 0;
  std::string Log;
  std::string Inputs;
  std::string Files;
  util::Time StartedAt;
  util::Time EndedAt;
  std::string LockedByUserId;  // not stored
};

// One run of a step (first run, retry, continue, repeat, undo or resume): the step row shows the
// latest run, these keep every run. The run's whole output is a file of its own (attempt_log.hpp).
struct GroupTaskStepAttempts {
  std::string Id;
  std::string StepId;
  std::string GroupTasksId;
  std::int64_t Attempt = 0;  // 1, 2, ... per step
  std::string StartType;     // "run", "retry", "continue", "repeat", "undo", "resume"
  std::string UserId;        // who caused the run
  std::string Inputs;        // the task inputs handed to the script
  std::uint8_t Status = 0;   // the step's status codes; 2 while it runs
  util::Time StartedAt;
  util::Time EndedAt;
  std::uint64_t LogBytes = 0;  // size of the log file
  std::string Ending;          // "finished", "failed", "timed out", "canceled by <user>", "interrupted", ...
};

struct Scanner {
  std::string Id;
  std::string Session;
  std::string Name;
  std::string UsedByUserId;
  std::string UserAgent;
  util::Time LastUsed;
  util::Time RegisteredAt;
};

struct Role {
  std::string Id;
  bool Master = false;
  std::string DisplayName;
  std::string Description;
  std::int64_t SortingOrder = 0;
  util::Time UpdatedAt;
  util::Time CreatedAt;
};

// Has no id member, so Def leaves hasId false and CreateTable adds no primary key. Nothing in the
// table definition rejects a duplicate pair.
struct RolePermission {
  std::string RoleId;
  std::string PermissionId;
};

struct UserApiKey {
  std::string Id;
  std::string Token;  // stored as the SHA-256 (lower-case hex) of the key; see kApiKeyTokenMask
  std::string UserId;
  std::string Name;
  std::uint64_t UsageCount = 0;
  util::Time CreatedAt;
  util::Time LastUsed;
};

struct EquipmentDocumentation {
  std::string Id;
  std::string StockItemId;
  std::uint8_t Type = 0;
  std::string Title;
  std::string Notes;
  std::string CreatedByUserId;
  util::Time CreatedAt;
  util::Time UpdatedAt;
};

struct Notification {
  std::string Id;
  std::uint8_t Type = 0;
  std::string UserId;
  std::string Title;
  util::Time CreatedAt;
};

struct LogManagerServerConnection {
  std::string Id;
  std::string DisplayName;
  std::string Address;
  util::Time CreatedAt;
};

// A group task started on a calendar (see grouptasks/schedules.hpp).
struct GroupTaskSchedules {
  std::string Id;
  std::string Category;
  std::string GroupId;
  std::string Description;
  std::string GlobalInputs;  // JSON text, in the form a started group task stores
  std::string Cron;
  bool Enabled = false;
  std::string OverlapPolicy;  // "skip" or "allow"
  std::string CreatorUserId;
  util::Time NextRunAt;  // zero while disabled
  util::Time LastRunAt;
  std::string LastGroupTaskId;
  util::Time CreatedAt;
  util::Time UpdatedAt;
};

// Picks the SQL type and also how text compares: kId and kKeyText carry the exact collation, while
// the other text types follow the table's default. A new enumerator needs a case in both
// ColumnTypeSql and InformationSchemaType, which otherwise return an empty type.
enum class ColumnType {
  kId,            // varchar(191) primary key, compared byte for byte
  kLongText,
  kKeyText,       // longtext holding an id, token or key: compared byte for byte
  kText,
  kJson,
  kTinyUnsigned,  // uint8
  kBigInt,        // int64
  kBigUnsigned,   // uint64
  kBool,
  kDateTime,      // datetime(3)
  kNotStored,     // in the record and its JSON form, no column
};

// Describes one member of T. The variant records which type the member pointer has, so a visitor
// gets it typed and record.*member is the real std::string, bool or util::Time. A member of
// another type does not compile here until it gets an alternative of its own, and the visitors in
// FieldValue, FieldIsSet, AssignCell and the JSON code must then be able to handle it.
template <class T>
struct Field {
  using Member = std::variant<std::string T::*, std::uint8_t T::*, std::int64_t T::*,
                              std::uint64_t T::*, bool T::*, util::Time T::*>;
  const char* name;    // field name and JSON key
  const char* column;  // "" when not stored
  ColumnType type;
  Member member;

  // Def and MapRow ask this before they use column; the JSON code does not, which is why
  // not-stored fields still appear there.
  bool Stored() const { return type != ColumnType::kNotStored; }
};

template <class T>
struct Table;

// A secondary index of a table: its name and its key parts as constant SQL (text columns take a
// prefix length, since longtext cannot be indexed whole). Tables that have some list them in
// Table<T>::kIndexes; they are made with the table and added to existing tables at start.
struct IndexDef {
  const char* name;
  const char* keyParts;
};

// One name gives both the JSON key and the member pointer, so the two cannot drift apart.
// STORE_F(Role, Master, "master", kBool) becomes Field<Role>{"Master", "master",
// ColumnType::kBool, &Role::Master}.
#define STORE_F(T, name, column, type) Field<T>{#name, column, ColumnType::type, &T::name}

template <>
struct Table<User> {
  static constexpr const char* kName = "users";
  // The order of entries is the column order of CREATE TABLE, the placeholder order of INSERT and
  // the key order of the JSON, and AddColumn uses it to find the column a new one goes after.
  // Moving an entry changes all of these together. Values bound for an insert must follow the same
  // order, with not-stored fields left out.
  inline static const std::vector<Field<User>> kFields = {
      STORE_F(User, Id, "id", kId),
      STORE_F(User, RoleId, "role_id", kKeyText),
      STORE_F(User, Avatar, "avatar", kLongText),
      STORE_F(User, Username, "username", kLongText),
      STORE_F(User, Email, "email", kLongText),
      STORE_F(User, Password, "password", kLongText),
      STORE_F(User, Deactivated, "deactivated", kBool),
      STORE_F(User, LastOnline, "last_online", kDateTime),
      STORE_F(User, UpdatedAt, "updated_at", kDateTime),
      STORE_F(User, CreatedAt, "created_at", kDateTime),
  };
};

// No column here is called created_at or updated_at, so Def leaves hasCreatedAt and hasUpdatedAt
// false; last_used and expires_at are ordinary times to it.
template <>
struct Table<UserSession> {
  static constexpr const char* kName = "user_sessions";
  inline static const std::vector<Field<UserSession>> kFields = {
      STORE_F(UserSession, Id, "id", kId),
      STORE_F(UserSession, IdForDeletion, "id_for_deletion", kKeyText),
      STORE_F(UserSession, UserId, "user_id", kKeyText),
      STORE_F(UserSession, UserAgent, "user_agent", kLongText),
      STORE_F(UserSession, LastUsed, "last_used", kDateTime),
      STORE_F(UserSession, ExpiresAt, "expires_at", kDateTime),
  };
};

template <>
struct Table<GroupTasks> {
  static constexpr const char* kName = "group_tasks";
  inline static const std::vector<Field<GroupTasks>> kFields = {
      STORE_F(GroupTasks, Id, "id", kId),
      STORE_F(GroupTasks, CreatorUserId, "creator_user_id", kKeyText),
      STORE_F(GroupTasks, Category, "category", kKeyText),
      STORE_F(GroupTasks, GroupId, "group_id", kKeyText),
      STORE_F(GroupTasks, GroupName, "group_name", kLongText),
      STORE_F(GroupTasks, Description, "description", kLongText),
      STORE_F(GroupTasks, CurrentTasksStep, "current_tasks_step", kTinyUnsigned),
      STORE_F(GroupTasks, NumberOfSteps, "number_of_steps", kTinyUnsigned),
      STORE_F(GroupTasks, Status, "status", kTinyUnsigned),
      STORE_F(GroupTasks, GlobalInputs, "global_inputs", kJson),
      STORE_F(GroupTasks, StartedAt, "started_at", kDateTime),
      STORE_F(GroupTasks, EndedAt, "ended_at", kDateTime),
      STORE_F(GroupTasks, RememberId, "", kNotStored),
  };
  // A category's list is read newest first, alone or narrowed by status, group or creator.
  inline static const std::vector<IndexDef> kIndexes = {
      {"idx_group_tasks_category_started", "`category`(191), `started_at`"},
      {"idx_group_tasks_category_status", "`category`(191), `status`, `started_at`"},
      {"idx_group_tasks_category_group", "`category`(191), `group_id`(191), `started_at`"},
      {"idx_group_tasks_category_creator", "`category`(191), `creator_user_id`(191), `started_at`"},
  };
};

template <>
struct Table<GroupTaskSteps> {
  static constexpr const char* kName = "group_task_steps";
  // Log, Inputs and Files are kText, and a text column holds at most 65,535 bytes, far less than
  // longtext. Inputs is plain text here, whereas GlobalInputs of GroupTasks is a json column.
  inline static const std::vector<Field<GroupTaskSteps>> kFields = {
      STORE_F(GroupTaskSteps, Id, "id", kId),
      STORE_F(GroupTaskSteps, GroupTasksId, "group_tasks_id", kKeyText),
      STORE_F(GroupTaskSteps, CreatorUserId, "creator_user_id", kKeyText),
      STORE_F(GroupTaskSteps, Step, "step", kTinyUnsigned),
      STORE_F(GroupTaskSteps, Status, "status", kTinyUnsigned),
      STORE_F(GroupTaskSteps, Log, "log", kText),
      STORE_F(GroupTaskSteps, Inputs, "inputs", kText),
      STORE_F(GroupTaskSteps, Files, "files", kText),
      STORE_F(GroupTaskSteps, StartedAt, "started_at", kDateTime),
      STORE_F(GroupTaskSteps, EndedAt, "ended_at", kDateTime),
      STORE_F(GroupTaskSteps, LockedByUserId, "", kNotStored),
  };
};

template <>
struct Table<GroupTaskStepAttempts> {
  static constexpr const char* kName = "group_task_step_attempts";
  inline static const std::vector<Field<GroupTaskStepAttempts>> kFields = {
      STORE_F(GroupTaskStepAttempts, Id, "id", kId),
      STORE_F(GroupTaskStepAttempts, StepId, "step_id", kKeyText),
      STORE_F(GroupTaskStepAttempts, GroupTasksId, "group_tasks_id", kKeyText),
      STORE_F(GroupTaskStepAttempts, Attempt, "attempt", kBigInt),
      STORE_F(GroupTaskStepAttempts, StartType, "start_type", kLongText),
      STORE_F(GroupTaskStepAttempts, UserId, "user_id", kKeyText),
      STORE_F(GroupTaskStepAttempts, Inputs, "inputs", kLongText),
      STORE_F(GroupTaskStepAttempts, Status, "status", kTinyUnsigned),
      STORE_F(GroupTaskStepAttempts, StartedAt, "started_at", kDateTime),
      STORE_F(GroupTaskStepAttempts, EndedAt, "ended_at", kDateTime),
      STORE_F(GroupTaskStepAttempts, LogBytes, "log_bytes", kBigUnsigned),
      STORE_F(GroupTaskStepAttempts, Ending, "ending", kLongText),
  };
};

template <>
struct Table<Scanner> {
  static constexpr const char* kName = "scanners";
  inline static const std::vector<Field<Scanner>> kFields = {
      STORE_F(Scanner, Id, "id", kId),
      STORE_F(Scanner, Session, "session", kLongText),
      STORE_F(Scanner, Name, "name", kLongText),
      STORE_F(Scanner, UsedByUserId, "used_by_user_id", kKeyText),
      STORE_F(Scanner, UserAgent, "user_agent", kLongText),
      STORE_F(Scanner, LastUsed, "last_used", kDateTime),
      STORE_F(Scanner, RegisteredAt, "registered_at", kDateTime),
  };
};

template <>
struct Table<Role> {
  static constexpr const char* kName = "roles";
  inline static const std::vector<Field<Role>> kFields = {
      STORE_F(Role, Id, "id", kId),
      STORE_F(Role, Master, "master", kBool),
      STORE_F(Role, DisplayName, "display_name", kLongText),
      STORE_F(Role, Description, "description", kLongText),
      STORE_F(Role, SortingOrder, "sorting_order", kBigInt),
      STORE_F(Role, UpdatedAt, "updated_at", kDateTime),
      STORE_F(Role, CreatedAt, "created_at", kDateTime),
  };
};

template <>
struct Table<RolePermission> {
  static constexpr const char* kName = "role_permissions";
  inline static const std::vector<Field<RolePermission>> kFields = {
      STORE_F(RolePermission, RoleId, "role_id", kKeyText),
      STORE_F(RolePermission, PermissionId, "permission_id", kKeyText),
  };
};

template <>
struct Table<UserApiKey> {
  static constexpr const char* kName = "user_api_keys";
  inline static const std::vector<Field<UserApiKey>> kFields = {
      STORE_F(UserApiKey, Id, "id", kId),
      STORE_F(UserApiKey, Token, "token", kKeyText),
      STORE_F(UserApiKey, UserId, "user_id", kKeyText),
      STORE_F(UserApiKey, Name, "name", kLongText),
      STORE_F(UserApiKey, UsageCount, "usage_count", kBigUnsigned),
      STORE_F(UserApiKey, CreatedAt, "created_at", kDateTime),
      STORE_F(UserApiKey, LastUsed, "last_used", kDateTime),
  };
};

template <>
struct Table<EquipmentDocumentation> {
  static constexpr const char* kName = "equipment_documentations";
  inline static const std::vector<Field<EquipmentDocumentation>> kFields = {
      STORE_F(EquipmentDocumentation, Id, "id", kId),
      STORE_F(EquipmentDocumentation, StockItemId, "stock_item_id", kKeyText),
      STORE_F(EquipmentDocumentation, Type, "type", kTinyUnsigned),
      STORE_F(EquipmentDocumentation, Title, "title", kLongText),
      STORE_F(EquipmentDocumentation, Notes, "notes", kLongText),
      STORE_F(EquipmentDocumentation, CreatedByUserId, "created_by_user_id", kKeyText),
      STORE_F(EquipmentDocumentation, CreatedAt, "created_at", kDateTime),
      STORE_F(EquipmentDocumentation, UpdatedAt, "updated_at", kDateTime),
  };
};

template <>
struct Table<Notification> {
  static constexpr const char* kName = "notifications";
  inline static const std::vector<Field<Notification>> kFields = {
      STORE_F(Notification, Id, "id", kId),
      STORE_F(Notification, Type, "type", kTinyUnsigned),
      STORE_F(Notification, UserId, "user_id", kKeyText),
      STORE_F(Notification, Title, "title", kLongText),
      STORE_F(Notification, CreatedAt, "created_at", kDateTime),
  };
};

template <>
struct Table<LogManagerServerConnection> {
  static constexpr const char* kName = "log_manager_server_connections";
  inline static const std::vector<Field<LogManagerServerConnection>> kFields = {
      STORE_F(LogManagerServerConnection, Id, "id", kId),
      STORE_F(LogManagerServerConnection, DisplayName, "display_name", kLongText),
      STORE_F(LogManagerServerConnection, Address, "address", kLongText),
      STORE_F(LogManagerServerConnection, CreatedAt, "created_at", kDateTime),
  };
};

template <>
struct Table<GroupTaskSchedules> {
  static constexpr const char* kName = "group_task_schedules";
  inline static const std::vector<Field<GroupTaskSchedules>> kFields = {
      STORE_F(GroupTaskSchedules, Id, "id", kId),
      STORE_F(GroupTaskSchedules, Category, "category", kKeyText),
      STORE_F(GroupTaskSchedules, GroupId, "group_id", kKeyText),
      STORE_F(GroupTaskSchedules, Description, "description", kLongText),
      STORE_F(GroupTaskSchedules, GlobalInputs, "global_inputs", kJson),
      STORE_F(GroupTaskSchedules, Cron, "cron", kLongText),
      STORE_F(GroupTaskSchedules, Enabled, "enabled", kBool),
      STORE_F(GroupTaskSchedules, OverlapPolicy, "overlap_policy", kLongText),
      STORE_F(GroupTaskSchedules, CreatorUserId, "creator_user_id", kKeyText),
      STORE_F(GroupTaskSchedules, NextRunAt, "next_run_at", kDateTime),
      STORE_F(GroupTaskSchedules, LastRunAt, "last_run_at", kDateTime),
      STORE_F(GroupTaskSchedules, LastGroupTaskId, "last_group_task_id", kKeyText),
      STORE_F(GroupTaskSchedules, CreatedAt, "created_at", kDateTime),
      STORE_F(GroupTaskSchedules, UpdatedAt, "updated_at", kDateTime),
  };
};

#undef STORE_F

// What an API key's "Token" reads in every JSON form of the record: the key itself is shown once,
// in the answer to its creation, and only its digest is stored. The mask keeps the key's shape.
inline constexpr std::string_view kApiKeyTokenMask = "********-****-****-****-************";

// JSON form: keys are the field names in field order, not-stored fields included,
// times as RFC 3339 (zero time "0001-01-01T00:00:00Z").
namespace detail {
// Encodes every field in the table, a User's Password included, so use ToJson instead of calling
// this directly. ordered_json keeps insertion order, which gives the field order; plain
// nlohmann::json would sort the keys.
template <class T>
nlohmann::ordered_json FieldsToJson(const T& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& f : Table<T>::kFields) {
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, util::Time>) {
            out[f.name] = util::FormatRfc3339(v);
          } else {
            out[f.name] = v;
          }
        },
        f.member);
  }
  return out;
}
}  // namespace detail

template <class T>
nlohmann::ordered_json ToJson(const T& record) {
  return detail::FieldsToJson(record);
}

// The text util::SafeDump(ToJson(record)) gives, appended to `out` without building the value.
template <class T>
void AppendJson(std::string& out, const T& record) {
  static_assert(!std::is_same_v<T, User>, "a user's JSON goes through ToJson, which drops the password hash");
  char sep = '{';
  for (const auto& f : Table<T>::kFields) {
    out += sep;
    sep = ',';
    util::AppendJsonString(out, f.name);
    out += ':';
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, util::Time>) {
            util::AppendJsonString(out, util::FormatRfc3339(v));
          } else if constexpr (std::is_same_v<V, std::string>) {
            if constexpr (std::is_same_v<T, UserApiKey>) {
              if (&v == &record.Token) {
                util::AppendJsonString(out, kApiKeyTokenMask);
                return;
              }
            }
            util::AppendJsonString(out, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else {
            out += std::to_string(v);
          }
        },
        f.member);
  }
  out += sep == '{' ? "{}" : "}";
}

// An API key's stored digest never leaves the server either (see kApiKeyTokenMask).
template <>
inline nlohmann::ordered_json ToJson(const UserApiKey& record) {
  nlohmann::ordered_json out = detail::FieldsToJson(record);
  out["Token"] = kApiKeyTokenMask;
  return out;
}

// A user's password hash never leaves the server, whoever encodes the record.
template <>
inline nlohmann::ordered_json ToJson(const User& record) {
  // The caller's record keeps its hash; only the copy loses it. The Password key stays in the JSON
  // with an empty string as its value.
  User copy = record;
  copy.Password.clear();
  return detail::FieldsToJson(copy);
}

}  // namespace store
