/*
 * Turns environment variables, and outside container mode a .env file, into one process-wide
 * Config, and reads a further group of settings straight from the environment on demand.
 * LoadConfig pushes the pairs of the file into the process environment first, leaving names that
 * are already set alone, and then builds Config from that environment, so both sources go through
 * the same parsing. The getters near the end call getenv themselves, so they see values from .env
 * only once LoadConfig has run. Those that keep a static hold their first answer until the process
 * ends, so they must not be called before it.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "util/strings.hpp"

namespace config {
namespace {

// Built on the first call, so Cfg() returns the default settings, not an unbuilt object, when it
// runs before LoadConfig.
Config& Global() {
  static Config cfg;
  return cfg;
}

// '\n' is missing because ParseEnv has already split on it; '\r' is here so that files with CRLF
// line ends lose it from unquoted values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The ranges are spelled out instead of using isalnum, so the answer does not depend on the
// locale.
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Parses the value part of one line; nullopt when it is malformed (e.g. an unclosed quote).
std::optional<std::string> ParseValue(std::string_view v) {
  v = TrimLeft(v);
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    // The search starts behind the opening quote. For 'ab' the closing one is at 3, so substr(1,
    // 2) gives ab; text after the closing quote is ignored.
    auto end = v.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      // A backslash in the last position has nothing to escape and is added as it is; the loop
      // then ends without a closing quote and the value is refused.
      if (c == '\\' && i + 1 < v.size()) {
        char e = v[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '$': out += '$'; break;
          // An unknown escape keeps its backslash, so "C:\dir" stays C:\dir.
          default: out += '\\'; out += e; break;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;
  }
  // Unquoted: a '#' starts a comment only after white space, so "a#b" keeps its '#'.
  for (size_t i = 1; i < v.size(); ++i) {
    // Starting at 1 keeps v[i - 1] in range, and a '#' in first place therefore belongs to the
    // value. "a b # c" is cut to "a b " here and loses its last blank below.
    if (v[i] == '#' && IsSpace(v[i - 1])) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(TrimRight(v));
}

}  // namespace

const Config& Cfg() { return Global(); }
// Assigns into the object that Cfg() has already handed out: references to the Config stay valid,
// but views or pointers into its old strings do not.
void SetCfg(Config cfg) { Global() = std::move(cfg); }

// Adjacent literals are joined into one, so each template line has to carry its own \n. The text
// has static storage, so the view never dangles.
const std::string_view kEnvTemplate =
    "DEBUG=false\n"
    "COLORIZED_OUTPUT=true\n"
    "HOST=127.0.0.1\n"
    "PORT=8080\n"
    "\n"
    "# Folder paths\n"
    "FOLDER_GROUPTASKS_GROUPS=./groupTasks/groups/\n"
    "FOLDER_GROUPTASKS_RUNNINGTASKS=./groupTasks/runningTasks/\n"
    "\n"
    "FOLDER_LOGS_GROUPTASKS=./logs/grouptasks/\n"
    "FOLDER_LOGS_SYSTEM=./logs/system/\n"
    "\n"
    "FOLDER_PUBLIC_STATIC=./public/\n"
    "\n"
    "# Log language configurations\n"
    "LOG_LANGUAGE_GROUPTASKS=./grouptasks_lang_log_messages.json\n"
    "LOG_LANGUAGE_SYSTEM=./system_lang_log_messages.json\n"
    "\n"
    "# MariaDB\n"
    "MARIADB_HOSTNAME=127.0.0.1\n"
    "MARIADB_PORT=3306\n"
    "MARIADB_USERNAME=db_user\n"
    "MARIADB_PASSWORD=change-me42\n"
    "MARIADB_DATABASE_NAME=db_database_name\n"
    "\n"
    "INITIAL_ADMIN_PASSWORD=";

bool ParseBool(std::string_view value) { return value == "true"; }

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    // Without a comma, substr(0, npos) takes the whole rest, so the last item needs no code of its
    // own.
    std::string_view item = util::Trim(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::int64_t ParseStatementTimeoutMs(std::string_view value) {
  std::int64_t ms = 0;
  // from_chars stops at the first character it can't use, so "5000ms" leaves end before the end of
  // the text and gives the default. A value out of range, such as 99, also gives the default; it
  // is not moved to the nearest bound.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // Unset or unreadable: the default. Bounded so that the driver's whole seconds stay sane.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ms < 100 || ms > 3600000) {
    return kDefaultStatementTimeoutMs;
  }
  return ms;
}

bool IsDockerMode() {
  const char* v = std::getenv("DOCKER");
  // Only presence counts, not the meaning: DOCKER=0 and DOCKER=false switch container mode on too.
  return v != nullptr && *v != '\0';
}

Config ConfigFromLookup(const EnvLookup& lookup) {
  // Unset and empty become the same "" here. Fields that have a default in Config are therefore
  // assigned only when the text is not empty.
  auto str = [&](std::string_view key) { return lookup(key).value_or(std::string()); };
  Config c;
  c.Debug = ParseBool(str("DEBUG"));
  c.ColorizedOutput = ParseBool(str("COLORIZED_OUTPUT"));
  c.Host = str("HOST");
  c.Port = str("PORT");
  c.LogManagerServerUrl = str("LOG_MANAGER_SERVER_URL");
  c.FolderPaths.GroupTasksGroups = str("FOLDER_GROUPTASKS_GROUPS");
  c.FolderPaths.GroupTasksRunningTasks = str("FOLDER_GROUPTASKS_RUNNINGTASKS");
  c.FolderPaths.PublicStatic = str("FOLDER_PUBLIC_STATIC");
  c.MariaDB.Hostname = str("MARIADB_HOSTNAME");
  c.MariaDB.Port = str("MARIADB_PORT");
  c.MariaDB.Username = str("MARIADB_USERNAME");
  c.MariaDB.Password = str("MARIADB_PASSWORD");
  c.MariaDB.DatabaseName = str("MARIADB_DATABASE_NAME");
  c.MariaDB.StatementTimeoutMs = ParseStatementTimeoutMs(str("MARIADB_STATEMENT_TIMEOUT_MS"));
  c.OstrelAPI.Base = str("OSTREL_API_BASE");
  c.OstrelAPI.Token = str("OSTREL_API_TOKEN");
  c.InitialAdminPassword = str("INITIAL_ADMIN_PASSWORD");
  c.CorsAllowedOrigins = SplitList(str("CORS_ALLOWED_ORIGINS"));
  c.GroupTasksPassEnv = SplitList(str("GROUPTASKS_PASS_ENV"));
  c.HttpTrustedProxies = SplitList(str("HTTP_TRUSTED_PROXIES"));
  c.RedisUrl = std::string(util::Trim(str("REDIS_URL")));

  // Python of the group tasks: an empty or invalid value keeps the default.
  if (auto v = str("FOLDER_GROUPTASKS_VENV"); !v.empty()) c.GroupTasksVenv = v.back() == '/' ? v : v + "/";
  if (auto v = str("GROUPTASKS_PYTHON"); !v.empty()) c.GroupTasksPython = v;
  if (auto v = str("GROUPTASKS_PIP_TIMEOUT_SECONDS"); !v.empty()) {
    char* end = nullptr;
    double seconds = std::strtod(v.c_str(), &end);
    // The first two tests demand that the whole text was a number: "90.5" is taken, "90s" keeps
    // the default. NaN fails the comparison with 0, and infinity needs the test of its own.
    if (end != v.c_str() && *end == '\0' && seconds > 0 && std::isfinite(seconds)) c.PipTimeoutSeconds = seconds;
  }
  return c;
}

Config ConfigFromEnvironment() {
  return ConfigFromLookup([](std::string_view key) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. The
    // result is copied as well, since a later setenv may invalidate the pointer.
    const char* v = std::getenv(std::string(key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::vector<std::pair<std::string, std::string>> ParseEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Moves on before the line is examined, so that none of the continue statements below can
    // repeat the same line forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    line = TrimLeft(line);
    if (line.empty() || line.front() == '#') continue;
    // The size test guards line[6]. The blank is required so that "exporter=1" and "export=1"
    // remain ordinary keys.
    if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
      line = TrimLeft(line.substr(6));
    }
    // Only the first '=' splits: "A=b=c" gives the key A and the value b=c.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimRight(line.substr(0, eq));
    if (key.empty()) continue;
    bool keyOk = true;
    for (char c : key) keyOk = keyOk && IsKeyChar(c);
    if (!keyOk) continue;
    auto value = ParseValue(line.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

void LoadEnvFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return;
  // Pairs come in file order and names already set are left alone, so the first of two lines with
  // the same key wins. The pairs own their strings, so they outlive the temporary text from
  // ss.str().
  for (const auto& [key, value] : ParseEnv(ss.str())) {
    // overwrite = 0: the process environment wins over the file.
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

util::Result<EnvFileOutcome> CreateEnvConfigFileIfNotExists(const std::filesystem::path& path) {
  if (IsDockerMode()) return EnvFileOutcome::kDocker;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return EnvFileOutcome::kExists;

  // O_EXCL: never overwrite a file that appeared since the lookup.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Another process created the file between stat and open; that counts the same as finding it
    // at once.
    if (errno == EEXIST) return EnvFileOutcome::kExists;
    return util::Fail("open " + path.string() + ": " + std::strerror(errno));
  }
  auto fail = [&](const char* op) {
    // The message is built before close, which may change errno.
    std::string msg = std::string(op) + " " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return util::Fail(std::move(msg));
  };
  // The mode is exactly 0644 whatever the umask.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  std::string_view rest = kEnvTemplate;
  while (!rest.empty()) {
    // write may take only part of the text, so the view advances by what went out; an interrupted
    // call is simply repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a write error only at close, so success is claimed only after it.
  if (::close(fd) != 0) return util::Fail("close " + path.string() + ": " + std::strerror(errno));
  return EnvFileOutcome::kCreated;
}

void CreateEnvConfigFileIfNotExistsOrExit() {
  auto outcome = CreateEnvConfigFileIfNotExists();
  if (!outcome) {
    std::cerr << "Failed to create .env file, err: " << outcome.error().message << std::endl;
    std::exit(2);
  }
  // kDocker and kExists fall through, and start-up goes on.
  if (*outcome == EnvFileOutcome::kCreated) {
    std::cout << "Config .env was created. Please configure and start the server again." << std::endl;
    std::exit(1);
  }
}

void LoadConfig() {
  if (IsDockerMode()) {
    std::cout << "Load env from system" << std::endl;
  } else {
    std::cout << "Load env from file" << std::endl;
    // This calls setenv, which must not run beside getenv in another thread, so LoadConfig has to
    // come before any thread is started.
    LoadEnvFile(".env");
  }
  SetCfg(ConfigFromEnvironment());
}

// Unset or empty text gives the fallback silently; other unusable text also writes an error line.
// There is no upper bound here: callers cap the result, so too large a number is reduced while an
// unreadable one gives the fallback.
std::int64_t WholeNumberSetting(const char* name, const char* text, std::int64_t fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  std::string_view v(text);
  std::int64_t parsed = 0;
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), parsed);
  // A number too big for 64 bits sets err, so it ends here as well, like "12x" or "-1".
  if (err != std::errc() || end != v.data() + v.size() || parsed < 0) {
    spdlog::error("Failed to read {}, err: not a whole number >= 0, using {}", name, fallback);
    return fallback;
  }
  return parsed;
}

std::chrono::seconds GroupTasksDatabaseRetry() {
  // 100000 becomes 86400, "abc" becomes 60. There is no static, so the variable is read again at
  // each call.
  return std::chrono::seconds(std::min<std::int64_t>(
      WholeNumberSetting(kGroupTasksDbRetryEnv, std::getenv(kGroupTasksDbRetryEnv), 60), 86400));
}

bool GroupTasksNotifyStarter() {
  const char* v = std::getenv(kGroupTasksNotifyStarterEnv);
  if (v == nullptr) return true;
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (const char* c = v; *c != '\0'; ++c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  // An empty value matches none of the words and so leaves the notification on, like an unset one.
  return !(lower == "false" || lower == "0" || lower == "no" || lower == "off");
}

std::chrono::seconds GroupTasksLeaseDuration() {
  static const std::chrono::seconds lease = [] {
    std::int64_t seconds = WholeNumberSetting(kGroupTasksLeaseSecondsEnv, std::getenv(kGroupTasksLeaseSecondsEnv), 15);
    // 0 is replaced by 15, since a lease of no length would run out at once.
    return std::chrono::seconds(seconds == 0 ? 15 : std::min<std::int64_t>(seconds, 3600));
  }();
  return lease;
}

int GroupTasksKeepFailedDays() {
  // The cap also keeps the value inside the range of int before the cast.
  return static_cast<int>(std::min<std::int64_t>(
      WholeNumberSetting(kGroupTasksKeepFailedDaysEnv, std::getenv(kGroupTasksKeepFailedDaysEnv), 7), 36500));
}

// Bounded like the per-task keys (index.json), so a limit never overflows when turned into bytes.
std::uint64_t GroupTasksStepMemoryMB() {
  // The cap of 2^30 MiB is 2^50 bytes, well inside 64 bits.
  static const std::uint64_t mb = static_cast<std::uint64_t>(std::min<std::int64_t>(
      WholeNumberSetting(kGroupTasksStepMemoryEnv, std::getenv(kGroupTasksStepMemoryEnv), 0), std::int64_t{1} << 30));
  return mb;
}

std::uint64_t GroupTasksStepMaxProcesses() {
  static const std::uint64_t n = static_cast<std::uint64_t>(std::min<std::int64_t>(
      WholeNumberSetting(kGroupTasksStepMaxProcessesEnv, std::getenv(kGroupTasksStepMaxProcessesEnv), 0),
      std::int64_t{1} << 22));
  return n;
}

const std::string& GroupTasksLogsFolder() {
  static const std::string folder = [] {
    const char* text = std::getenv(kGroupTasksLogsFolderEnv);
    std::string f = text != nullptr && *text != '\0' ? text : "./groupTasks/logs/";
    // Empty text has already been replaced by the default, so back() has a character to look at.
    // AttemptLogFolder appends the id directly and relies on this slash.
    if (f.back() != '/') f += '/';
    return f;
  }();
  return folder;
}

std::uint64_t LogMaxBytesSetting(const char* text) {
  constexpr double kDefaultMb = 64;
  double mb = kDefaultMb;
  if (text != nullptr && *text != '\0') {
    std::string_view v(text);
    double parsed = 0;
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    // Written as !(parsed > 0) so that NaN, which from_chars accepts, is refused too; infinity
    // fails the upper bound.
    if (err != std::errc() || end != v.data() + v.size() || !(parsed > 0) || parsed > 1024 * 1024) {
      spdlog::error("Failed to read {}, err: not a number > 0, using {}", kGroupTasksLogMaxMbEnv, kDefaultMb);
    } else {
      mb = parsed;
    }
  }
  // 1.5 gives 1572864 bytes. With the bound above, the product is at most 2^40, so the cast can't
  // overflow.
  return static_cast<std::uint64_t>(mb * 1024 * 1024);
}

std::uint64_t GroupTasksLogMaxBytes() {
  static const std::uint64_t bytes = LogMaxBytesSetting(std::getenv(kGroupTasksLogMaxMbEnv));
  return bytes;
}

int GroupTasksLogRetentionDays() {
  // 0 is the value for which SweepAttemptLogs removes nothing.
  return static_cast<int>(std::min<std::int64_t>(
      WholeNumberSetting(kGroupTasksLogRetentionDaysEnv, std::getenv(kGroupTasksLogRetentionDaysEnv), 0), 36500));
}

std::chrono::seconds SchedulesMissedGrace() {
  return std::chrono::seconds(std::min<std::int64_t>(
      WholeNumberSetting(kSchedulesMissedGraceEnv, std::getenv(kSchedulesMissedGraceEnv), 3600), 366 * 86400));
}

}  // namespace config
