#include "grouptasks/runner.hpp"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/attempt_log.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/files.hpp"
#include "grouptasks/group_tasks.hpp"
#include "grouptasks/lease.hpp"
#include "grouptasks/process.hpp"
#include "grouptasks/running_steps.hpp"
#include "log/log.hpp"
#include "notifications/notifications.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace grouptasks {
namespace {

using realtime::SentCmd;

constexpr const char* kPythonProgram = kStepPythonProgram;
constexpr const char* kUndoFlag = "--undo";

// The chains that run, by group task id. A chain that has reached the state it stops in marks
// itself as finishing before it announces that state; a start for the same group task then waits
// for those last messages instead of being refused, so a user who reacts to the announcement at
// once (continue, retry, a step action) is served, and a chain no longer counts as running only
// after everything it sends has gone out.
// Each running chain also holds the lease on its group task's row (grouptasks/lease), renewed by
// one thread of this process for as long as the chain runs and released when it ends.
struct ChainState {
  std::uint64_t chain = 0;
  bool finishing = false;
  bool leaseLost = false;    // another process took the lease over after it ran out
  bool keepLease = false;    // the chain stopped with its rows at status 2: left to the repair
  bool renewFailed = false;  // the last renewal could not reach the database (logged once)
};
// Detached chain threads may still touch these while the process exits, so they are never
// destroyed.
std::mutex& runningMu = *new std::mutex;
std::condition_variable& chainEnded = *new std::condition_variable;  // notified under runningMu
std::unordered_map<std::string, ChainState>& runningGroupTasks =
    *new std::unordered_map<std::string, ChainState>;                 // guarded by runningMu
std::uint64_t lastChain = 0;                                          // guarded by runningMu
thread_local std::uint64_t currentChain = 0;                      // 0: not started as a chain
// Announcing a final state takes milliseconds; this only bounds a wait that cannot end otherwise.
constexpr std::chrono::seconds kFinishingWait{5};

void markFinishing(const std::string& groupTaskId) {
  std::lock_guard lock(runningMu);
  auto it = runningGroupTasks.find(groupTaskId);
  if (currentChain != 0 && it != runningGroupTasks.end() && it->second.chain == currentChain) {
    it->second.finishing = true;
  }
}

// The chain's own entry, with runningMu held; nullptr when the calling thread runs no chain of it.
ChainState* ownChain(const std::string& groupTaskId) {
  auto it = runningGroupTasks.find(groupTaskId);
  if (currentChain == 0 || it == runningGroupTasks.end() || it->second.chain != currentChain) return nullptr;
  return &it->second;
}

bool leaseLost(const std::string& groupTaskId) {
  std::lock_guard lock(runningMu);
  ChainState* state = ownChain(groupTaskId);
  return state != nullptr && state->leaseLost;
}

void releaseLease(const std::string& groupTaskId) {
  if (auto released = lease::Release(groupTaskId); !released) {
    // It runs out by itself; the sweep of another process then finds the group task settled.
    spdlog::error("Failed to release the lease of groupTaskId {}, err: {}", groupTaskId, released.error().message);
  }
}

void releaseChain(const std::string& groupTaskId, std::uint64_t chain) {
  bool keepLease = false;
  {
    std::lock_guard lock(runningMu);
    auto it = runningGroupTasks.find(groupTaskId);
    if (it != runningGroupTasks.end() && it->second.chain == chain) keepLease = it->second.keepLease;
  }
  // Released before the entry goes, so that a start of this process that the entry let through
  // never finds its fresh lease released by the chain before it.
  if (!keepLease) releaseLease(groupTaskId);
  std::lock_guard lock(runningMu);
  auto it = runningGroupTasks.find(groupTaskId);
  if (it != runningGroupTasks.end() && it->second.chain == chain) runningGroupTasks.erase(it);
  chainEnded.notify_all();
}

// Renews the leases of this process's chains every lease::RenewInterval(), on a thread of its own
// started with the first chain. A lease another process took over (it had run out) is marked lost:
// its chain stores nothing more.
void renewLeases() {
  for (;;) {
    std::this_thread::sleep_for(lease::RenewInterval());
    std::vector<std::pair<std::string, std::uint64_t>> chains;
    {
      std::lock_guard lock(runningMu);
      chains.reserve(runningGroupTasks.size());
      for (const auto& [id, state] : runningGroupTasks) {
        if (!state.leaseLost) chains.emplace_back(id, state.chain);
      }
    }
    for (const auto& [id, chain] : chains) {
      lease::TakeResult renewed = lease::Take(id);
      std::lock_guard lock(runningMu);
      auto it = runningGroupTasks.find(id);
      if (it == runningGroupTasks.end() || it->second.chain != chain) continue;
      ChainState& state = it->second;
      if (renewed.outcome == lease::Outcome::Failed) {
        if (!state.renewFailed) {
          spdlog::error("Failed to renew the lease of groupTaskId {}, err: {}", id, renewed.error);
        }
        state.renewFailed = true;
        continue;
      }
      state.renewFailed = false;
      if (renewed.outcome == lease::Outcome::Held) {
        spdlog::error("The lease of groupTaskId {} ran out and another process took it over, run ended", id);
        state.leaseLost = true;
      }
    }
  }
}

void startLeaseRenewal() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread(renewLeases).detach();
    } catch (const std::system_error& e) {
      spdlog::error("Failed to start the lease renewal, err: {}", e.what());
    }
  });
}

