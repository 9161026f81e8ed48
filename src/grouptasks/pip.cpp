#include "grouptasks/pip.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/catalogue_cache.hpp"
#include "grouptasks/process.hpp"
#include "grouptasks/python_env.hpp"
#include "grouptasks/reload.hpp"
#include "grouptasks/running_steps.hpp"
#include "grouptasks/runner.hpp"
#include "log/log.hpp"
#include "permissions/catalogue.hpp"
#include "realtime/commands.hpp"
#include "realtime/presence.hpp"
#include "util/strings.hpp"

namespace grouptasks {
namespace {

using realtime::SentCmd;
constexpr const char* kGlobalPermission = "group_tasks.install_global_python_packages";
constexpr const char* kGroupPermissionTemplate = "group_tasks.overview.XY.install_python_packages";
constexpr const char* kRequirementsFile = "requirements.txt";
constexpr const char* kRequirementsNotFound = "requirements.txt not found";
constexpr const char* kGroupNotFound = "group not found";
constexpr std::chrono::milliseconds kOutputInterval{250};
constexpr std::size_t kMaxReasonBytes = 1000;

bool fileExists(const std::string& path) {
  struct stat st {};
  // Tests for existence alone: a folder of that name passes too, and any stat error, such as a
  // denied parent folder, counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool groupOfCategoryExists(const std::string& category, const std::string& groupId) {
  CategoryGroup entry = cache::GetCategoryGroupByCategory(category);
  // The id must match exactly, including letter case; an entry without groups gives false.
  return std::any_of(entry.Groups.begin(), entry.Groups.end(),
                     [&](const Group& g) { return g.Id == groupId; });
}

// One requested installation: the global requirements or those of one group.
struct Install {
  bool global = false;
  std::string category;
  std::string groupId;
  std::string path;  // the requirements file; two requests for one path are one install

  std::string permission() const {
    return global ? kGlobalPermission : permissions::ConvertXYPermission(kGroupPermissionTemplate, category);
  }
  std::string topic() const { return global ? std::string(kGroupTasksTopicPrefix) : kGroupTasksTopicPrefix + category; }

  void send(int cmd, nlohmann::ordered_json body) const {
    realtime::BroadcastMessageToUsersWithPermissionAndTopic(permission(), topic(),
                                                            realtime::SendSocketMessage{cmd, std::move(body)});
  }
  nlohmann::ordered_json groupBody() const { return {{"Category", category}, {"GroupId", groupId}}; }

