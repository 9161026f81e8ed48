/*
 * Seeds group task and step rows straight into the database, drives the step actions undo, repeat
 * and resume and commands 1, 2, 3 and 5 against them, and checks the rows, working folders, audit
 * lines and frames that result. An accepted action starts a chain that goes on after the call
 * returns, so tests poll with WaitFor until the expected status is stored and the chain has ended.
 * A refused action must leave no trace, which is read from an empty frame list and unchanged rows.
 * A listener therefore has to be opened after any set-up that sends messages and before the action
 * under test.
 */
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/runner.hpp"
#include "grouptasks/step_actions.hpp"
#include "grouptasks/step_cache.hpp"
#include "integration/grouptasks_actions_support.hpp"

namespace grouptasks_test {
namespace {

// Rows are inserted directly, so a test can begin in the status it needs, paused or waiting for
// inputs, without a chain having run first. Only the slow chain goes through the runner, for tests
// that need one still in progress.
class StepActions : public GroupTasksEnv {
 protected:
  // Many tests here expect an empty frame list, so the watcher must really be able to receive:
  // without the view permission those checks would pass whatever the code did.
  void SetUp() override {
    SetUpEnv("actions/groups");
    // Category messages reach only users who may view the category.
    AddUser("watcher", "role-watcher", {"group_tasks.overview.act.view"});
  }

  // NumberOfSteps is 2 even for the one-step group "slow". Its chain still ends as finished after
  // step 1, so the group itself, not this count, decides where a chain ends.
  static void AddGroupTask(const std::string& id, std::uint8_t currentStep, std::uint8_t status,
                           const std::string& groupId = "act") {
    store::GroupTasks gt;
    gt.Id = id;
    gt.CreatorUserId = "u";
    gt.Category = "Act";
    gt.GroupId = groupId;
    gt.CurrentTasksStep = currentStep;
    gt.NumberOfSteps = 2;
    gt.Status = status;
    gt.GlobalInputs = "[]";
    // A fatal assertion needs a void function and leaves only this helper, not the calling test.
    ASSERT_TRUE(store::DB().Insert(gt));
  }
  // The step's status is independent of the group task's; the caller has to pass the same one to
  // both helpers to get a consistent pair.
  static void AddStep(const std::string& id, const std::string& groupTaskId, std::uint8_t step, std::uint8_t status,
                      const std::string& inputs = "", const std::string& log = "") {
    store::GroupTaskSteps s;
    s.Id = id;
    s.GroupTasksId = groupTaskId;
    s.CreatorUserId = "u";
    s.Step = step;
    s.Status = status;
    s.Inputs = inputs;
    s.Log = log;
    s.StartedAt = util::Now();
    ASSERT_TRUE(store::DB().Insert(s));
  }
  // An empty row stands in for one that is not found, so a failed lookup shows up as a mismatch in
  // the caller's expectation instead of a crash. The same holds for Task below.
  static store::GroupTaskSteps Step(const std::string& id) {
    return store::DB().First<store::GroupTaskSteps>("id = ?", {id}).value_or(store::GroupTaskSteps{});
  }
  static store::GroupTasks Task(const std::string& id) {
    return store::DB().First<store::GroupTasks>("id = ?", {id}).value_or(store::GroupTasks{});
  }
  // Body of a user action. The groupId can be set to differ from the stored one, which lets a test
  // show which of the two is used.
  static json Action(int action, const std::string& gt, int step, const std::string& stepId,
                     const std::string& groupId = "act") {
    return {{"action", action}, {"groupTaskId", gt}, {"category", "Act"}, {"groupId", groupId},
            {"step", step},     {"taskStepId", stepId}};
  }
  // Waits pair this with a status check: an action on a group task whose chain still runs is
  // ignored, so a test may send the next one only after the chain has ended too.
  static bool NotRunning(const std::string& gt) { return !grouptasks::IsGroupTaskRunning(gt); }