// With runningMu held: waits while the group task's chain is only announcing its final state;
// true when a chain of it is still running.
bool stillRunning(std::unique_lock<std::mutex>& lock, const std::string& groupTaskId) {
  chainEnded.wait_for(lock, kFinishingWait, [&] {
    auto it = runningGroupTasks.find(groupTaskId);
    return it == runningGroupTasks.end() || !it->second.finishing;
  });
  return runningGroupTasks.contains(groupTaskId);
}

void send(const std::string& category, SentCmd cmd, nlohmann::ordered_json body) {
  realtime::BroadcastMessageToTopic(kGroupTasksTopicPrefix + category,
                                    realtime::SendSocketMessage{static_cast<int>(cmd), std::move(body)});
}

// Writes and reads of the runner's own chain threads outlast a database restart: they are retried
// with a growing pause until the database answers or config::GroupTasksDatabaseRetry() has passed.
// Other callers (the hub's step actions) must not wait, so they try once.
thread_local bool retryingThread = false;

struct RetryingScope {
  bool previous = retryingThread;
  RetryingScope() { retryingThread = true; }
  ~RetryingScope() { retryingThread = previous; }
};

// Whether an error may heal by itself: the database or the connection to it is away or busy. A
// lookup that found nothing, or a statement the server refused, gives the same answer again.
bool isTransient(const util::Error& e) {
  if (store::IsNotFound(e)) return false;
  std::string_view m = e.message;
  if (!m.starts_with("Error ")) {
    // Connecting failed ("Can't connect to server ...") or the pool had no connection to give.
    return !m.starts_with("statement expects") && !m.starts_with("invalid database port");
  }
  unsigned code = 0;
  for (std::size_t i = 6; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) code = code * 10 + (m[i] - '0');
  return code >= 2000 /* client side: gone, lost, cannot connect */ || code == 1927 /* connection killed */ ||
         code == 4031 /* interaction timeout */ || code == 1053 /* server shutdown */ ||
         code == 1040 /* too many connections */ || code == 1205 /* lock wait timeout */ ||
         code == 1213 /* deadlock */ || code == 1969 /* statement time limit */;
}

bool isDuplicate(const util::Error& e) { return e.message.starts_with("Error 1062 "); }

// Runs `op` (returning util::Result or util::Status) until it succeeds, fails for good or the
// bound has passed; returns its last result. `what` completes "Failed to ..." in the error line.
template <class Op>
auto retried(std::string_view what, Op&& op) -> decltype(op()) {
  auto result = op();
  if (result || !retryingThread || !isTransient(result.error())) return result;
  const auto bound = config::GroupTasksDatabaseRetry();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  spdlog::error("Failed to {}, err: {}, retrying for up to {} s", what, result.error().message,
                std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  std::chrono::milliseconds pause{100};
  while (!result && isTransient(result.error())) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    result = op();
  }
  if (result) spdlog::info("The database answers again, done: {}", what);
  return result;
}

// Reads the stored group task. nullopt when there is none or it cannot be read (error line).
std::optional<store::GroupTasks> readGroupTask(const std::string& groupTaskId) {
  auto stored = retried("read group task", [&] { return store::DB().First<store::GroupTasks>("id = ?", {groupTaskId}); });
  if (stored) return std::move(*stored);
  if (store::IsNotFound(stored.error())) {
    spdlog::error("Group task {} not found, run ended", groupTaskId);
  } else {
    spdlog::error("Failed to read group task {}, err: {}, run ended", groupTaskId, stored.error().message);
  }
  return std::nullopt;
}

// The outcome could not be stored: the chain stops with its rows as they are (status 2), for the
// start-up repair or a later retry to mend.
std::nullopt_t storeGaveUp(const std::string& groupTaskId, std::uint8_t stepNumber) {
  spdlog::error("Failed to store the state of step {} of groupTaskId {}, the database did not answer in time, run ended",
                stepNumber, groupTaskId);
  markFinishing(groupTaskId);
  // The lease stays and runs out: another process's sweep then repairs the rows, as a restart would.
  std::lock_guard lock(runningMu);
  if (ChainState* state = ownChain(groupTaskId)) state->keepLease = true;
  return std::nullopt;
}

// Notification type of the server's own notices about runs.
constexpr std::uint8_t kRunNotificationType = 1;
// The notification title column holds 255 characters.
constexpr std::size_t kRunNoticeLimit = 255;

// The console's route of a run, with the category percent-encoded as the console does.
std::string runRoute(const std::string& category, const std::string& groupTaskId) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "#/groups/";
  for (unsigned char c : category) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "/task/" + groupTaskId;
}

