#include "grouptasks/running_steps.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cluster/cluster.hpp"
#include "grouptasks/runner.hpp"
#include "log/log.hpp"
#include "realtime/commands.hpp"
#include "realtime/fanout.hpp"
#include "store/database.hpp"

namespace grouptasks {

using Clock = std::chrono::steady_clock;

struct RunningStep {
  std::string GroupTaskId;
  std::string Category;
  std::string StepId;
  std::uint8_t Step = 0;
  StopSignal Stop;

  // Held while one of the step's output messages is made and queued, so they go out in order
  // and none after the last one.
  std::mutex sendMu;
  std::mutex mu;
  std::string tail;             // newest output; tail[0] is byte tailStart of the output (mu)
  std::uint64_t tailStart = 0;  // (mu)
  std::uint64_t total = 0;      // bytes of output so far (mu)
  std::uint64_t sent = 0;       // live output messages went out up to here (mu)
  Clock::time_point lastSent;   // (mu)
  bool finished = false;        // the child is gone: no more output, nothing to cancel (mu)
};

namespace {

constexpr int kCmdStepOutput = static_cast<int>(realtime::SentCmd::StepOutput);

// The registry. Detached chain threads may use it while the process exits, so it is never
// destroyed.
struct Registry {
  std::mutex mu;
  std::condition_variable changed;         // a run unregistered; the sender has work (mu)
  std::vector<std::shared_ptr<RunningStep>> steps;  // (mu)
  bool stopping = false;                   // server stop: new runs end at once (mu)
  bool senderStarted = false;              // (mu)
};
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

std::shared_ptr<RunningStep> findRunning(Registry& r, const std::string& groupTaskId, const std::string& category) {
  for (const auto& s : r.steps) {
    if (s->GroupTaskId == groupTaskId && s->Category == category) return s;
  }
  return nullptr;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a UTF-8 sequence that `end` would cut begins; `end` when none is cut.
std::size_t completeEnd(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t lowest = end >= begin + 3 ? end - 3 : begin;
  for (std::size_t p = end; p > lowest;) {
    --p;
    auto c = static_cast<unsigned char>(text[p]);
    if ((c & 0xC0) == 0x80) continue;  // continuation: look further back
    std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return p + need > end ? p : end;
  }
  return end;
}

nlohmann::ordered_json outputBody(const RunningStep& step, std::uint64_t offset, std::string text) {
  return nlohmann::ordered_json{{"GroupTasksId", step.GroupTaskId},
                                {"StepId", step.StepId},
                                {"Step", step.Step},
                                {"Offset", offset},
                                {"Text", std::move(text)}};
}

// Sends what came in since the last message, as one message to the category's topic.
void flushStep(RunningStep& step, bool final) {
  std::lock_guard sending(step.sendMu);
  std::uint64_t offset = 0;
  std::string text;
  {
    std::lock_guard lock(step.mu);
    if (step.finished) return;
    if (final) step.finished = true;
    step.lastSent = Clock::now();
    if (step.total == step.sent) return;
    OutputSlice slice = SliceOutput(step.tail, step.tailStart, step.sent, kMaxStepOutputMessageBytes, final);
    if (slice.length == 0) return;
    offset = slice.offset;
    text.assign(step.tail, static_cast<std::size_t>(slice.offset - step.tailStart), slice.length);
    step.sent = slice.offset + slice.length;
  }
  realtime::BroadcastMessageToTopic(kGroupTasksTopicPrefix + step.Category,
                                    realtime::SendSocketMessage{kCmdStepOutput, outputBody(step, offset, std::move(text))});
}

// One thread sends the live output of every step, each at most once per kStepOutputInterval.
[[noreturn]] void senderLoop() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (;;) {
    auto now = Clock::now();
    std::optional<Clock::time_point> nextDue;
    std::vector<std::shared_ptr<RunningStep>> due;
    for (const auto& s : r.steps) {
      std::lock_guard stepLock(s->mu);
      if (s->finished || s->total == s->sent) continue;
      auto at = s->lastSent + kStepOutputInterval;
      if (at <= now) {
        due.push_back(s);
      } else if (!nextDue || at < *nextDue) {
        nextDue = at;
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (const auto& s : due) flushStep(*s, false);
      due.clear();
      lock.lock();
      continue;
    }
    if (nextDue) {
      r.changed.wait_until(lock, *nextDue);
    } else {
      r.changed.wait(lock);
    }
  }
}

void appendOutput(const std::shared_ptr<RunningStep>& step, std::string_view chunk) {
  bool firstPending = false;
  {
    std::lock_guard lock(step->mu);
    firstPending = step->total == step->sent;
    step->tail.append(chunk);
    step->total += chunk.size();
    // Keep the newest message's worth; erase only at twice that, so the copying stays linear.
    if (step->tail.size() >= 2 * kMaxStepOutputMessageBytes) {
      std::size_t cut = step->tail.size() - kMaxStepOutputMessageBytes;
      step->tail.erase(0, cut);
      step->tailStart += cut;
    }
  }
  if (firstPending) {
    // Under the registry lock, so the sender cannot miss it between its check and its wait.
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.changed.notify_all();
  }
}

std::string usernameOf(const std::string& userId) {
  auto user = store::DB().First<store::User>("id = ?", {userId}, {"id", "username"});
  return user && !user->Username.empty() ? user->Username : userId;
}

}  // namespace

double DefaultStepTimeoutSeconds() {
  static const double seconds = [] {
    const char* v = std::getenv(kStepTimeoutEnv);
    if (v == nullptr || *v == '\0') return 0.0;
    std::string_view text(v);
    double parsed = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (err != std::errc() || end != text.data() + text.size() || !(parsed >= 0) || !std::isfinite(parsed)) {
      spdlog::error("Failed to read {}, err: not a number >= 0, steps have no default time limit", kStepTimeoutEnv);
      return 0.0;
    }
    return parsed;
  }();
  return seconds;
}

std::string FormatSeconds(double seconds) { return fmt::format("{}", seconds); }

OutputSlice SliceOutput(std::string_view text, std::uint64_t offset, std::uint64_t from, std::size_t maxBytes,
                        bool final) {
  const std::uint64_t end = offset + text.size();
  std::uint64_t start = std::max(from, offset);
  if (start >= end) return {end, 0};
  bool cut = false;
  if (end - start > maxBytes) {
    start = end - maxBytes;
    cut = true;
  }
  auto s = static_cast<std::size_t>(start - offset);
  // A cut never begins inside a sequence; without a cut, `from` is where the last message ended.
  if (cut || start > from) {
    for (int i = 0; i < 3 && s < text.size() && isContinuation(text[s]); ++i) ++s;
  }
  std::size_t e = final ? text.size() : completeEnd(text, s, text.size());
  return {offset + s, e - s};
}

RunningStepHandle::RunningStepHandle(const std::string& groupTaskId, const std::string& category,
                                     const std::string& stepId, std::uint8_t step)
    : step_(std::make_shared<RunningStep>()) {
  step_->GroupTaskId = groupTaskId;
  step_->Category = category;
  step_->StepId = stepId;
  step_->Step = step;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.stopping) step_->Stop.Request(kServerStopReason);
  r.steps.push_back(step_);
  if (!r.senderStarted) {
    try {
      std::thread(senderLoop).detach();
      r.senderStarted = true;
    } catch (const std::exception& e) {
      spdlog::error("Failed to start the step output sender, err: {}", e.what());
    }
  }
}

RunningStepHandle::~RunningStepHandle() {
  {
    std::lock_guard stepLock(step_->mu);
    step_->finished = true;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.steps, step_);
  r.changed.notify_all();
}

ProcessOptions RunningStepHandle::Options(std::optional<double> taskTimeoutSeconds) {
  timeoutSeconds_ = taskTimeoutSeconds.value_or(DefaultStepTimeoutSeconds());
  ProcessOptions options;
  options.timeoutSeconds = timeoutSeconds_;
  options.stop = &step_->Stop;
  options.onOutput = [step = step_](std::string_view chunk) { appendOutput(step, chunk); };
  return options;
}

void RunningStepHandle::FinishOutput() { flushStep(*step_, true); }

std::optional<std::string> RunningStepHandle::EndedEarlyLine(const ProcessResult& result) {
  switch (result.end) {
    case ProcessEnd::Normal:
      return std::nullopt;
    case ProcessEnd::TimedOut: {
      std::string seconds = FormatSeconds(timeoutSeconds_);
      spdlog::error("Step {} of groupTaskId {} timed out after {} s", step_->StepId, step_->GroupTaskId, seconds);
      logging::AddGroupTasksLog("Step {} of groupTaskId {} timed out after {} s", step_->StepId, step_->GroupTaskId,
                                seconds);
      return fmt::format("Step timed out after {} s", seconds);
    }
    case ProcessEnd::Stopped:
      return result.stopReason;
  }
  return std::nullopt;
}

CancelResult CancelRunningStepHere(const std::string& groupTaskId, const std::string& category,
                                   const std::string& userId) {
  std::shared_ptr<RunningStep> step;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    step = findRunning(r, groupTaskId, category);
  }
  if (!step) return CancelResult::NothingRunning;
  {
    std::lock_guard lock(step->mu);
    if (step->finished) return CancelResult::NothingRunning;
  }
  // A step that is being stopped already keeps its first reason; the cancel still counts as done.
  if (step->Stop.Request("Canceled by " + usernameOf(userId))) {
    logging::AddGroupTasksLog("User {} has canceled step {} of groupTaskId {}", userId, step->StepId, groupTaskId);
  }
  return CancelResult::Canceled;
}