  void started() const {
    if (global) {
      send(static_cast<int>(SentCmd::GlobalPythonPackagesInstalling), nullptr);
    } else {
      send(static_cast<int>(SentCmd::GroupPythonPackagesInstalling), groupBody());
    }
  }
  void failed(const std::string& error, std::string reason) const {
    if (reason.size() > kMaxReasonBytes) reason.resize(kMaxReasonBytes);
    reason = util::ToValidUtf8(std::move(reason));
    if (global) {
      logging::AddGroupTasksLog("Installing the global python packages failed. Error {}", error);
      send(static_cast<int>(SentCmd::GlobalPythonPackagesInstallFailed), {{"Reason", reason}});
    } else {
      logging::AddGroupTasksLog("Installing python packages for groupId {} of category {} failed. Error: {}", groupId,
                                category, error);
      auto body = groupBody();
      body["Reason"] = reason;
      send(static_cast<int>(SentCmd::GroupPythonPackagesInstallFailed), std::move(body));
    }
  }
  void finished(const std::string& output) const {
    if (global) {
      logging::AddGroupTasksLog("Installation of the global python packages finished. Log {}", output);
      send(static_cast<int>(SentCmd::GlobalPythonPackagesInstalled), nullptr);
    } else {
      logging::AddGroupTasksLog("Installing python packages for groupId {} of category {} finished. Log: {}", groupId,
                                category, output);
      send(static_cast<int>(SentCmd::GroupPythonPackagesInstalled), groupBody());
    }
    // The other processes read their catalogue again (the installed group or all of it).
    if (global) {
      AnnounceCategoriesRescan();
    } else {
      AnnounceCategoryReload(category);
    }
  }
};

// Bytes at the end of `text` that start a UTF-8 sequence whose rest has not come yet.
std::size_t incompleteUtf8Tail(const std::string& text) {
  std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// pip's output, sent as command 49 at most every kOutputInterval by a thread of its own (pip
// may print a line and then wait minutes for an index); the last part goes out in Finish.
class LiveOutput {
 public:
  explicit LiveOutput(const Install& install) : install_(install), thread_([this] { run(); }) {}
  ~LiveOutput() { Finish(); }

  void Add(std::string_view chunk) {
    std::lock_guard lock(mu_);
    pending_.append(chunk);
    // Keep the newest part only; the cut is marked when it is sent.
    if (pending_.size() > 2 * kMaxInstallOutputMessageBytes) {
      std::size_t cut = pending_.size() - kMaxInstallOutputMessageBytes;
      pending_.erase(0, cut);
      cut_ += cut;
    }
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::unique_lock lock(mu_);
    sendPending(lock, true);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!finished_) {
      wake_.wait_for(lock, kOutputInterval, [this] { return finished_; });
      if (!finished_) sendPending(lock, false);
    }
  }

  // With mu_ held; unlocked while sending.
  void sendPending(std::unique_lock<std::mutex>& lock, bool final) {
    std::size_t hold = final ? 0 : incompleteUtf8Tail(pending_);
    if (pending_.size() <= hold) return;
    std::string text = pending_.substr(0, pending_.size() - hold);
    pending_.erase(0, pending_.size() - hold);
    std::size_t cut = cut_;
    cut_ = 0;
    lock.unlock();
    text = KeepTail(util::ToValidUtf8(std::move(text)), kMaxInstallOutputMessageBytes, cut);
    nlohmann::ordered_json body{{"Global", install_.global},
                                {"Category", install_.category},
                                {"GroupId", install_.groupId},
                                {"Text", std::move(text)}};
    install_.send(kPythonPackagesInstallOutputCmd, std::move(body));
    lock.lock();
  }

  const Install& install_;
  std::mutex mu_;
  std::condition_variable wake_;  // notified when finished_ is set
  std::string pending_;           // guarded by mu_
  std::size_t cut_ = 0;           // guarded by mu_: bytes dropped from pending_ since the last message
  bool finished_ = false;         // guarded by mu_
  std::thread thread_;
};

void runInstall(const Install& install) {
  if (!fileExists(install.path)) {
    install.failed(kRequirementsNotFound, kRequirementsNotFound);
    return;
  }
  auto command = python_env::PipInstall(install.path);
  if (!command) {
    install.failed(command.error(), command.error());
    return;
  }
  const double limit = config::Cfg().PipTimeoutSeconds;
  ProcessResult r;
  {
    LiveOutput live(install);
    ProcessOptions options;
    options.timeoutSeconds = limit;
    options.onOutput = [&live](std::string_view chunk) { live.Add(chunk); };
    r = RunProcess(command->program, command->args, "", options);
  }
  if (r.end == ProcessEnd::TimedOut) {
    std::string error = fmt::format("timed out after {} s", FormatSeconds(limit));
    spdlog::error("Failed to install {}, err: {}", install.path, error);
    install.failed(error, "Installation " + error);
    return;
  }
  if (!r.Succeeded()) {
    std::string error = r.error.empty() ? fmt::format("exit status {}", r.exitCode) : r.error;
    install.failed(error, PipFailureReason(r.output, error));
    return;
  }
  install.finished(r.output);
}

// One install thread, started with the first request; it and the queue are never destroyed
// (the thread may still run while the process exits).
std::mutex& queueMu = *new std::mutex;
std::condition_variable& queueReady = *new std::condition_variable;  // notified under queueMu
std::deque<Install>& waiting = *new std::deque<Install>;             // guarded by queueMu
bool workerStarted = false;                                          // guarded by queueMu

void installThread() {
  for (;;) {
    Install next;
    {
      std::unique_lock lock(queueMu);
      queueReady.wait(lock, [] { return !waiting.empty(); });
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    runInstall(next);
  }
}

void enqueue(Install install) {
  std::lock_guard lock(queueMu);
  // The install already waiting for this file reads it when it runs; a second one adds nothing.
  if (std::any_of(waiting.begin(), waiting.end(), [&](const Install& w) { return w.path == install.path; })) {
    spdlog::info("Installation of {} is already waiting", install.path);
    return;
  }
  waiting.push_back(std::move(install));
  if (!workerStarted) {
    workerStarted = true;
    std::thread(installThread).detach();
  }
  queueReady.notify_one();
}

}  // namespace

std::string PipFailureReason(const std::string& output, const std::string& error) {
  std::string last;
  std::size_t pos = 0;
  std::string errorLine;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line(util::Trim(std::string_view(output).substr(pos, end - pos)));
    if (!line.empty()) {
      last = line;
      if (line.starts_with("ERROR:") || line.starts_with("error:")) errorLine = line;
    }
    pos = end + 1;
  }
  if (!errorLine.empty()) return errorLine;
  if (!last.empty()) return last;
  return error;
}

void InstallGlobalPythonPackages(const std::string& userId) {
  Install install;
  install.global = true;
  install.path = config::Cfg().FolderPaths.GroupTasksGroups + kRequirementsFile;
  logging::AddGroupTasksLog("User {} has requested installing the global python packages", userId);
  install.started();
  enqueue(std::move(install));
}

void InstallPythonPackages(const std::string& userId, const std::string& category, const std::string& groupId) {
  Install install;
  install.category = category;
  install.groupId = groupId;
  logging::AddGroupTasksLog("User {} has requested installing python packages for groupId {} of category {}",
                            userId, groupId, category);
  install.started();
  // Only an id the catalogue knows (a folder name of the groups folder) may become a path.
  if (!IsSafeGroupId(groupId) || !groupOfCategoryExists(category, groupId)) {
    install.failed(kGroupNotFound, kGroupNotFound);
    return;
  }
  install.path = config::Cfg().FolderPaths.GroupTasksGroups + groupId + "/" + kRequirementsFile;
  enqueue(std::move(install));
}

}  // namespace grouptasks