// Tells the user who started the run what its stored state now is: one notification, its title
// naming the group, the run's description and `what`, and ending in the run's console route. It
// never holds up the chain: a notification that cannot be stored is only logged.
void notifyStarter(const store::GroupTasks& run, std::string_view what) {
  if (run.CreatorUserId.empty() || !config::GroupTasksNotifyStarter()) return;
  std::string group = run.GroupName.empty() ? run.GroupId : run.GroupName;
  std::string text = util::ToValidUtf8(group.substr(0, 60));
  if (!run.Description.empty()) text += ": \"" + util::ToValidUtf8(run.Description.substr(0, 80)) + "\"";
  text += " ";
  text += what;
  std::string route = runRoute(run.Category, run.Id);
  notifications::AddNotificationRequest notice;
  notice.Type = kRunNotificationType;
  notice.UserIds = {run.CreatorUserId};
  if (route.size() + 1 + 40 > kRunNoticeLimit) {
    notice.Title = util::ToValidUtf8(text.substr(0, kRunNoticeLimit));
  } else {
    if (text.size() + 1 + route.size() > kRunNoticeLimit) text = util::ToValidUtf8(text.substr(0, kRunNoticeLimit - 1 - route.size()));
    notice.Title = text + " " + route;
  }
  if (int status = notifications::AddNotification(notice); status != 200) {
    spdlog::error("Failed to notify user {} of groupTaskId {}, status {}", run.CreatorUserId, run.Id, status);
  }
}

// One more line at the end of a step's log.
void appendLine(std::string& log, const std::string& line) {
  if (!log.empty() && log.back() != '\n') log += '\n';
  log += line;
}

// A JSON column cut short is no longer JSON (clients parse it, an undo hands it to a script),
// so an oversized value is not stored at all: the field is left out of the update.
void refuseOversizedJson(std::string& value, const char* column, const store::GroupTaskSteps& step) {
  if (value.size() <= kMaxTextColumnBytes) return;
  spdlog::error("Failed to store {} of step {} of groupTaskId {}, err: {} bytes exceed the limit of {}", column,
                step.Id, step.GroupTasksId, value.size(), kMaxTextColumnBytes);
  value.clear();
}

std::string workingFolderOf(const std::string& groupTaskId) {
  return config::Cfg().FolderPaths.GroupTasksRunningTasks + groupTaskId;
}

