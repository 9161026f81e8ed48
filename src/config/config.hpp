#pragma once
// Settings of the server, read once at start-up from the environment (and, outside a
// container, from a .env file in the working directory).
//
// Access: `config::Cfg()` returns the global settings. `config::LoadConfig()` (or `SetCfg`)
// replaces them during start-up only, before any other thread exists; afterwards they are
// read without locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace config {

struct FolderPaths {
  std::string GroupTasksGroups;        // FOLDER_GROUPTASKS_GROUPS
  std::string GroupTasksRunningTasks;  // FOLDER_GROUPTASKS_RUNNINGTASKS
  std::string PublicStatic;            // FOLDER_PUBLIC_STATIC
};

inline constexpr std::int64_t kDefaultStatementTimeoutMs = 10000;

struct MariaDB {
  std::string Hostname;      // MARIADB_HOSTNAME
  std::string Port;          // MARIADB_PORT
  std::string Username;      // MARIADB_USERNAME
  std::string Password;      // MARIADB_PASSWORD, never logged
  std::string DatabaseName;  // MARIADB_DATABASE_NAME
  // MARIADB_STATEMENT_TIMEOUT_MS (environment only): how long one statement may take, the wait
  // for a connection included, before its request is answered 503.
  std::int64_t StatementTimeoutMs = kDefaultStatementTimeoutMs;
};

struct OstrelAPI {
  std::string Base;   // OSTREL_API_BASE
  std::string Token;  // OSTREL_API_TOKEN, never logged
};

struct Config {
  bool Debug = false;            // DEBUG
  bool ColorizedOutput = false;  // COLORIZED_OUTPUT
  std::string Host;              // HOST
  std::string Port;              // PORT
  std::string LogManagerServerUrl;  // LOG_MANAGER_SERVER_URL
  config::FolderPaths FolderPaths;
  config::MariaDB MariaDB;
  config::OstrelAPI OstrelAPI;
  std::string InitialAdminPassword;  // INITIAL_ADMIN_PASSWORD, never logged

  // Environment-only settings (not in the .env template), comma-separated lists; blanks
  // around names are ignored, empty names skipped.
  // CORS_ALLOWED_ORIGINS: origins that get cross-origin headers; empty: every origin ("*").
  std::vector<std::string> CorsAllowedOrigins;
  // GROUPTASKS_PASS_ENV: variables handed to steps and pip runs although they look secret.
  std::vector<std::string> GroupTasksPassEnv;
  // HTTP_TRUSTED_PROXIES: addresses of load balancers whose X-Forwarded-For names the client
  // (for the sign-in throttle); empty: nobody's is believed.
  std::vector<std::string> HttpTrustedProxies;
  // Python of the group tasks; from the environment only, not in the .env template.
  std::string GroupTasksVenv = "./groupTasks/venv/";  // FOLDER_GROUPTASKS_VENV
  std::string GroupTasksPython = "python3";           // GROUPTASKS_PYTHON, makes the venv
  double PipTimeoutSeconds = 1800;                    // GROUPTASKS_PIP_TIMEOUT_SECONDS (> 0)
  // REDIS_URL (environment or .env, not in the template): redis://[:password@]host[:port][/db].
  // Set, several processes share fan-out, presence, step locks and inputs over that Redis;
  // empty, the process works alone. Holds a password: never logged as it is.
  std::string RedisUrl;
};

// "a, b,,c " -> {"a", "b", "c"}.
std::vector<std::string> SplitList(std::string_view text);

const Config& Cfg();
void SetCfg(Config cfg);

// The template written on the first start of a plain installation (26 lines, no final newline).
extern const std::string_view kEnvTemplate;

// MARIADB_STATEMENT_TIMEOUT_MS: whole milliseconds from 100 to 3600000; anything else gives
// the default.
std::int64_t ParseStatementTimeoutMs(std::string_view value);

// True only for the exact text "true".
bool ParseBool(std::string_view value);

// DOCKER set to a non-empty value switches to container mode (no .env file at all).
bool IsDockerMode();

// Builds the settings from a lookup of variable names; an unset variable gives "".
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
Config ConfigFromLookup(const EnvLookup& lookup);
// Same, from the process environment.
Config ConfigFromEnvironment();

// .env text -> (key, value) pairs in file order. Supports '#' comment lines, empty lines,
// an optional "export " prefix, single-quoted values (literal), double-quoted values with
// the escapes \n \r \t \" \\ \$, and " #" comments after unquoted values. No variable
// expansion, no multi-line values. Malformed lines are skipped.
std::vector<std::pair<std::string, std::string>> ParseEnv(std::string_view text);

// Sets every pair of the file that is not already set in the process environment.
// A missing or unreadable file is silently ignored.
void LoadEnvFile(const std::filesystem::path& path);