  // A group task whose one step runs until the test drops "release" into its working folder;
  // returns the step row once the script runs (empty after a failure).
  store::GroupTaskSteps StartSlowChain(const std::string& gt) {
    AddGroupTask(gt, 1, grouptasks::kStatusRunning, "slow");
    EXPECT_TRUE(grouptasks::StartRunGroupTask({"u", grouptasks::kStartNewStep, gt, "Act", "slow", 1, "", "", ""}));
    store::GroupTaskSteps row;
    // Callers open a listener next and expect it to stay empty. Returning as soon as the step row
    // exists would let the run's own opening messages land there.
    bool started = WaitFor([&] {
      auto rows = store::DB().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {gt}});
      if (!rows || rows->empty()) return false;
      row = rows->front();
      // The working folder is made after the run's opening messages went out.
      return std::filesystem::is_directory(Running() + gt);
    });
    // Not a fatal assertion, because this function returns a value; the caller stops the test by
    // checking that the row's Id is not empty.
    EXPECT_TRUE(started) << gt;
    return started ? row : store::GroupTaskSteps{};
  }
};

// The expected logs show what the script was given: it prints "one", then its arguments line by
// line. Inputs that are not empty add two arguments, the inputs and --undo. A single blank counts
// as not empty, so it yields a line with one space and then --undo, while an empty string adds
// neither.
TEST_F(StepActions, UndoPassesStoredInputsAndUndoFlagOnlyWhenInputsAreSet) {
  struct Case {
    std::string inputs;
    std::string log;
  } cases[] = {
      {R"({"a":1})", "one\n{\"a\":1}\n--undo\n"},
      {" ", "one\n \n--undo\n"},  // inputs cleared by an earlier undo
      {"", "one\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The first declarator is complete before the second begins, so both ids carry the same
    // number: gt-undo-1 goes with st-undo-1.
    std::string gt = "gt-undo-" + std::to_string(++n), st = "st-undo-" + std::to_string(n);
    AddGroupTask(gt, 1, grouptasks::kStatusPaused);
    AddStep(st, gt, 1, grouptasks::kStatusPaused, c.inputs);
    grouptasks::HandleUserActionTaskStep("u", Action(grouptasks::kActionUndo, gt, 1, st));
    ASSERT_TRUE(WaitFor([&] { return Step(st).Status == grouptasks::kStatusUndoEnded && NotRunning(gt); }))
        << c.inputs;
    EXPECT_EQ(Step(st).Log, c.log) << c.inputs;
    EXPECT_EQ(Task(gt).Status, grouptasks::kStatusUndoEnded);
    EXPECT_TRUE(WaitForAudit("User u has executed action undo on step " + st + " of groupTaskId " + gt));
  }
}

// The row is seeded with inputs and an old log so that both can be seen to vanish: the script
// prints only "one", without the {"a":1} an undo would pass on, and the new log replaces the old
// one instead of growing it.
TEST_F(StepActions, RepeatRerunsTheSameRowWithoutInputs) {
  auto& tab = Listen("watcher", "/group-tasks/Act");
  AddGroupTask("gt-rep", 1, grouptasks::kStatusPaused);
  AddStep("st-rep", "gt-rep", 1, grouptasks::kStatusPaused, R"({"a":1})", "old log");
  grouptasks::HandleUserActionTaskStep("u", Action(grouptasks::kActionRepeat, "gt-rep", 1, "st-rep"));
  // Paused is also the seeded status, so this wait relies on the action having marked the step as
  // running, or registered the chain, before it returned.
  ASSERT_TRUE(WaitFor([&] { return Step("st-rep").Status == grouptasks::kStatusPaused && NotRunning("gt-rep"); }));
  EXPECT_EQ(Step("st-rep").Log, "one\n");
  // A failed query gives -1, which cannot be mistaken for a count. One row means the repeat reused
  // st-rep instead of adding a second.
  EXPECT_EQ(store::DB().Count<store::GroupTaskSteps>("group_tasks_id = ?", {"gt-rep"}).value_or(-1), 1);
  EXPECT_TRUE(WaitForAudit("User u has executed action repeat on step st-rep of groupTaskId gt-rep"));
  // First the action's own step write (status 2) and the current step (1), then the runner.
  auto frames = tab.Frames();
  // Only a lower bound, as the runner's own frames may have followed by now; it also guards the
  // two index accesses below.
  ASSERT_GE(frames.size(), 2u);
  // Command 5 carries a step row and command 6 the group task, so the order checked here is step
  // first, then group task.
  EXPECT_EQ(frames[0]["Cmd"], 5);
  EXPECT_EQ(frames[0]["Body"]["Status"], grouptasks::kStatusRunning);
  EXPECT_EQ(frames[0]["Body"]["CreatorUserId"], "u");
  EXPECT_EQ(frames[1]["Cmd"], 6);
  EXPECT_EQ(frames[1]["Body"]["CurrentTasksStep"], 1);
}

// Resuming closes step 1 without running it again, then the chain adds a new row for step 2 and
// stops there for inputs. The group task moves along, from step 1 and paused to step 2 and input
// required. Command 3 fills in that same second row, and as no third step follows, the group task
// finishes.
TEST_F(StepActions, ResumeGoesOnWithTheNextStepWhichWaitsForInputsThenContinueFinishes) {
  AddGroupTask("gt-res", 1, grouptasks::kStatusPaused);
  AddStep("st-res", "gt-res", 1, grouptasks::kStatusPaused, "", "step one log");
  grouptasks::HandleUserActionTaskStep("u", Action(grouptasks::kActionResume, "gt-res", 1, "st-res"));
  EXPECT_TRUE(WaitForAudit("User u has executed action resume on step st-res of groupTaskId gt-res"));
  // Read without a further wait: by the time the audit line is there, the action must already have
  // closed the resumed step, whatever the chain is doing with step 2.
  EXPECT_EQ(Step("st-res").Status, grouptasks::kStatusFinished);
  EXPECT_EQ(Step("st-res").Log, "step one log");

  store::GroupTaskSteps second;
  ASSERT_TRUE(WaitFor([&] {
    auto rows = store::DB().Find<store::GroupTaskSteps>({"group_tasks_id = ? AND step = 2", {"gt-res"}});
    if (!rows || rows->empty()) return false;
    // The runner chose this row's id, so it is kept for command 3, which has to name the row it
    // continues.
    second = rows->front();
    return second.Status == grouptasks::kStatusInputRequired && NotRunning("gt-res");
  }));
  EXPECT_EQ(Task("gt-res").CurrentTasksStep, 2);
  EXPECT_EQ(Task("gt-res").Status, grouptasks::kStatusInputRequired);

  // Command 3 continues that row with the inputs; it is the last step, so the group task ends.
  Run(3, "v", {{"groupTaskId", "gt-res"}, {"category", "Act"}, {"groupId", "act"}, {"step", 2},
               {"taskStepId", second.Id}, {"taskInputs", {{"x", 3}}}});
  ASSERT_TRUE(WaitFor([&] { return Task("gt-res").Status == grouptasks::kStatusFinished && NotRunning("gt-res"); }));
  // The inputs reach the script as their JSON text. There is no --undo line, which tells a
  // continue from an undo with the same inputs.
  EXPECT_EQ(Step(second.Id).Log, "two\n{\"x\":3}\n");
  EXPECT_TRUE(WaitForAudit("Step " + second.Id + " of groupTaskId gt-res was continued by user v"));
  EXPECT_FALSE(std::filesystem::exists(Running() + "gt-res"));
}

// With step 2 of 2 there is no chain to start, so the action has to do all its work before it
// returns. That is why the results are read at once, without WaitFor.
TEST_F(StepActions, ResumeOfTheLastStepFinishesWithoutRunningAnything) {
  AddGroupTask("gt-last", 2, grouptasks::kStatusPaused);
  AddStep("st-last", "gt-last", 2, grouptasks::kStatusPaused, R"({"x":1})", "kept");
  // Seeded rows bypass the runner, which would make this folder. Without it, the check that the
  // folder is removed would hold from the outset.
  std::filesystem::create_directories(Running() + "gt-last");
  grouptasks::HandleUserActionTaskStep("u", Action(grouptasks::kActionResume, "gt-last", 2, "st-last"));
  EXPECT_EQ(Task("gt-last").Status, grouptasks::kStatusFinished);
  EXPECT_FALSE(grouptasks::IsGroupTaskRunning("gt-last"));
  EXPECT_FALSE(std::filesystem::exists(Running() + "gt-last"));
  EXPECT_EQ(Step("st-last").Status, grouptasks::kStatusFinished);
  EXPECT_EQ(Step("st-last").Log, "kept");
  EXPECT_EQ(store::DB().Count<store::GroupTaskSteps>("group_tasks_id = ?", {"gt-last"}).value_or(-1), 1);
}

TEST_F(StepActions, NothingChangesWhileAChainOfTheGroupTaskRuns) {
  store::GroupTaskSteps row = StartSlowChain("gt-busy");
  ASSERT_FALSE(row.Id.empty());
  // Opened only once the chain is under way, so a frame received here would come from one of the
  // three refused requests.
  auto& tab = Listen("watcher", "/group-tasks/Act");

  // The body names the stored group and an existing step row, so the running chain is the only
  // reason left to refuse it.
  grouptasks::HandleUserActionTaskStep("u", Action(grouptasks::kActionRepeat, "gt-busy", 1, row.Id, "slow"));
  Run(2, "u", {{"groupTaskId", "gt-busy"}, {"category", "Act"}, {"groupId", "slow"}, {"step", 1}, {"taskStepId", row.Id}});
  Run(3, "u", {{"groupTaskId", "gt-busy"}, {"category", "Act"}, {"groupId", "slow"}, {"step", 1}, {"taskStepId", row.Id}});
  // Has to be read before the script is released, because a chain that ends sends messages of its
  // own.
  EXPECT_TRUE(tab.Frames().empty());
  EXPECT_EQ(Step(row.Id).CreatorUserId, "u");
  EXPECT_EQ(Step(row.Id).Status, grouptasks::kStatusRunning);

  // The working folder may not exist yet on a busy machine: keep offering the release file.
  ASSERT_TRUE(WaitFor([&] {
    // An ofstream does not create directories, so the folder is checked on each poll. The
    // temporary stream closes at the end of the statement, which puts the file on disk before the
    // status is read.
    if (std::filesystem::is_directory(Running() + "gt-busy")) std::ofstream(Running() + "gt-busy/release") << "go";
    return Task("gt-busy").Status == grouptasks::kStatusFinished && NotRunning("gt-busy");
  }));
  EXPECT_EQ(Step(row.Id).Log, "released\n");
  // Asked after the chain has ended, which gives a wrongly accepted request time to leave its
  // audit line.
  EXPECT_FALSE(HasAudit("has executed action repeat on step " + row.Id + " of groupTaskId gt-busy"));
  EXPECT_FALSE(HasAudit("Step " + row.Id + " of groupTaskId gt-busy has failed and was started by user u to try again"));
}

// The database may match ids in other letter case; everything after the lookup must use the
// stored id, so such a spelling is the same group task (or, where ids compare exactly, none).
std::string Upper(std::string s) {
  // std::toupper is defined only for unsigned char values and EOF, and char may be signed, hence
  // the cast before the call.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The expectations name what must not happen under either way of comparing ids, so the test fits
// both kinds of database. A running check made with GT-SPELT could miss the chain registered as
// gt-spelt and start a second one beside it.
TEST_F(StepActions, OtherSpellingsAndMissingStepRowsLeaveARunningChainAlone) {
  store::GroupTaskSteps row = StartSlowChain("gt-spelt");
  ASSERT_FALSE(row.Id.empty());
  auto& tab = Listen("watcher", "/group-tasks/Act");

  const std::string upper = Upper("gt-spelt");
  for (int action : {grouptasks::kActionResume, grouptasks::kActionUndo, grouptasks::kActionRepeat}) {
    // The first call has neither a real step row nor the stored group, the second has both, so
    // neither detail may open a way past the running chain.
    grouptasks::HandleUserActionTaskStep("u", Action(action, upper, 1, "st-missing", "act"));
    grouptasks::HandleUserActionTaskStep("u", Action(action, upper, 1, row.Id, "slow"));
  }
  for (int cmd : {2, 3}) {
    Run(cmd, "u", {{"groupTaskId", upper}, {"category", "Act"}, {"groupId", "slow"}, {"step", 1}, {"taskStepId", row.Id}});
    Run(cmd, "u", {{"groupTaskId", upper}, {"category", "Act"}, {"groupId", "slow"}, {"step", 1}, {"taskStepId", "st-missing"}});
  }
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(tab.Frames().empty()) << tab.Frames().front().dump();
  EXPECT_EQ(Task("gt-spelt").Status, grouptasks::kStatusRunning);
  EXPECT_TRUE(std::filesystem::is_directory(Running() + "gt-spelt"));
  EXPECT_FALSE(std::filesystem::exists(Running() + upper));

  ASSERT_TRUE(WaitFor([&] {
    if (std::filesystem::is_directory(Running() + "gt-spelt")) std::ofstream(Running() + "gt-spelt/release") << "go";
    return Task("gt-spelt").Status == grouptasks::kStatusFinished && NotRunning("gt-spelt");
  }));
  EXPECT_EQ(Step(row.Id).Log, "released\n");
  // An empty condition counts the whole table, so this relies on the test having started without
  // step rows. The one left is the slow chain's.
  EXPECT_EQ(store::DB().Count<store::GroupTaskSteps>("", {}).value_or(-1), 1);
  EXPECT_FALSE(std::filesystem::exists(Running() + upper));
}

TEST_F(StepActions, MissingStepRowsAreNeverAnnouncedAndTheStoredGroupDecides) {
  auto& tab = Listen("watcher", "/group-tasks/Act");
  AddGroupTask("gt-gone", 1, grouptasks::kStatusPaused);
  // The real row of step 1. The resume below names another id, so this row must still be paused at
  // the end.
  AddStep("st-kept", "gt-gone", 1, grouptasks::kStatusPaused, "", "kept");

  // Repeat and undo of a row that does not exist would end before they began: nothing happens.
  for (int action : {grouptasks::kActionUndo, grouptasks::kActionRepeat}) {
    grouptasks::HandleUserActionTaskStep("u", Action(action, "gt-gone", 1, "st-missing"));
  }
  Run(2, "u", {{"groupTaskId", "gt-gone"}, {"category", "Act"}, {"groupId", "act"}, {"step", 1}, {"taskStepId", "st-missing"}});
  EXPECT_TRUE(NotRunning("gt-gone"));
  EXPECT_TRUE(tab.Frames().empty()) << tab.Frames().front().dump();

  // A resume goes on without announcing the missing row; the stored group ("act", two steps),
  // not the body's one-step "slow", decides that the group task goes on with step 2.
  grouptasks::HandleUserActionTaskStep("u", Action(grouptasks::kActionResume, "gt-gone", 1, "st-missing", "slow"));
  // If the body's group decided, step 1 would be the last one and the group task would finish, so
  // this wait would time out.
  ASSERT_TRUE(WaitFor([&] { return Task("gt-gone").Status == grouptasks::kStatusInputRequired && NotRunning("gt-gone"); }));
  EXPECT_EQ(Task("gt-gone").CurrentTasksStep, 2);
  for (const auto& f : tab.Frames()) {
    if (f["Cmd"] == 5) {
      EXPECT_NE(f["Body"]["Id"], "st-missing") << f.dump();
    }
  }
  EXPECT_EQ(Step("st-kept").Status, grouptasks::kStatusPaused);
}

TEST_F(StepActions, InputsTooLargeForTheirColumnAreRefused) {
  AddGroupTask("gt-big", 2, grouptasks::kStatusInputRequired);
  AddStep("st-big", "gt-big", 2, grouptasks::kStatusInputRequired);
  auto& tab = Listen("watcher", "/group-tasks/Act");
  // The string alone fills the column, and the JSON around it, {"x":""}, adds 8 bytes, so the
  // serialized inputs are just over the limit.
  json inputs = {{"x", std::string(grouptasks::kMaxTextColumnBytes, 'x')}};
  Run(3, "u", {{"groupTaskId", "gt-big"}, {"category", "Act"}, {"groupId", "act"}, {"step", 2},
               {"taskStepId", "st-big"}, {"taskInputs", inputs}});
  EXPECT_TRUE(NotRunning("gt-big"));
  ASSERT_TRUE(WaitFor([&] { return NotRunning("gt-big"); }));
  EXPECT_TRUE(tab.Frames().empty());
  auto stored = Step("st-big");
  EXPECT_EQ(stored.Status, grouptasks::kStatusInputRequired);
  // Inputs cut to the column's size would end inside the string, without the closing quote and
  // brace, and would no longer parse. json::accept reports that without throwing.
  EXPECT_TRUE(stored.Inputs.empty() || json::accept(stored.Inputs)) << stored.Inputs.substr(0, 80);
}

TEST_F(StepActions, BadBodiesAndForeignTargetsChangeNothing) {
  AddGroupTask("gt-a", 1, grouptasks::kStatusPaused);
  AddStep("st-a", "gt-a", 1, grouptasks::kStatusPaused, "", "log a");
  // Built by hand because AddGroupTask fixes the category to Act, and this one has to lie outside
  // it.
  store::GroupTasks other;
  other.Id = "gt-other";
  other.Category = "Elsewhere";
  other.GroupId = "act";
  other.Status = grouptasks::kStatusPaused;
  other.GlobalInputs = "[]";
  ASSERT_TRUE(store::DB().Insert(other));
  AddStep("st-other", "gt-other", 1, grouptasks::kStatusPaused, "", "log other");
  auto& tab = Listen("watcher", "/group-tasks/");

  json base = Action(grouptasks::kActionRepeat, "gt-a", 1, "st-a");
  std::vector<json> bodies;
  // Five keys give ten bodies: for each key, one without it and one where its value has the wrong
  // type.
  for (const char* key : {"action", "groupTaskId", "groupId", "step", "taskStepId"}) {
    json missing = base;
    missing.erase(key);
    bodies.push_back(missing);
    json mistyped = base;
    // "1" reads as a valid number, so a lenient conversion would turn the body into an acceptable
    // action and be noticed.
    mistyped[key] = mistyped[key].is_string() ? json(7) : json("1");
    bodies.push_back(mistyped);
  }
  bodies.push_back(json::array());
  json outOfRange = base;
  // Narrowed to std::uint8_t, the type the helpers above use for a step, 300 would become 44, so
  // the range has to be checked before any such conversion.
  outOfRange["step"] = 300;
  bodies.push_back(outOfRange);
  bodies.push_back(Action(grouptasks::kActionRepeat, "gt-unknown", 1, "st-a"));
  bodies.push_back(Action(grouptasks::kActionRepeat, "gt-other", 1, "st-other"));  // not in category Act
  bodies.push_back(Action(grouptasks::kActionResume, "gt-a", 1, "st-other"));      // step of another group task
  for (const auto& body : bodies) grouptasks::HandleUserActionTaskStep("u", body);
  // The same targets through commands 2 and 3.
  Run(2, "u", {{"groupTaskId", "gt-other"}, {"category", "Act"}, {"groupId", "act"}, {"step", 1}, {"taskStepId", "st-other"}});
  Run(3, "u", {{"groupTaskId", "gt-a"}, {"category", "Act"}, {"groupId", "act"}, {"step", 1}, {"taskStepId", "st-other"}});

  // Nothing is supposed to happen, so there is no condition to poll for; the pause gives a wrongly
  // started chain time to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tab.Frames().empty()) << tab.Frames().front().dump();
  EXPECT_EQ(Step("st-a").Status, grouptasks::kStatusPaused);
  EXPECT_EQ(Step("st-other").Status, grouptasks::kStatusPaused);
  EXPECT_EQ(Step("st-other").GroupTasksId, "gt-other");
  EXPECT_EQ(Task("gt-a").Status, grouptasks::kStatusPaused);
  EXPECT_EQ(store::DB().Count<store::GroupTaskSteps>("", {}).value_or(-1), 2);
}

TEST_F(StepActions, TypingLocksTheStepForTheSenderOnlyAndKeepsTheInput) {
  auto& tab = Listen("watcher", "/group-tasks/Act");
  AddGroupTask("gt-typing", 2, grouptasks::kStatusInputRequired);
  // The step is a fraction on purpose: 2.9 has to be cut to 2 for the lock and the cached input,
  // not rounded to 3.
  json body = {{"lockedByUserId", "u"}, {"groupTaskId", "gt-typing"}, {"step", 2.9},  {"rememberId", "r1"},
               {"category", "Act"},     {"parameterName", "x"},         {"value", {1, "two"}}};
  json foreign = body;
  foreign["lockedByUserId"] = "someone-else";
  // Sent before the valid body, so the single frame counted afterwards proves that this one was
  // dropped.
  Run(5, "u", foreign);
  EXPECT_TRUE(tab.Frames().empty());

  Run(5, "u", body);
  ASSERT_EQ(tab.Frames().size(), 1u);
  // The body is passed on as it came, still with step 2.9; only the cache works with the whole
  // number.
  EXPECT_EQ(tab.Frames()[0], (json{{"Cmd", 16}, {"Body", body}}));
  std::vector<grouptasks::cache::LockedGroupTaskSteps> locks;
  // The lock list is not limited to one group task, so locks under other ids are passed over.
  for (auto& l : grouptasks::cache::GetLockedGroupTaskSteps()) {
    if (l.GroupTaskId == "gt-typing") locks.push_back(l);
  }
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].LockedByUserId, "u");
  EXPECT_EQ(locks[0].Step, 2);
  EXPECT_EQ(locks[0].Category, "Act");
  EXPECT_EQ(grouptasks::cache::GetGroupTaskStepsInputsValue(grouptasks::cache::GetGroupTaskStepsInputs(), "gt-typing", 2),
            R"([{"parameterName":"x","value":[1,"two"]}])");

  json noValue = body;
  noValue.erase("value");
  noValue["parameterName"] = "y";
  Run(5, "u", noValue);
  // The second parameter joins the first under the same group task and step, in order of arrival,
  // and an absent value is kept as null instead of dropping the entry.
  EXPECT_EQ(grouptasks::cache::GetGroupTaskStepsInputsValue(grouptasks::cache::GetGroupTaskStepsInputs(), "gt-typing", 2),
            R"([{"parameterName":"x","value":[1,"two"]},{"parameterName":"y","value":null}])");
}

TEST_F(StepActions, StartCommandStoresTheRecordWithTruncatedStepCountAndNullGlobalInputs) {
  Run(1, "u", {{"category", "Act"}, {"id", "act"}, {"groupName", "Two steps"}, {"description", "d"},
               {"numberOfSteps", 2.7}, {"rememberId", "rem"}});
  store::GroupTasks gt;
  ASSERT_TRUE(WaitFor([&] {
    // The command generates the id, so the row can only be found by its category, which relies on
    // no other group task of Act being stored.
    auto rows = store::DB().Find<store::GroupTasks>({"category = ?", {"Act"}});
    if (!rows || rows->empty()) return false;
    gt = rows->front();
    return gt.Status == grouptasks::kStatusPaused && NotRunning(gt.Id);
  }));
  EXPECT_EQ(gt.NumberOfSteps, 2);
  // The four-character JSON text, not a database NULL: globalInputs was absent from the command.
  EXPECT_EQ(gt.GlobalInputs, "null");
  EXPECT_EQ(gt.GroupId, "act");
  EXPECT_EQ(gt.CreatorUserId, "u");
}

}  // namespace
}  // namespace grouptasks_test