// Scripts get the stored global inputs as they are (GLOBAL_INPUTS); a malformed text is also
// named in the log.
void checkGlobalInputs(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return;
    if (!j.is_array()) throw std::runtime_error("global inputs are not a list");
    for (const auto& e : j) {
      if (!e.is_object()) throw std::runtime_error("a global input is not an object");
      for (const char* key : {"parameterName", "value"}) {
        auto it = e.find(key);
        if (it != e.end() && !it->is_null() && !it->is_string()) {
          throw std::runtime_error(std::string("global input ") + key + " is not a string");
        }
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("err unmarshalling global inputs {}", e.what());
  }
}

void printOutput(const std::string& log) {
  std::string line = log + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The non-zero fields of `changes` written, the row read again and sent with command 6; nullopt
// when the database could not be reached for either (then nothing is sent: never a record without
// its row).
std::optional<store::GroupTasks> writeGroupTask(const std::string& groupTaskId, const store::GroupTasks& changes,
                                                const std::string& category) {
  store::GroupTasks record = changes;
  record.Id = groupTaskId;
  auto written = retried("update group task", [&] { return store::DB().UpdateNonEmpty(record); });
  if (!written) {
    spdlog::error("Failed to update group task, err: {}", written.error().message);
    // Refused for good: the row as stored is still news. With the database away it is not.
    if (isTransient(written.error())) return std::nullopt;
  }
  auto stored = retried("read group task", [&] { return store::DB().First<store::GroupTasks>("id = ?", {groupTaskId}); });
  if (!stored) {
    spdlog::error("Failed to read group task {} after its update, err: {}", groupTaskId, stored.error().message);
    return std::nullopt;
  }
  send(category, SentCmd::GroupTaskChanged, store::ToJson(*stored));
  return std::move(*stored);
}

// The step row written and sent with command 5; false when it could not be stored.
bool writeStep(const store::GroupTaskSteps& step, const std::string& category) {
  store::GroupTaskSteps record = step;
  // Strict mode refuses the whole update for one invalid byte, which would lose the step's state.
  record.Log = KeepTail(util::ToValidUtf8(std::move(record.Log)), kMaxTextColumnBytes);
  record.Inputs = util::ToValidUtf8(std::move(record.Inputs));
  record.Files = util::ToValidUtf8(std::move(record.Files));
  refuseOversizedJson(record.Inputs, "inputs", record);
  refuseOversizedJson(record.Files, "files", record);
  auto written = retried("update group task step", [&] { return store::DB().UpdateNonEmpty(record); });
  if (!written) spdlog::error("Failed to update group task step, err: {}", written.error().message);
  // A row the server refused for good is announced as the run saw it; one that could not be
  // written because the database is away is not news yet.
  const bool settled = written.has_value() || !isTransient(written.error());
  if (settled && !record.Id.empty()) send(category, SentCmd::GroupTaskStepChanged, store::ToJson(record));
  return settled;
}

// A new step row inserted and sent with command 4; false when it could not be stored.
bool insertStep(const store::GroupTaskSteps& step, const std::string& category) {
  bool retry = false;
  auto inserted = retried("create group task step", [&]() -> util::Status {
    store::GroupTaskSteps record = step;
    auto st = store::DB().Insert(record);
    // The first attempt may have been stored with only its answer lost.
    if (!st && retry && isDuplicate(st.error())) return {};
    retry = true;
    return st;
  });
  if (!inserted) {
    spdlog::error("Failed to create group task step, err: {}", inserted.error().message);
    if (isTransient(inserted.error())) return false;
  }
  send(category, SentCmd::GroupTaskStepCreated, store::ToJson(step));
  return true;
}

// One run of a step as an attempt: its row, written when it starts and when it ends, and its log file.
struct AttemptRun {
  store::GroupTaskStepAttempts row;  // Id empty: not stored, nothing more is written
  std::unique_ptr<AttemptLogWriter> log;

  void Line(std::string_view line) {
    if (log) log->AppendLine(line);
  }
};

std::string attemptStartType(const RunGroupTaskArgs& args) {
  if (!args.AttemptStartType.empty()) return args.AttemptStartType;
  if (args.StartType == kStartUndo) return "undo";
  if (args.StartType == kStartRerun) return args.TaskInputs.empty() ? "retry" : "continue";
  return "run";
}

void sendAttempt(const std::string& category, const store::GroupTaskStepAttempts& row) {
  realtime::BroadcastMessageToTopic(kGroupTasksTopicPrefix + category,
                                    realtime::SendSocketMessage{kStepAttemptChangedCmd, store::ToJson(row)});
}

// The attempt row inserted (status 2) and announced, its log file opened. An attempt that cannot
// be stored does not hold up the step: it runs without one, after an error line.
AttemptRun beginAttempt(const RunGroupTaskArgs& args, const store::GroupTaskSteps& step, const std::string& category) {
  AttemptRun a;
  store::GroupTaskStepAttempts& row = a.row;
  row.Id = util::NewUuidV4();
  row.StepId = step.Id;
  row.GroupTasksId = step.GroupTasksId;
  row.Attempt = 1;
  row.StartType = attemptStartType(args);
  row.UserId = args.CreatorUserId;
  row.Inputs = util::ToValidUtf8(std::string(args.TaskInputs));
  row.Status = kStatusRunning;
  row.StartedAt = step.StartedAt;
  if (args.StartType != kStartNewStep) {
    auto last = retried("read step attempts", [&] {
      return store::DB().AggregateInt<store::GroupTaskStepAttempts>("MAX(attempt)", "step_id = ?", {step.Id});
    });
    if (!last) {
      spdlog::error("Failed to read the attempts of step {}, err: {}", step.Id, last.error().message);
      row.Id.clear();
      return a;
    }
    if (*last) row.Attempt = **last + 1;
  }
  bool retry = false;
  auto inserted = retried("create step attempt", [&]() -> util::Status {
    store::GroupTaskStepAttempts record = row;
    auto st = store::DB().Insert(record);
    if (!st && retry && isDuplicate(st.error())) return {};
    retry = true;
    return st;
  });
  if (!inserted) {
    spdlog::error("Failed to create step attempt, err: {}", inserted.error().message);
    row.Id.clear();
    return a;
  }
  sendAttempt(category, row);
  a.log = std::make_unique<AttemptLogWriter>(step.GroupTasksId, row.Id, config::GroupTasksLogMaxBytes());
  return a;
}

// The attempt's log closed, its end written and announced.
void endAttempt(AttemptRun& a, std::uint8_t status, const std::string& ending, const std::string& category) {
  if (a.row.Id.empty()) return;
  if (a.log) {
    a.log->Close();
    a.row.LogBytes = a.log->Bytes();
  }
  a.row.Status = status;
  a.row.EndedAt = util::Now();
  a.row.Ending = ending;
  // The run itself is not failed for it, but its record says that its log is not whole.
  if (a.log && !a.log->Error().empty()) a.row.Ending += "; log incomplete: " + a.log->Error();
  store::GroupTaskStepAttempts changes;
  changes.Id = a.row.Id;
  changes.Status = a.row.Status;
  changes.EndedAt = a.row.EndedAt;
  changes.LogBytes = a.row.LogBytes;
  changes.Ending = a.row.Ending;
  auto written = retried("update step attempt", [&] { return store::DB().UpdateNonEmpty(changes); });
  if (!written) {
    spdlog::error("Failed to update step attempt, err: {}", written.error().message);
  } else {
    sendAttempt(category, a.row);
  }
  a.row.Id.clear();
}

// How a run whose script did not succeed ended, in a word or two.
std::string failedEnding(const ProcessResult& proc) {
  if (proc.end == ProcessEnd::TimedOut) return "timed out";
  if (proc.end == ProcessEnd::Stopped && !proc.stopReason.empty()) {
    std::string reason = proc.stopReason;  // "Canceled by <username>"
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
  }
  return "failed";
}

// Ends a run that cannot run its step (group gone from the catalogue, step out of range, working
// folder not prepared): the step and the group task fail, the reason the step log's last line.
void failStep(store::GroupTaskSteps& step, const std::string& category, const std::string& reason = "",
              AttemptRun* attempt = nullptr) {
  markFinishing(step.GroupTasksId);
  step.Status = kStatusFailed;
  step.EndedAt = util::Now();
  if (!reason.empty()) appendLine(step.Log, reason);
  if (attempt != nullptr) {
    if (!reason.empty()) attempt->Line(reason);
    endAttempt(*attempt, kStatusFailed, "failed", category);
  }
  logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, step.GroupTasksId, "failed");
  if (!writeStep(step, category)) {
    storeGaveUp(step.GroupTasksId, step.Step);
    return;
  }
  store::GroupTasks changes;
  changes.Status = kStatusFailed;
  auto failedRun = writeGroupTask(step.GroupTasksId, changes, category);
  if (!failedRun) {
    storeGaveUp(step.GroupTasksId, step.Step);
    return;
  }
  logging::AddGroupTasksLog("GroupTaskId {} status set to {}", step.GroupTasksId, "failed");
  notifyStarter(*failedRun, "failed at step " + std::to_string(step.Step));
}

// One run; returns the arguments of the next step's run when the chain goes on. `held`: the
// group task's row as the chain's previous step wrote and read it a moment ago when it started
// this one (then not read again); taken, and set for the step this run starts.
std::optional<RunGroupTaskArgs> runOnce(RunGroupTaskArgs args, std::optional<store::GroupTasks>& held) {
  std::optional<store::GroupTasks> stored = std::move(held);
  held.reset();
  const bool chained = stored.has_value();
  if (leaseLost(args.GroupTaskId)) return std::nullopt;
  if (!stored) stored = readGroupTask(args.GroupTaskId);
  if (!stored) return std::nullopt;
  // Paths, rows and the topic follow the stored row, never what a caller named: the lookup may
  // have matched an id of other letter case.
  if (args.GroupTaskId != stored->Id || args.Category != stored->Category || args.GroupId != stored->GroupId) {
    spdlog::error("Run of groupTaskId {} named category {} group {}, using the stored groupTaskId {} category {} group {}",
                  args.GroupTaskId, args.Category, args.GroupId, stored->Id, stored->Category, stored->GroupId);
    args.GroupTaskId = stored->Id;
    args.Category = stored->Category;
    args.GroupId = stored->GroupId;
  }
  const std::string& category = args.Category;

  store::GroupTaskSteps step;
  step.GroupTasksId = args.GroupTaskId;
  step.CreatorUserId = args.CreatorUserId;
  step.Step = args.Step;
  step.Status = kStatusRunning;
  step.Inputs = args.TaskInputs;
  step.StartedAt = util::Now();

  bool undo = args.StartType == kStartUndo;
  if (args.StartType == kStartRerun || undo) {
    // A re-run writes into an existing row: it must be a step of this group task.
    auto existing = retried("read group task step", [&] {
      return store::DB().First<store::GroupTaskSteps>("id = ? AND group_tasks_id = ?", {args.TaskStepId, args.GroupTaskId});
    });
    if (!existing) {
      if (store::IsNotFound(existing.error())) {
        spdlog::error("Step {} of groupTaskId {} not found, run ended", args.TaskStepId, args.GroupTaskId);
      } else {
        spdlog::error("Failed to read step {} of groupTaskId {}, err: {}, run ended", args.TaskStepId,
                      args.GroupTaskId, existing.error().message);
      }
      return std::nullopt;
    }
    step.Id = existing->Id;
    if (!writeStep(step, category)) return storeGaveUp(args.GroupTaskId, args.Step);
  } else {
    step.Id = util::NewUuidV4();
    if (!insertStep(step, category)) return storeGaveUp(args.GroupTaskId, args.Step);
  }

  std::optional<store::GroupTasks> written;
  if (chained && stored->Status == kStatusRunning) {
    // The chain's previous step left the row running: writing that again would change nothing,
    // so the row is announced as it stands.
    send(category, SentCmd::GroupTaskChanged, store::ToJson(*stored));
    written = std::move(stored);
  } else {
    store::GroupTasks running;
    running.Status = kStatusRunning;
    written = writeGroupTask(args.GroupTaskId, running, category);
  }
  if (!written) return storeGaveUp(args.GroupTaskId, args.Step);
  const store::GroupTasks& row = *written;

  AttemptRun attempt = beginAttempt(args, step, category);

  Group group = GetCategoryGroupTaskByCategoryAndGroupId(category, args.GroupId);
  std::size_t taskCount = group.Tasks ? group.Tasks->size() : 0;
  if (group.Id.empty() || !IsSafeGroupId(group.Id)) {
    spdlog::error("Group {} of category {} is not in the catalogue, step {} of groupTaskId {} failed",
                  args.GroupId, category, args.Step, args.GroupTaskId);
    attempt.Line("Group " + args.GroupId + " of category " + category + " is not in the catalogue");
    failStep(step, category, "", &attempt);
    return std::nullopt;
  }
  if (args.Step == 0 || args.Step > taskCount) {
    spdlog::error("Group {} of category {} has no step {}, groupTaskId {} failed", args.GroupId, category,
                  args.Step, args.GroupTaskId);
    attempt.Line("Group " + args.GroupId + " of category " + category + " has no step " + std::to_string(args.Step));
    failStep(step, category, "", &attempt);
    return std::nullopt;
  }
  const Task task = (*group.Tasks)[args.Step - 1];

  checkGlobalInputs(!args.GlobalInputs.empty() ? args.GlobalInputs : row.GlobalInputs);
  spdlog::debug("script path {}", task.ScriptPath);

  if (task.Parameters && !task.Parameters->empty() && args.TaskInputs.empty()) {
    markFinishing(args.GroupTaskId);
    endAttempt(attempt, kStatusInputRequired, "input required", category);
    store::GroupTasks waiting;
    waiting.Status = kStatusInputRequired;
    auto waitingRun = writeGroupTask(args.GroupTaskId, waiting, category);
    if (!waitingRun) return storeGaveUp(args.GroupTaskId, args.Step);
    step.Status = kStatusInputRequired;
    if (!writeStep(step, category)) return storeGaveUp(args.GroupTaskId, args.Step);
    logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, args.GroupTaskId,
                              "input required");
    notifyStarter(*waitingRun, "waits for input at step " + std::to_string(step.Step));
    return std::nullopt;
  }

  std::vector<std::string> scriptArgs{task.ScriptPath};
  if (!args.TaskInputs.empty()) {
    scriptArgs.push_back(args.TaskInputs);
    if (undo) scriptArgs.emplace_back(kUndoFlag);
  }

  std::string workingFolder = workingFolderOf(args.GroupTaskId);
  if (auto notPrepared = PrepareWorkingFolder(config::Cfg().FolderPaths.GroupTasksGroups + group.Id, workingFolder)) {
    // Running the script in an incomplete folder would run an empty or missing file.
    failStep(step, category, *notPrepared, &attempt);
    return std::nullopt;
  }

  // Registered until this run's final state is written: cancel, live output and server stop.
  RunningStepHandle live(args.GroupTaskId, category, step.Id, step.Step);
  ProcessOptions options = live.Options(task.TimeoutSeconds);
  options.limits = StepLimitsFor(task.MemoryLimitMB, task.MaxProcesses);
  options.extraEnv.push_back(GlobalInputsEnvEntry(!row.GlobalInputs.empty() ? row.GlobalInputs : args.GlobalInputs));
  // The whole output goes to the attempt's file as it is read, beside the live output.
  if (attempt.log) {
    options.onOutput = [liveOutput = std::move(options.onOutput), log = attempt.log.get()](std::string_view chunk) {
      if (liveOutput) liveOutput(chunk);
      log->Append(chunk);
    };
  }
  ProcessResult proc = RunProcess(kPythonProgram, scriptArgs, workingFolder + "/", options);
  live.FinishOutput();  // the last live output goes out before the final command 5
  if (leaseLost(args.GroupTaskId)) {
    // Another process has repaired the rows and may run the step again: they are its now.
    spdlog::error("Step {} of groupTaskId {} ended after its lease was taken over, its outcome is not stored", step.Id,
                  args.GroupTaskId);
    markFinishing(args.GroupTaskId);
    return std::nullopt;
  }
  std::optional<std::string> endedEarly = live.EndedEarlyLine(proc);
  std::string output = std::move(proc.output);
  bool failed = !proc.Succeeded();
  if (failed) {
    if (proc.started) {
      spdlog::error("exit code {}", proc.exitCode);
      output += fmt::format("\nExit code: {}", proc.exitCode);
      attempt.Line(fmt::format("Exit code: {}", proc.exitCode));
    } else if (!endedEarly) {
      // Nothing ran, so nothing else would tell the user why.
      appendLine(output, "Failed to start the script, err: " + proc.error);
      attempt.Line("Failed to start the script, err: " + proc.error);
    }
    spdlog::error("error exec command {}", proc.error);
    if (endedEarly) {
      output += (output.empty() ? "" : "\n") + *endedEarly;
      attempt.Line(*endedEarly);
    }
    if (!endedEarly && proc.limitHit != LimitHit::None) {
      std::string line = LimitLine(proc.limitHit, options.limits);  // "Step exceeded its ..."
      spdlog::error("Step {} of groupTaskId {}{}", step.Id, args.GroupTaskId, line.substr(4));
      logging::AddGroupTasksLog("Step {} of groupTaskId {}{}", step.Id, args.GroupTaskId, line.substr(4));
      output += (output.empty() ? "" : "\n") + line;
      attempt.Line(line);
    }
  }
  step.EndedAt = util::Now();

  if (!undo) {
    PublishResult published = PublishCreatedFiles(
        workingFolder + "/", config::Cfg().FolderPaths.PublicStatic + "grouptasks/" + args.GroupTaskId);
    for (const auto& note : published.notes) {
      appendLine(output, note);
      attempt.Line(note);
    }
    if (published.error) {
      // Not stored as finished: the files stay in the working folder for a retry of the step.
      appendLine(output, *published.error);
      attempt.Line(*published.error);
      failed = true;
    }
    step.Files = std::move(published.files);
    refuseOversizedJson(step.Files, "files", step);
  }
  step.Status = failed ? kStatusFailed : kStatusFinished;
  logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, args.GroupTaskId,
                            failed ? "failed" : "finished");
  // The error and the exit code line are at the end, so a long log keeps its end. Scripts may
  // print any bytes; the column (and clients) take only UTF-8.
  step.Log = KeepTail(util::ToValidUtf8(std::move(output)), kMaxTextColumnBytes, proc.droppedBytes);
  printOutput(step.Log);

  // A chain that stops here marks itself finishing before its first last announcement, so a user
  // who reacts to it at once is served once the chain has ended, not refused.
  if (failed || task.OnFinish == "pause" || args.Step >= taskCount) markFinishing(args.GroupTaskId);
  std::uint8_t attemptStatus = failed                       ? kStatusFailed
                               : task.OnFinish != "pause" ? kStatusFinished
                               : undo                     ? kStatusUndoEnded
                                                          : kStatusPaused;
  endAttempt(attempt, attemptStatus, failed ? failedEnding(proc) : "finished", category);
  if (!writeStep(step, category)) return storeGaveUp(args.GroupTaskId, args.Step);

  if (failed) {
    store::GroupTasks changes;
    changes.Status = kStatusFailed;
    auto failedRun = writeGroupTask(args.GroupTaskId, changes, category);
    if (!failedRun) return storeGaveUp(args.GroupTaskId, args.Step);
    logging::AddGroupTasksLog("GroupTaskId {} status set to {}", args.GroupTaskId, "failed");
    notifyStarter(*failedRun, "failed at step " + std::to_string(step.Step));
    return std::nullopt;
  }

  if (task.OnFinish == "pause") {
    std::uint8_t status = kStatusPaused;
    const char* word = "paused";
    if (undo) {
      step.Inputs = " ";
      step.Files = " ";
      status = kStatusUndoEnded;
      word = "Undo ended";
    }
    logging::AddGroupTasksLog("GroupTaskId {} status set to {}", args.GroupTaskId, word);
    logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, args.GroupTaskId, word);
    step.Status = status;
    if (!writeStep(step, category)) return storeGaveUp(args.GroupTaskId, args.Step);
    store::GroupTasks changes;
    changes.Status = status;
    auto pausedRun = writeGroupTask(args.GroupTaskId, changes, category);
    if (!pausedRun) return storeGaveUp(args.GroupTaskId, args.Step);
    if (status == kStatusPaused) notifyStarter(*pausedRun, "is paused after step " + std::to_string(step.Step));
    return std::nullopt;
  }

  if (args.Step < taskCount) {
    std::uint8_t next = static_cast<std::uint8_t>(args.Step + 1);
    store::GroupTasks changes;
    changes.CurrentTasksStep = next;
    auto advanced = writeGroupTask(args.GroupTaskId, changes, category);
    if (!advanced) return storeGaveUp(args.GroupTaskId, args.Step);
    held = std::move(advanced);
    logging::AddGroupTasksLog("System has started step {} of groupTaskId {}", next, args.GroupTaskId);
    RunGroupTaskArgs nextArgs = args;
    nextArgs.StartType = kStartNewStep;
    nextArgs.Step = next;
    nextArgs.TaskStepId.clear();
    nextArgs.TaskInputs.clear();
    return nextArgs;
  }

  groupTaskFinished(args.GroupTaskId, category);
  return std::nullopt;
}

