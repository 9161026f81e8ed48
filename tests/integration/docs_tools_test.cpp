// Checks of the operator-facing files by the tools that read them: the OpenAPI document by a
// validator from the npm registry (tools/openapi), the systemd unit by systemd-analyze.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "support/fake_inventory.hpp"
#include "util/time.hpp"
#include "util/token.hpp"

namespace {

namespace fs = std::filesystem;

// Paths to the validator scripts, the OpenAPI document and the unit file are built from this macro
// set by the build, so an absolute value there keeps the tests independent of the working
// directory.
const std::string kSourceDir = DASHBOARD_SOURCE_DIR;

// ExitStatus stays -1 when the shell could not be started or did not exit normally. Callers
// compare it with 0 or 1, so both cases count as failure and never as a result of the program.
struct Outcome {
  std::string Output;  // standard output and standard error together
  int ExitStatus = -1;
};

// The text goes to the shell through popen, so lists such as "cd dir && node script" work, and
// callers must quote any path they paste in.
Outcome RunCommand(const std::string& command) {
  Outcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buf[4096];
  // The pipe is read to its end before pclose, which waits for the child; closing earlier could
  // kill a program that is still writing. Appending by length keeps null bytes in the output.
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) outcome.Output.append(buf, n);
  int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code: on Linux a program that exits with 1 gives 256
  // here, and WEXITSTATUS turns that back into 1. Death by signal, or a -1 from pclose itself,
  // fails WIFEXITED and becomes -1.
  outcome.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Relies on the shell's built-in "command -v", which exits with 0 only when the name resolves. The
// name is pasted unquoted, so pass plain program names. If the shell cannot be started the answer
// is false, and the calling test skips.
bool HaveProgram(const std::string& name) { return RunCommand("command -v " + name).ExitStatus == 0; }

// Makes a path one shell word: /tmp/a b becomes '/tmp/a b', and a dollar sign stays literal. The
// text must not contain a single quote, which would end the quoting early.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

TEST(OpenApiValidator, DocumentIsValidOpenApi) {
  if (!HaveProgram("node")) GTEST_SKIP() << "node is not installed (scripts/install-deps installs nodejs and npm)";
  // A missing node skips the test, but a missing package fails it, because the build is expected
  // to have installed the package wherever npm exists.
  ASSERT_TRUE(fs::exists(kSourceDir + "/tools/openapi/node_modules/@seriousme/openapi-schema-validator"))
      << "the validator is not installed: run `npm ci` in tools/openapi (the build does it when npm is found)";
  // The cd is needed because the script and the document are given relative to the source
  // directory.
  Outcome outcome = RunCommand("cd " + Quote(kSourceDir) + " && node tools/openapi/validate.js swagger/openapi.json");
  EXPECT_EQ(outcome.ExitStatus, 0) << outcome.Output;
}

// The counterpart of the test above: a validator that accepted everything would pass there and
// fail here.
TEST(OpenApiValidator, RefusesABrokenDocument) {
  if (!HaveProgram("node")) GTEST_SKIP() << "node is not installed (scripts/install-deps installs nodejs and npm)";
  if (!fs::exists(kSourceDir + "/tools/openapi/node_modules")) GTEST_SKIP() << "validator not installed";
  // A dangling reference passes a plain schema check, so the validator must resolve references too.
  std::string dir = (fs::temp_directory_path() / "docs-openapi-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string's own buffer, so dir holds the real directory
  // name only after this call and must be a mutable string.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/broken.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it. The document has no components section, which leaves its one $ref
  // without a target.
  std::ofstream(file) << R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{"/a":{"get":{)"
                      << R"("responses":{"200":{"description":"d","content":{"application/json":{)"
                      << R"("schema":{"$ref":"#/components/schemas/Missing"}}}}}}}}})";
  Outcome outcome = RunCommand("node " + Quote(kSourceDir + "/tools/openapi/validate.js") + " " + Quote(file));
  // Removed before the checks, since outcome already holds all that they need.
  fs::remove_all(dir);
  // Node also exits with 1 on an uncaught error, so the status alone does not prove a refusal; the
  // next check wants the unresolved name in the output as well.
  EXPECT_EQ(outcome.ExitStatus, 1) << outcome.Output;
  EXPECT_NE(outcome.Output.find("Missing"), std::string::npos) << outcome.Output;
}

// Gives each test a scratch directory and proves first that the verifier works on this machine. A
// skip in SetUp keeps the test body from running, but TearDown still runs.
class SystemdUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("systemd-analyze")) {
      GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd, see scripts/install-deps)";
    }
    dir_ = (fs::temp_directory_path() / "docs-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    // Some containers cannot run the verifier at all; tell that apart from a faulty unit.
    const std::string probe = dir_ + "/probe.service";
    // The smallest unit that should verify cleanly, so a complaint about it says something about
    // the environment.
    std::ofstream(probe) << "[Service]\nExecStart=/bin/true\n";
    Outcome outcome = RunCommand("systemd-analyze verify " + Quote(probe));
    // The probe has to be silent as well as successful, because the real test also counts any
    // output as a failure. A verifier that always prints a warning here would otherwise be blamed
    // on the unit.
    if (outcome.ExitStatus != 0 || !outcome.Output.empty()) {
      GTEST_SKIP() << "systemd-analyze verify cannot run here: " << outcome.Output;
    }
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped because systemd-analyze is missing, and then there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(SystemdUnit, VerifiesWithoutAnyComplaint) {
  std::ifstream in(kSourceDir + "/contrib/dashboard-server.service");
  ASSERT_TRUE(in) << "contrib/dashboard-server.service is missing";
  std::stringstream text;
  text << in.rdbuf();
  // The verifier insists that ExecStart names an existing program; point it at the build's.
  const std::string unit = std::regex_replace(text.str(), std::regex("^ExecStart=.*$", std::regex::multiline),
                                              std::string("ExecStart=") + DASHBOARD_SERVER_BINARY);
  // regex_replace returns the text unchanged when nothing matches, so this proves that an
  // ExecStart line was there and was replaced. The pattern takes the whole line, so arguments
  // after the program are dropped too, while keys such as ExecStartPre do not match.
  ASSERT_NE(unit.find(std::string("ExecStart=") + DASHBOARD_SERVER_BINARY), std::string::npos);
  // The .service suffix must stay, since systemd takes the unit's type from the file name.
  const std::string file = dir_ + "/dashboard-server.service";
  std::ofstream(file) << unit;
  Outcome outcome = RunCommand("systemd-analyze verify " + Quote(file));
  EXPECT_EQ(outcome.ExitStatus, 0) << outcome.Output;
  // Unknown or misspelt keys are only warnings, so any output counts as a failure.
  EXPECT_EQ(outcome.Output, "");
}


namespace answers {

using account_tests::json;
using account_tests::SignedIn;
using test_support::Headers;

// One captured answer, with the document's path template of its route.
struct Captured {
  std::string method;
  // The template as the document writes it, such as /v1/grouptasks/{category}, not the address
  // requested, /v1/grouptasks/docs. The validator needs it to find the route's entry.
  std::string path;
  int status = 0;
  std::string contentType;
  std::string body;
};

// Must equal the "category" written into both index.json files below, or the group task routes
// would not find the groups.
constexpr const char* kCategory = "docs";
// The text form of the item number; the fake's item carries the same value as the number 5150.
constexpr const char* kStock = "5150";

// A real server with one quick group, a fake inventory service and the records each route
// lists, so every route gives a real success answer (and its refusals) to check against
// swagger/openapi.json.
class OpenApiAnswers : public account_tests::AccountServer {
 protected:
  static void SetUpTestSuite() {
    // Created before the server, because the callback below writes the fake's address and token
    // into the server's .env.
    ostrel_ = new test_support::FakeInventory("docs-ostrel-token");
    StartServer([](test_support::ServerProcess& server) {
      // Append mode keeps whatever settings .env already holds.
      std::ofstream(server.Path(".env"), std::ios::app)
          << "OSTREL_API_BASE=" << ostrel_->Url() << "\nOSTREL_API_TOKEN=" << ostrel_->Token() << "\n";
      // The directory has to come first: an ofstream does not create directories, and a failed
      // open would silently write nothing.
      fs::create_directories(server.Path("groupTasks/groups/quick"));
      // The declared input "host" is what makes a start or a schedule without inputs fail with 422
      // later on.
      std::ofstream(server.Path("groupTasks/groups/quick/index.json"))
          << R"({"category": "docs", "name": "Quick", "globalInputs": [{"parameterName": "host", "type": "text",)"
          << R"( "displayName": "Host"}], "tasks": [{"name": "Only", "scriptPath": "only.py"}]})";
      std::ofstream(server.Path("groupTasks/groups/quick/only.py")) << "print('only')\n";
      // A step that runs until it is canceled.
      fs::create_directories(server.Path("groupTasks/groups/slow"));
      // Declares no inputs, so it can be started with an empty list.
      std::ofstream(server.Path("groupTasks/groups/slow/index.json"))
          << R"({"category": "docs", "name": "Slow", "tasks": [{"name": "Wait", "scriptPath": "wait.py"}]})";
      // Two minutes is meant to outlast the polling, so that the cancel finds the step still
      // running.
      std::ofstream(server.Path("groupTasks/groups/slow/wait.py"))
          << "import time\nprint('waiting', flush=True)\ntime.sleep(120)\n";
    });
  }
  static void TearDownTestSuite() {
    // This function hides the one of the base class, which therefore has to be called by name. It
    // runs first so that the fake still exists while the server is shut down.
    AccountServer::TearDownTestSuite();
    delete ostrel_;
    ostrel_ = nullptr;
  }

  // Sends the request to target but files the answer under path, the template. Nothing is judged
  // here: the answer is returned for checks on the spot, and Validate later judges all that were
  // collected, refusals included.
  test_support::HttpResponse Capture(std::string_view method, std::string path, std::string_view target,
                                     const Headers& headers = {}, std::string_view body = {}) {
    auto r = Call(method, target, headers, body);
    captured_.push_back({std::string(method), std::move(path), r.status, r.Header("Content-Type"), r.body});
    return r;
  }

  // Writes the answers and lets the validator judge them against the document.
  Outcome Validate() const {
    // Starting from an explicit array makes an empty collection [] rather than null.
    json list = json::array();
    for (const auto& c : captured_) {
      list.push_back({{"method", c.method}, {"path", c.path}, {"status", c.status},
                      {"contentType", c.contentType}, {"body", c.body}});
    }
    // A JSON string must be valid UTF-8, and the library's default is to throw on bytes that are
    // not. The replace handler used below substitutes them, so a picture body cannot stop the run.
    std::string file = Server().Path("answers.json");
    // Binary bodies (the thumbnail) are only judged by their media type.
    std::ofstream(file) << list.dump(-1, ' ', false, json::error_handler_t::replace);
    return RunCommand("node " + Quote(kSourceDir + "/tools/openapi/validate-answers.js") + " " +
                      Quote(kSourceDir + "/swagger/openapi.json") + " " + Quote(file) + " --require-success");
  }

  // Static because the suite's setup and teardown are static; the one fake serves the whole suite.
  static inline test_support::FakeInventory* ostrel_ = nullptr;
  // Belongs to the test object, so each test starts with an empty collection.
  std::vector<Captured> captured_;
};

// One long test, because later requests need ids made by earlier ones and the verdict comes from
// the whole collection at the end. A failed ASSERT ends it before Validate, while a failed EXPECT
// lets the collecting go on.
TEST_F(OpenApiAnswers, EveryRouteAnswersAsDocumented) {
  if (!HaveProgram("node")) GTEST_SKIP() << "node is not installed (scripts/install-deps installs nodejs and npm)";
  ASSERT_TRUE(fs::exists(kSourceDir + "/tools/openapi/node_modules/ajv-formats"))
      << "the validator is not installed: run `npm ci` in tools/openapi (the build does it when npm is found)";
  const Headers kJson = {{"Content-Type", "application/json"}};
  // Works on a copy of the first list and appends the second; a header present in both would be
  // sent twice.
  auto with = [](Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  SignedIn admin = SignInAdmin();
  const Headers auth = Auth(admin.token);
  const Headers jsonAuth = with(kJson, auth);
  store::UserApiKey key = test_support::MakeApiKey(Store(), admin.user.Id);
  const Headers apiKey = with(kJson, {{"X-Api-Key", key.Token}});
  // Put straight into the store so that the log manager list captured further down has an entry.
  store::LogManagerServerConnection lmsc{util::NewUuidV4(), "Main log manager", "http://127.0.0.1:1", util::Now()};
  ASSERT_TRUE(Store().Insert(lmsc));

  // Accounts.
  Capture("POST", "/v1/user/auth/login", "/v1/user/auth/login", kJson,
          json{{"Username", "admin"}, {"Password", util::Base64Encode(test_support::kAdminPassword)}}.dump());
  Capture("POST", "/v1/user/auth/login", "/v1/user/auth/login", kJson,
          json{{"Username", "admin"}, {"Password", util::Base64Encode("wrong-password")}}.dump());
  Capture("POST", "/v1/user/auth/login", "/v1/user/auth/login", {{"Content-Type", "text/plain"}}, "x");
  Capture("GET", "/v1/user/profile", "/v1/user/profile", auth);
  Capture("GET", "/v1/user/", "/v1/user/", auth);
  Capture("GET", "/v1/users/", "/v1/users/", auth);
  // The header carries this value as it is; in the body each part opens with two more dashes
  // before it, and the last line also ends with two.
  const std::string boundary = "----docs-boundary";
  Capture("POST", "/v1/user/avatar", "/v1/user/avatar",
          with(auth, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}),
          "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n" +
              "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\nimage\r\n--" + boundary + "--\r\n");
  // A separate session to delete, because deleting the one behind auth would make the following
  // requests fail.
  std::string second = Login("admin", test_support::kAdminPassword);
  // The store keys a session by the SHA-256 of its token, so the token is hashed to find the row.
  // The route takes another value, IdForDeletion, from that row.
  auto secondSession = Store().First<store::UserSession>("id = ?", {util::Sha256Hex(second)});
  ASSERT_TRUE(secondSession);
  Capture("DELETE", "/v1/user/session/{idForDeletion}", "/v1/user/session/" + secondSession->IdForDeletion, auth);
  // Logging out also needs a session of its own, for the same reason.
  std::string third = Login("admin", test_support::kAdminPassword);
  Capture("DELETE", "/v1/user/auth/logout", "/v1/user/auth/logout", Auth(third));

  // Group tasks: a start by API key, the list, the steps of a known and of an unknown task.
  const std::string description = "docs " + util::NewUuidV4();
  // The random description is how the new row is found below. The triple braces give an array with
  // one object, [{"host":"h1"}]; one pair fewer would give a plain object.
  Capture("POST", "/v1/grouptasks/start", "/v1/grouptasks/start", apiKey,
          json{{"category", kCategory}, {"groupId", "quick"}, {"description", description},
               {"globalInputs", {{{"host", "h1"}}}}}
              .dump());
  // A present null passes "required" and counts as no inputs, which this group needs: 422. A
  // missing key fails "required".
  auto nullInputs = Capture("POST", "/v1/grouptasks/start", "/v1/grouptasks/start", apiKey,
                            json{{"category", kCategory}, {"groupId", "quick"}, {"description", "x"},
                                 {"GlobalInputs", nullptr}}
                                .dump());
  EXPECT_EQ(nullInputs.status, 422);
  EXPECT_EQ(nullInputs.body, "Unprocessable Entity");
  auto noInputs = Capture("POST", "/v1/grouptasks/start", "/v1/grouptasks/start", apiKey,
                          json{{"category", kCategory}, {"groupId", "quick"}, {"description", "x"}}.dump());
  EXPECT_EQ(noInputs.status, 400);
  // Compared as exact text, so the order of the keys counts too.
  EXPECT_EQ(noInputs.body, R"([{"FailedField":"ApiGroupTaskRequest.GlobalInputs","Tag":"required","Value":""}])");
  // Cut-off JSON, to capture the answer to a body that cannot be parsed.
  Capture("POST", "/v1/grouptasks/start", "/v1/grouptasks/start", apiKey, "{");
  std::string groupTaskId;
  ASSERT_TRUE(test_support::PollFor([&] {
    auto row = Store().First<store::GroupTasks>("description = ?", {description});
    if (row) groupTaskId = row->Id;
    return !groupTaskId.empty();
  }));
  Capture("GET", "/v1/grouptasks/{category}", std::string("/v1/grouptasks/") + kCategory, auth);
  Capture("GET", "/v1/grouptasks/{category}", std::string("/v1/grouptasks/") + kCategory + "?status=2,4&pageSize=20", auth);
  Capture("GET", "/v1/runs/overview", "/v1/runs/overview", auth);
  Capture("GET", "/v1/grouptasks/{category}/steps/{groupTaskId}",
          std::string("/v1/grouptasks/") + kCategory + "/steps/" + groupTaskId, auth);
  auto unknown = Capture("GET", "/v1/grouptasks/{category}/steps/{groupTaskId}",
                         std::string("/v1/grouptasks/") + kCategory + "/steps/" + util::NewUuidV4(), auth);
  // An unknown task is answered with an empty GroupTask rather than a refusal. A missing key would
  // read as null, which does not equal the empty string.
  EXPECT_EQ(json::parse(unknown.body)["GroupTask"]["Id"], "");
  // The attempts of its first step and that step's whole log, once the run has ended.
  store::GroupTaskSteps firstStep;
  // Status 2 means running, so this waits for an attempt that has left that state. The group has a
  // single step, so the attempt's StepId is the first step's; only the Id of firstStep is ever
  // filled.
  ASSERT_TRUE(test_support::PollFor([&] {
    auto attempt = Store().First<store::GroupTaskStepAttempts>("group_tasks_id = ? AND status <> 2", {groupTaskId});
    if (attempt) firstStep.Id = attempt->StepId;
    return attempt.has_value();
  }));
  const std::string stepPath = std::string("/v1/grouptasks/") + kCategory + "/steps/" + groupTaskId + "/" + firstStep.Id;
  EXPECT_EQ(Capture("GET", "/v1/grouptasks/{category}/steps/{groupTaskId}/{stepId}/attempts", stepPath + "/attempts", auth)
                .status,
            200);
  EXPECT_EQ(Capture("GET", "/v1/grouptasks/{category}/steps/{groupTaskId}/{stepId}/log", stepPath + "/log", auth).status,
            200);
  // The run has no attempt 9, and asking for its log must give 404 rather than another attempt's
  // log.
  EXPECT_EQ(Capture("GET", "/v1/grouptasks/{category}/steps/{groupTaskId}/{stepId}/log",
                    stepPath + "/log?attempt=9", auth)
                .status,
            404);

  // Cancel: a running step, and a group task that runs nothing.
  const std::string slowDescription = "docs slow " + util::NewUuidV4();
  // The inputs are sent as an empty array because leaving the key out is refused with 400, even
  // though this group declares none.
  Capture("POST", "/v1/grouptasks/start", "/v1/grouptasks/start", apiKey,
          json{{"category", kCategory}, {"groupId", "slow"}, {"description", slowDescription},
               {"globalInputs", json::array()}}
              .dump());
  std::string slowId;
  // slowId is set only once a step of the task is running, so the poll cannot end on a task that
  // is merely queued.
  ASSERT_TRUE(test_support::PollFor([&] {
    auto row = Store().First<store::GroupTasks>("description = ?", {slowDescription});
    if (!row) return false;
    auto step = Store().First<store::GroupTaskSteps>("group_tasks_id = ? AND status = 2", {row->Id});
    if (step) slowId = row->Id;
    return !slowId.empty();
  }));
  // The row says running a moment before the script is; until then the route finds nothing to end.
  EXPECT_TRUE(test_support::PollFor([&] {
    // Each try is captured, so the refusals before the first 200 are checked against the document
    // too.
    return Capture("POST", "/v1/grouptasks/cancel", "/v1/grouptasks/cancel", apiKey,
                   json{{"category", kCategory}, {"groupTaskId", slowId}}.dump())
               .status == 200;
  }));
  auto idle = Capture("POST", "/v1/grouptasks/cancel", "/v1/grouptasks/cancel", apiKey,
                      json{{"category", kCategory}, {"groupTaskId", util::NewUuidV4()}}.dump());
  EXPECT_EQ(idle.status, 404);

  // Equipment and the inventory service.
  json part = {{"notes", "n"}, {"status", 10}, {"part", 7}, {"part_detail", {{"name", "Lathe"}, {"thumbnail", "t"}}}};
  // The fake's stock list, item and file are each set before the requests that are meant to use
  // them.
  ostrel_->SetStockList(json::array({part}));
  Capture("POST", "/v1/machines/", "/v1/machines/", jsonAuth, R"({"Location":7})");
  ostrel_->SetItem(kStock, {{"pk", 5150}, {"part_detail", {{"name", "Lathe"}, {"thumbnail", "media/p.png"}}}});
  // The length counts eight bytes of signature and five of "thumb", 13 in all. The name must equal
  // the item's thumbnail field above.
  ostrel_->SetFile("media/p.png", std::string("\x89PNG\r\n\x1a\nthumb", 13));
  // Sent without any headers, so this route has to answer without a sign-in.
  Capture("GET", "/v1/equipment/thumbnail/{stockItemId}", std::string("/v1/equipment/thumbnail/") + kStock);
  Capture("POST", "/v1/equipment/documentation/create", "/v1/equipment/documentation/create", jsonAuth,
          json{{"stockItemId", kStock}, {"type", 2}, {"title", "Manual"},
               {"notes", json::array({{{"Description", "front"}}})}}
              .dump());
  auto listed = Capture("GET", "/v1/equipment/documentations/{stockItemId}",
                        std::string("/v1/equipment/documentations/") + kStock, auth);
  // The id is taken from the list, which holds the one document just created. If the list were
  // empty, converting the resulting null to a string would throw and fail the test.
  const std::string documentationId = json::parse(listed.body)["Documentations"][0]["Id"];
  Capture("GET", "/v1/equipment/documentation/{stockItemId}/{documentationId}",
          std::string("/v1/equipment/documentation/") + kStock + "/" + documentationId, auth);
  Capture("POST", "/v1/equipment/documentation/edit", "/v1/equipment/documentation/edit", jsonAuth,
          json{{"documentationId", documentationId}, {"type", 3}, {"title", "Manual 2"},
               {"notes", json::array({{{"Description", "back"}}})}}
              .dump());

  // Administration, notifications, log managers.
  Capture("GET", "/v1/adminarea/roles", "/v1/adminarea/roles", auth);
  // Addressed to the administrator, whose own list is captured next and so has an entry.
  Capture("POST", "/v1/notifications/", "/v1/notifications/", jsonAuth,
          json{{"Type", 1}, {"Title", "Hello"}, {"UserIds", {admin.user.Id}}}.dump());
  Capture("GET", "/v1/notifications/", "/v1/notifications/", auth);
  Capture("GET", "/v1/lmsc/", "/v1/lmsc/", auth);

  // Schedules: preview, create (and two refusals), list, change, delete.
  Capture("GET", "/v1/schedules/preview", "/v1/schedules/preview?cron=*/15%209-17%20*%20*%20mon-fri", auth);
  // Decodes to "61 * * * *"; a cron minute ends at 59, so this captures the refusal.
  Capture("GET", "/v1/schedules/preview", "/v1/schedules/preview?cron=61%20*%20*%20*%20*", auth);
  // The base for every schedule request below, each changing one field. The cron means 06:00 on 1
  // January, so the schedule is very unlikely to fire during the test.
  json schedule = {{"Category", kCategory}, {"GroupId", "quick"}, {"Description", "docs schedule"},
                   {"GlobalInputs", {{{"host", "h1"}}}}, {"Cron", "0 6 1 1 *"}, {"Enabled", true}, {"OverlapPolicy", "skip"}};
  auto createdSchedule = Capture("POST", "/v1/schedules", "/v1/schedules", jsonAuth, schedule.dump());
  ASSERT_EQ(createdSchedule.status, 200) << createdSchedule.body;
  const std::string scheduleId = json::parse(createdSchedule.body)["Id"];
  // Day 32 does not exist in any month, so the expression itself is invalid: 400. The next case is
  // well formed but lacks the input "host" that the group declares: 422.
  json badCron = schedule;
  badCron["Cron"] = "* * 32 * *";
  EXPECT_EQ(Capture("POST", "/v1/schedules", "/v1/schedules", jsonAuth, badCron.dump()).status, 400);
  json noInput = schedule;
  noInput["GlobalInputs"] = json::array();
  EXPECT_EQ(Capture("POST", "/v1/schedules", "/v1/schedules", jsonAuth, noInput.dump()).status, 422);
  Capture("GET", "/v1/schedules", std::string("/v1/schedules?category=") + kCategory, auth);
  // The change sends the whole schedule again with only Enabled different.
  schedule["Enabled"] = false;
  Capture("PUT", "/v1/schedules/{id}", "/v1/schedules/" + scheduleId, jsonAuth, schedule.dump());
  Capture("DELETE", "/v1/schedules/{id}", "/v1/schedules/" + scheduleId, auth);
  // The first delete removed the schedule, so repeating it must give 404.
  EXPECT_EQ(Capture("DELETE", "/v1/schedules/{id}", "/v1/schedules/" + scheduleId, auth).status, 404);

  // Every paged route: a page far past the end is an empty page, not a refusal.
  for (const char* page : {"3000000000", "9223372036854775807"}) {
    // 3000000000 does not fit a signed 32-bit integer, whose maximum is 2147483647, and the second
    // value is the 64-bit maximum, so multiplying it by a page size would overflow. Both must
    // still give 200.
    auto tasks = Capture("GET", "/v1/grouptasks/{category}", std::string("/v1/grouptasks/") + kCategory + "?page=" + page, auth);
    EXPECT_EQ(tasks.status, 200) << page;
    // The list must be [], since null would not compare equal to an empty array.
    EXPECT_EQ(json::parse(tasks.body)["GroupTasks"], json::array()) << page;
    auto notes = Capture("GET", "/v1/notifications/", std::string("/v1/notifications/?page=") + page, auth);
    EXPECT_EQ(notes.status, 200) << page;
    EXPECT_EQ(json::parse(notes.body)["Notifications"], json::array()) << page;
    auto docs = Capture("GET", "/v1/equipment/documentations/{stockItemId}",
                        std::string("/v1/equipment/documentations/") + kStock + "?page=" + page, auth);
    EXPECT_EQ(docs.status, 200) << page;
    EXPECT_EQ(json::parse(docs.body)["Documentations"], json::array()) << page;
  }

  // The refusal every validated route shares.
  for (const auto& [method, path, target] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/user/profile", "/v1/user/profile"},
           {"GET", "/v1/users/", "/v1/users/"},
           {"GET", "/v1/adminarea/roles", "/v1/adminarea/roles"},
           {"GET", "/v1/lmsc/", "/v1/lmsc/"},
           {"POST", "/v1/machines/", "/v1/machines/"}}) {
    // No headers and no body are sent. For the POST route, 401 therefore also shows that the
    // sign-in is checked before the body.
    EXPECT_EQ(Capture(method, path, target).status, 401) << target;
  }

  // Must come last, since only answers captured by now are written out and judged.
  Outcome outcome = Validate();
  EXPECT_EQ(outcome.ExitStatus, 0) << outcome.Output;
}

}  // namespace answers

}  // namespace