CancelResult CancelRunningStep(const std::string& groupTaskId, const std::string& category,
                               const std::string& userId) {
  const CancelResult here = CancelRunningStepHere(groupTaskId, category, userId);
  if (here == CancelResult::Canceled || !cluster::Enabled()) return here;
  // Another process may run it: the group task of that category has a step stored as running.
  auto task = store::DB().First<store::GroupTasks>("id = ?", {groupTaskId}, {"id", "category"});
  if (!task || task->Id != groupTaskId || task->Category != category) return CancelResult::NothingRunning;
  auto running = store::DB().Count<store::GroupTaskSteps>("group_tasks_id = ? AND status = ?",
                                                          {groupTaskId, static_cast<int>(kStatusRunning)});
  if (!running || *running == 0) return CancelResult::NothingRunning;
  cluster::Publish(kCancelAnnouncement,
                   nlohmann::json{{"groupTaskId", groupTaskId}, {"category", category}, {"userId", userId}}.dump());
  return CancelResult::Canceled;
}

bool SendStepOutputSoFar(const std::string& groupTaskId, const std::string& category,
                         const std::function<void(nlohmann::ordered_json body)>& send) {
  std::shared_ptr<RunningStep> step;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    step = findRunning(r, groupTaskId, category);
  }
  if (!step) return false;
  std::lock_guard sending(step->sendMu);
  std::uint64_t offset = 0;
  std::string text;
  {
    std::lock_guard lock(step->mu);
    if (step->finished) return false;
    OutputSlice slice = SliceOutput(step->tail, step->tailStart, 0, kMaxStepOutputMessageBytes, false);
    offset = slice.offset;
    text.assign(step->tail, static_cast<std::size_t>(slice.offset - step->tailStart), slice.length);
  }
  send(outputBody(*step, offset, std::move(text)));
  return true;
}

bool StopAllRunningSteps(Clock::time_point deadline) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.stopping = true;
  for (const auto& s : r.steps) s->Stop.Request(kServerStopReason);
  if (!r.steps.empty()) spdlog::info("Stopping {} running steps", r.steps.size());
  return r.changed.wait_until(lock, deadline, [&] { return r.steps.empty(); });
}

}  // namespace grouptasks