// A chain whose thread could not be started: its step fails with the reason as its log, so the
// group task does not stay "running" with nothing running it.
void failUnstartedChain(const RunGroupTaskArgs& args, const std::string& reason) {
  auto stored = store::DB().First<store::GroupTasks>("id = ?", {args.GroupTaskId});
  if (!stored) return;
  store::GroupTaskSteps step;
  step.GroupTasksId = stored->Id;
  step.CreatorUserId = args.CreatorUserId;
  step.Step = args.Step;
  step.Inputs = args.TaskInputs;
  step.StartedAt = util::Now();
  step.Status = kStatusFailed;
  if (args.StartType == kStartRerun || args.StartType == kStartUndo) {
    auto existing = store::DB().First<store::GroupTaskSteps>("id = ? AND group_tasks_id = ?", {args.TaskStepId, stored->Id});
    if (!existing) return;
    step.Id = existing->Id;
  } else {
    step.Id = util::NewUuidV4();
    insertStep(step, stored->Category);
  }
  failStep(step, stored->Category, "Failed to start the step runner, err: " + reason);
}

// In a chain's thread: the lease taken while the database comes back; false (logged) when another
// process holds it or the database stayed away.
bool takeLeaseRetried(const std::string& groupTaskId) {
  RetryingScope retrying;
  lease::TakeResult leased;
  auto taken = retried("take the lease of a group task", [&]() -> util::Status {
    leased = lease::TakeWhenFinished(groupTaskId, lease::kFinishingWait);
    if (leased.outcome == lease::Outcome::Failed) return util::Fail(leased.error);
    return {};
  });
  if (!taken) {
    spdlog::error("Failed to take the lease of groupTaskId {}, err: {}, run ended", groupTaskId, taken.error().message);
    return false;
  }
  if (leased.outcome == lease::Outcome::Held) {
    spdlog::error("Group task {} is still running, start refused", groupTaskId);
    return false;
  }
  return true;
}

}  // namespace

