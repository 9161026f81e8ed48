#include "grouptasks/runner.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/files.hpp"
#include "grouptasks/group_tasks.hpp"
#include "grouptasks/process.hpp"
#include "grouptasks/running_steps.hpp"
#include "log/log.hpp"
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
struct ChainState {
  std::uint64_t chain = 0;
  bool finishing = false;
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

void releaseChain(const std::string& groupTaskId, std::uint64_t chain) {
  std::lock_guard lock(runningMu);
  auto it = runningGroupTasks.find(groupTaskId);
  if (it != runningGroupTasks.end() && it->second.chain == chain) runningGroupTasks.erase(it);
  chainEnded.notify_all();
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

// Ends a run that cannot run its step (group gone from the catalogue, step out of range).
void failStep(store::GroupTaskSteps& step, const std::string& category) {
  markFinishing(step.GroupTasksId);
  step.Status = kStatusFailed;
  step.EndedAt = util::Now();
  logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, step.GroupTasksId, "failed");
  updateGroupTaskSteps(step, category);
  store::GroupTasks changes;
  changes.Status = kStatusFailed;
  updateGroupTask(step.GroupTasksId, changes, category);
  logging::AddGroupTasksLog("GroupTaskId {} status set to {}", step.GroupTasksId, "failed");
}

// One run; returns the arguments of the next step's run when the chain goes on.
std::optional<RunGroupTaskArgs> runOnce(RunGroupTaskArgs args) {
  auto stored = store::DB().First<store::GroupTasks>("id = ?", {args.GroupTaskId});
  if (!stored) {
    spdlog::error("Group task {} not found, run ended", args.GroupTaskId);
    return std::nullopt;
  }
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
    auto existing = store::DB().First<store::GroupTaskSteps>("id = ? AND group_tasks_id = ?",
                                                             {args.TaskStepId, args.GroupTaskId});
    if (!existing) {
      spdlog::error("Step {} of groupTaskId {} not found, run ended", args.TaskStepId, args.GroupTaskId);
      return std::nullopt;
    }
    step.Id = existing->Id;
    updateGroupTaskSteps(step, category);
  } else {
    step.Id = util::NewUuidV4();
    if (auto st = store::DB().Insert(step); !st) {
      spdlog::error("Failed to create group task step, err: {}", st.error().message);
    }
    send(category, SentCmd::GroupTaskStepCreated, store::ToJson(step));
  }

  store::GroupTasks running;
  running.Status = kStatusRunning;
  store::GroupTasks row = updateGroupTask(args.GroupTaskId, running, category);

  Group group = GetCategoryGroupTaskByCategoryAndGroupId(category, args.GroupId);
  std::size_t taskCount = group.Tasks ? group.Tasks->size() : 0;
  if (group.Id.empty() || !IsSafeGroupId(group.Id)) {
    spdlog::error("Group {} of category {} is not in the catalogue, step {} of groupTaskId {} failed",
                  args.GroupId, category, args.Step, args.GroupTaskId);
    failStep(step, category);
    return std::nullopt;
  }
  if (args.Step == 0 || args.Step > taskCount) {
    spdlog::error("Group {} of category {} has no step {}, groupTaskId {} failed", args.GroupId, category,
                  args.Step, args.GroupTaskId);
    failStep(step, category);
    return std::nullopt;
  }
  const Task task = (*group.Tasks)[args.Step - 1];

  checkGlobalInputs(!args.GlobalInputs.empty() ? args.GlobalInputs : row.GlobalInputs);
  spdlog::debug("script path {}", task.ScriptPath);

