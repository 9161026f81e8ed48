#include "grouptasks/python_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/process.hpp"

namespace grouptasks::python_env {
namespace {

// Making a venv takes a few seconds (ensurepip installs pip from a local wheel); this only
// bounds an interpreter that hangs.
constexpr double kCreateTimeoutSeconds = 300;
constexpr double kCheckTimeoutSeconds = 60;

enum class State { NotStarted, Preparing, Done };

// Never destroyed: a step may still ask while the process exits.
std::mutex& mu = *new std::mutex;
std::condition_variable& done = *new std::condition_variable;  // notified under mu
State state = State::NotStarted;                                // guarded by mu
std::string venvPython;  // guarded by mu; empty: no environment, use the search path's programs
std::string preparedFolder;  // guarded by mu: the folder venvPython was prepared for

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A bare name is looked up in PATH here, so that making the venv never goes through the
// interpreter choice of RunProcess (which waits for this very preparation).
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

std::string lastLine(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  std::size_t start = text.find_last_of('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

std::string failureText(const ProcessResult& r) {
  std::string line = lastLine(r.output);
  if (!line.empty()) return line;
  return r.error.empty() ? "unknown error" : r.error;
}

bool runs(const std::string& python, const std::vector<std::string>& args, std::string* why = nullptr) {
  ProcessOptions options;
  options.timeoutSeconds = kCheckTimeoutSeconds;
  ProcessResult r = RunProcess(python, args, "", options);
  if (!r.Succeeded() && why != nullptr) *why = failureText(r);
  return r.Succeeded();
}

// The venv is made without pip, which takes milliseconds; pip comes with the first install
// (ensurepip, a second or two). It must be able to get pip: Debian's venv module without the
// python3-venv package has no ensurepip.
constexpr const char* kHasPipCheck =
    "import importlib.util, sys; sys.exit(0 if importlib.util.find_spec('pip') or "
    "importlib.util.find_spec('ensurepip') else 1)";

bool usable(const std::string& python) { return isExecutable(python) && runs(python, {"-c", kHasPipCheck}); }

std::string prepare(const std::string& folder) {
  const std::string python = folder + "bin/python3";
  if (usable(python)) {
    spdlog::info("Python environment of the group tasks: {}", folder);
    return python;
  }
  const config::Config& cfg = config::Cfg();
  std::string maker = findProgram(cfg.GroupTasksPython);
  std::string why;
  if (maker.empty()) {
    why = fmt::format("exec: \"{}\": executable file not found in $PATH", cfg.GroupTasksPython);
  } else if (!runs(maker, {"-c", "import ensurepip, venv"}, &why)) {
    why += " (on Debian: apt install python3-venv)";
  } else if (runs(maker, {"-m", "venv", "--without-pip", folder}, &why) && !usable(python)) {
    why = "its python3 does not run";
  }
  if (!why.empty()) {
    spdlog::error("Failed to create the Python environment {} with {}, err: {}; steps run python3 and installs "
                  "pip3 of the search path",
                  folder, cfg.GroupTasksPython, why);
    return "";
  }
  spdlog::info("Created the Python environment of the group tasks: {}", folder);
  return python;
}

// With mu held.
void startLocked(const std::string& folder) {
  state = State::Preparing;
  std::thread([folder] {
    std::string python = prepare(folder);
    std::lock_guard lock(mu);
    venvPython = std::move(python);
    preparedFolder = folder;
    state = State::Done;
    done.notify_all();
  }).detach();
}

// Prepares again when the environment's python3 is gone (its folder deleted while we run) or
// the setting names another folder.
void waitUntilPrepared() {
  const std::string folder = VenvFolder();
  std::unique_lock lock(mu);
  if (state == State::Done &&
      (preparedFolder != folder || (!venvPython.empty() && !isExecutable(venvPython)))) {
    state = State::NotStarted;
  }
  if (state == State::NotStarted) startLocked(folder);
  done.wait(lock, [] { return state == State::Done; });
}

}  // namespace

std::string VenvFolder() {
  std::filesystem::path p = std::filesystem::absolute(config::Cfg().GroupTasksVenv).lexically_normal();
  std::string s = p.string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

void StartPreparing() {
  const std::string folder = VenvFolder();
  std::lock_guard lock(mu);
  if (state == State::NotStarted) startLocked(folder);
}

std::string StepPython() {
  waitUntilPrepared();
  std::lock_guard lock(mu);
  return venvPython.empty() ? std::string("python3") : venvPython;
}

std::expected<Command, std::string> PipInstall(const std::string& requirementsPath) {
  waitUntilPrepared();
  std::string python;
  {
    std::lock_guard lock(mu);
    python = venvPython;
  }
  if (python.empty()) return Command{"pip3", {"install", "-r", requirementsPath}};
  // Installs run one at a time, so two never bootstrap pip at once.
  if (!runs(python, {"-c", "import pip"})) {
    ProcessOptions options;
    options.timeoutSeconds = kCreateTimeoutSeconds;
    ProcessResult r = RunProcess(python, {"-m", "ensurepip", "--default-pip"}, "", options);
    if (!r.Succeeded()) return std::unexpected("pip could not be installed into " + VenvFolder() + ": " + failureText(r));
  }
  return Command{python, {"-m", "pip", "install", "-r", requirementsPath}};
}

}  // namespace grouptasks::python_env