enum class EnvFileOutcome { kDocker, kExists, kCreated };

// Writes the template to `path` (mode 0644) when it does not exist and DOCKER is not set.
// Any stat failure other than "does not exist" counts as existing. The error is the
// write failure's text.
util::Result<EnvFileOutcome> CreateEnvConfigFileIfNotExists(
    const std::filesystem::path& path = ".env");

// Start-up form: on kCreated prints the operator message and exits 1; on failure prints
// "Failed to create .env file, err: ..." to standard error and exits 2.
void CreateEnvConfigFileIfNotExistsOrExit();

// Prints "Load env from system" / "Load env from file" on standard output, loads .env
// outside container mode, then replaces Cfg as a whole.
void LoadConfig();

// Step runner settings, from the environment only (not in the .env template), read where they are
// used (seldom: after a failed statement, once a day); a value that is not a whole number >= 0
// gives the default, with an error line.
// GROUPTASKS_DB_RETRY_SECONDS (default 60, at most a day): how long a chain retries its database
// writes and reads before it stops.
inline constexpr const char* kGroupTasksDbRetryEnv = "GROUPTASKS_DB_RETRY_SECONDS";
std::chrono::seconds GroupTasksDatabaseRetry();
// GROUPTASKS_NOTIFY_STARTER (default on; "false", "0", "no" or "off" turn it off): the user who
// started a run gets a notification when a step waits for input or a pause, fails, or the run finishes.
inline constexpr const char* kGroupTasksNotifyStarterEnv = "GROUPTASKS_NOTIFY_STARTER";
bool GroupTasksNotifyStarter();
// GROUPTASKS_KEEP_FAILED_DAYS (default 7, 0: removed at the next sweep): days a failed group task's working folder is kept.
inline constexpr const char* kGroupTasksKeepFailedDaysEnv = "GROUPTASKS_KEEP_FAILED_DAYS";
int GroupTasksKeepFailedDays();
// GROUPTASKS_LEASE_SECONDS (default 15, 0 keeps it, at most an hour): how long the lease of a
// running chain on its group task's row holds without renewal. The holder renews it every third of
// it; another process repairs a chain whose lease has run out. Read once.
inline constexpr const char* kGroupTasksLeaseSecondsEnv = "GROUPTASKS_LEASE_SECONDS";
std::chrono::seconds GroupTasksLeaseDuration();
// GROUPTASKS_STEP_MEMORY_MB (MiB) and GROUPTASKS_STEP_MAX_PROCESSES (empty or 0: no limit): the
// limits of a step whose task has no "memoryLimitMB" / "maxProcesses" of its own. Read once.
inline constexpr const char* kGroupTasksStepMemoryEnv = "GROUPTASKS_STEP_MEMORY_MB";
inline constexpr const char* kGroupTasksStepMaxProcessesEnv = "GROUPTASKS_STEP_MAX_PROCESSES";
std::uint64_t GroupTasksStepMemoryMB();
std::uint64_t GroupTasksStepMaxProcesses();
// Whole output of every run of a step, kept as files; environment only, read once on first use.
// FOLDER_GROUPTASKS_LOGS (default "./groupTasks/logs/", a "/" is added when missing): where.
inline constexpr const char* kGroupTasksLogsFolderEnv = "FOLDER_GROUPTASKS_LOGS";
const std::string& GroupTasksLogsFolder();
// GROUPTASKS_LOG_MAX_MB (default 64, a number > 0, fractions allowed): bytes of one run's file
// after which its output is cut, with a line saying so.
inline constexpr const char* kGroupTasksLogMaxMbEnv = "GROUPTASKS_LOG_MAX_MB";
std::uint64_t GroupTasksLogMaxBytes();
// Its parsing, exposed for tests: `text` (nullptr when unset) in bytes; the default with an error
// line for anything but a number > 0.
std::uint64_t LogMaxBytesSetting(const char* text);
// GROUPTASKS_LOG_RETENTION_DAYS (default 0: kept for ever): days after its last write a run's log
// file is removed by the daily sweep.
inline constexpr const char* kGroupTasksLogRetentionDaysEnv = "GROUPTASKS_LOG_RETENTION_DAYS";
int GroupTasksLogRetentionDays();

// Schedules, from the environment only, read once when the scheduler starts.
// SCHEDULES_MISSED_GRACE_SECONDS (default 3600, at most a year): a due time missed while no server
// ran still starts one run at the next start when it is younger than this.
inline constexpr const char* kSchedulesMissedGraceEnv = "SCHEDULES_MISSED_GRACE_SECONDS";
std::chrono::seconds SchedulesMissedGrace();
// The parsing of the whole-number settings, exposed for tests: `text` of the variable `name` (nullptr when unset).
std::int64_t WholeNumberSetting(const char* name, const char* text, std::int64_t fallback);

}  // namespace config