  if (task.Parameters && !task.Parameters->empty() && args.TaskInputs.empty()) {
    markFinishing(args.GroupTaskId);
    store::GroupTasks waiting;
    waiting.Status = kStatusInputRequired;
    updateGroupTask(args.GroupTaskId, waiting, category);
    step.Status = kStatusInputRequired;
    updateGroupTaskSteps(step, category);
    logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, args.GroupTaskId,
                              "input required");
    return std::nullopt;
  }

  std::vector<std::string> scriptArgs{task.ScriptPath};
  if (!args.TaskInputs.empty()) {
    scriptArgs.push_back(args.TaskInputs);
    if (undo) scriptArgs.emplace_back(kUndoFlag);
  }

  std::string workingFolder = workingFolderOf(args.GroupTaskId);
  PrepareWorkingFolder(config::Cfg().FolderPaths.GroupTasksGroups + group.Id, workingFolder);

  // Registered until this run's final state is written: cancel, live output and server stop.
  RunningStepHandle live(args.GroupTaskId, category, step.Id, step.Step);
  ProcessOptions options = live.Options(task.TimeoutSeconds);
  options.extraEnv.push_back(GlobalInputsEnvEntry(!row.GlobalInputs.empty() ? row.GlobalInputs : args.GlobalInputs));
  ProcessResult proc = RunProcess(kPythonProgram, scriptArgs, workingFolder + "/", options);
  live.FinishOutput();  // the last live output goes out before the final command 5
  std::optional<std::string> endedEarly = live.EndedEarlyLine(proc);
  std::string output = std::move(proc.output);
  bool failed = !proc.Succeeded();
  if (failed) {
    if (proc.started) {
      spdlog::error("exit code {}", proc.exitCode);
      output += fmt::format("\nExit code: {}", proc.exitCode);
    }
    spdlog::error("error exec command {}", proc.error);
    if (endedEarly) output += (output.empty() ? "" : "\n") + *endedEarly;
    step.Status = kStatusFailed;
    logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, args.GroupTaskId, "failed");
  } else {
    step.Status = kStatusFinished;
    logging::AddGroupTasksLog("Step {} of groupTaskId {} status set to {}", step.Id, args.GroupTaskId, "finished");
  }
  // The error and the exit code line are at the end, so a long log keeps its end. Scripts may
  // print any bytes; the column (and clients) take only UTF-8.
  step.Log = KeepTail(util::ToValidUtf8(std::move(output)), kMaxTextColumnBytes, proc.droppedBytes);
  printOutput(step.Log);
  step.EndedAt = util::Now();

  if (!undo) {
    step.Files = PublishCreatedFiles(workingFolder + "/",
                                     config::Cfg().FolderPaths.PublicStatic + "grouptasks/" + args.GroupTaskId);
    refuseOversizedJson(step.Files, "files", step);
  }
  // A chain that stops here marks itself finishing before its first last announcement, so a user
  // who reacts to it at once is served once the chain has ended, not refused.
  if (failed || task.OnFinish == "pause" || args.Step >= taskCount) markFinishing(args.GroupTaskId);
  updateGroupTaskSteps(step, category);

  if (failed) {
    store::GroupTasks changes;
    changes.Status = kStatusFailed;
    updateGroupTask(args.GroupTaskId, changes, category);
    logging::AddGroupTasksLog("GroupTaskId {} status set to {}", args.GroupTaskId, "failed");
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
    updateGroupTaskSteps(step, category);
    store::GroupTasks changes;
    changes.Status = status;
    updateGroupTask(args.GroupTaskId, changes, category);
    return std::nullopt;
  }

  if (args.Step < taskCount) {
    std::uint8_t next = static_cast<std::uint8_t>(args.Step + 1);
    store::GroupTasks changes;
    changes.CurrentTasksStep = next;
    updateGroupTask(args.GroupTaskId, changes, category);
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

}  // namespace

void RunGroupTask(RunGroupTaskArgs args) {
  std::optional<RunGroupTaskArgs> next = std::move(args);
  while (next) next = runOnce(std::move(*next));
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
    runningGroupTasks.emplace(id, ChainState{chain, false});
  }
  try {
    // Detached: a chain may wait hours for its script; nothing joins it.
    std::thread([args = std::move(args), id, chain]() mutable {
      currentChain = chain;
      try {
        RunGroupTask(std::move(args));
      } catch (const std::exception& e) {
        spdlog::error("Failed to run groupTaskId {}, err: {}", id, e.what());
      }
      releaseChain(id, chain);
    }).detach();
  } catch (const std::exception& e) {
    spdlog::error("Failed to start a thread for groupTaskId {}, err: {}", id, e.what());
    std::lock_guard lock(runningMu);
    runningGroupTasks.erase(id);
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
  store::GroupTasks record = changes;
  record.Id = groupTaskId;
  if (auto r = store::DB().UpdateNonEmpty(record); !r) {
    spdlog::error("Failed to update group task, err: {}", r.error().message);
  }
  store::GroupTasks row;
  if (auto stored = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId})) row = std::move(*stored);
  send(category, SentCmd::GroupTaskChanged, store::ToJson(row));
  return row;
}

void updateGroupTaskSteps(const store::GroupTaskSteps& step, const std::string& category) {
  store::GroupTaskSteps record = step;
  // Strict mode refuses the whole update for one invalid byte, which would lose the step's state.
  record.Log = KeepTail(util::ToValidUtf8(std::move(record.Log)), kMaxTextColumnBytes);
  record.Inputs = util::ToValidUtf8(std::move(record.Inputs));
  record.Files = util::ToValidUtf8(std::move(record.Files));
  refuseOversizedJson(record.Inputs, "inputs", record);
  refuseOversizedJson(record.Files, "files", record);
  if (auto r = store::DB().UpdateNonEmpty(record); !r) {
    spdlog::error("Failed to update group task step, err: {}", r.error().message);
  }
  send(category, SentCmd::GroupTaskStepChanged, store::ToJson(record));
}

void groupTaskFinished(const std::string& groupTaskId, const std::string& category) {
  auto stored = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId});
  if (!stored) return;
  store::GroupTasks changes;
  changes.Status = kStatusFinished;
  changes.EndedAt = util::Now();
  updateGroupTask(stored->Id, changes, category);
  DeleteFolder(workingFolderOf(stored->Id) + "/");
  logging::AddGroupTasksLog("GroupTaskId {} status set to {}", stored->Id, "finished");
}

}  // namespace grouptasks