void RunGroupTask(RunGroupTaskArgs args) {
  RetryingScope retrying;
  std::optional<store::GroupTasks> held;
  std::optional<RunGroupTaskArgs> next = std::move(args);
  while (next) next = runOnce(std::move(*next), held);
}

bool StartRunGroupTask(RunGroupTaskArgs args) {
  // The chain key is the stored id, so that one spelt in other letter case is the same chain.
  if (auto stored = store::DB().First<store::GroupTasks>("id = ?", {args.GroupTaskId}, {"id"})) {
    args.GroupTaskId = stored->Id;
  }
  const std::string id = args.GroupTaskId;
  std::uint64_t chain = 0;
  {
    std::unique_lock lock(runningMu);
    if (stillRunning(lock, id)) {
      spdlog::error("Group task {} is still running, start refused", id);
      return false;
    }
    chain = ++lastChain;
    runningGroupTasks.emplace(id, ChainState{.chain = chain});
  }
  startLeaseRenewal();
  // The lease of the row decides between processes; the entry above already keeps out other
  // starts of this process meanwhile.
  lease::TakeResult leased = lease::TakeWhenFinished(id, lease::kFinishingWait);
  if (leased.outcome == lease::Outcome::Held) {
    {
      std::lock_guard lock(runningMu);
      auto it = runningGroupTasks.find(id);
      if (it != runningGroupTasks.end() && it->second.chain == chain) runningGroupTasks.erase(it);
      chainEnded.notify_all();
    }
    spdlog::error("Group task {} is still running, start refused", id);
    return false;
  }
  const bool leaseTaken = leased.outcome == lease::Outcome::Taken;
  try {
    // Detached: a chain may wait hours for its script; nothing joins it.
    // The arguments are copied, not moved: a thread that cannot be started still needs them.
    std::thread([args, id, chain, leaseTaken]() mutable {
      currentChain = chain;
      try {
        // With the database away at the start, the lease is taken as the chain's other reads are:
        // retried until it answers.
        if (leaseTaken || takeLeaseRetried(id)) RunGroupTask(std::move(args));
      } catch (const std::exception& e) {
        spdlog::error("Failed to run groupTaskId {}, err: {}", id, e.what());
      }
      releaseChain(id, chain);
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::error("Failed to start a thread for groupTaskId {}, err: {}", id, e.what());
    {
      std::lock_guard lock(runningMu);
      runningGroupTasks.erase(id);
    }
    failUnstartedChain(args, e.code().message());
    if (leaseTaken) releaseLease(id);
    return false;
  }
  return true;
}

bool IsGroupTaskRunning(const std::string& groupTaskId) {
  std::unique_lock lock(runningMu);
  return stillRunning(lock, groupTaskId);
}

store::GroupTasks updateGroupTask(const std::string& groupTaskId, const store::GroupTasks& changes,
                                  const std::string& category) {
  return writeGroupTask(groupTaskId, changes, category).value_or(store::GroupTasks{});
}

void updateGroupTaskSteps(const store::GroupTaskSteps& step, const std::string& category) { writeStep(step, category); }

void groupTaskFinished(const std::string& groupTaskId, const std::string& category) {
  auto stored = retried("read group task", [&] { return store::DB().First<store::GroupTasks>("id = ?", {groupTaskId}); });
  if (!stored) {
    if (!store::IsNotFound(stored.error())) {
      spdlog::error("Failed to read group task {}, err: {}", groupTaskId, stored.error().message);
    }
    return;
  }
  store::GroupTasks changes;
  changes.Status = kStatusFinished;
  changes.EndedAt = util::Now();
  auto finishedRun = writeGroupTask(stored->Id, changes, category);
  if (!finishedRun) {
    // The folder stays: a later retry of the last step needs it, and finishes the group task.
    storeGaveUp(stored->Id, stored->CurrentTasksStep);
    return;
  }
  DeleteFolder(workingFolderOf(stored->Id) + "/");
  logging::AddGroupTasksLog("GroupTaskId {} status set to {}", stored->Id, "finished");
  notifyStarter(*finishedRun, "finished");
}

}  // namespace grouptasks
