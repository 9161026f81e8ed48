// The group tasks' Python on the machine they run on, through the real binary: the server's own
// environment (steps import what was installed there, the system interpreter stays without it),
// installs that leave the hub free, queue, dedupe and end at their time limit, and the inputs
// that reach the scripts. Run with Debian's python3/pip3 first on PATH, as an installation sees.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/process.hpp"
#include "integration/api_user_fixture.hpp"
#include "util/token.hpp"

namespace account_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCategory = "pyenv";
// Every request these tests send through the tab names the category or goes to this topic, and the
// install outcomes asserted below arrive on a tab opened on it.
constexpr const char* kTopic = "/group-tasks/pyenv";

// A wheel of a one-module package, written with zipfile: no build tools, no network.
constexpr const char* kMakeWheel = R"(
import os, sys, zipfile
name, ver = "dashvenvpkg", "0.1"
files = {
    name + "/__init__.py": "VALUE = 42\n",
    name + "-" + ver + ".dist-info/METADATA": "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + ver + "\n",
    name + "-" + ver + ".dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
files[name + "-" + ver + ".dist-info/RECORD"] = "".join(k + ",,\n" for k in files) + name + "-" + ver + ".dist-info/RECORD,,\n"
with zipfile.ZipFile(os.path.join(sys.argv[1], name + "-" + ver + "-py3-none-any.whl"), "w") as z:
    for k, v in files.items():
        z.writestr(k, v)
)";

// python3 of the search path (through env, so that it is never the server's choice of interpreter).
grouptasks::ProcessResult SystemPython(const std::vector<std::string>& args) {
  // The name python3 is passed to env as its first argument, so the search path decides which
  // interpreter runs; the caller's arguments follow it unchanged.
  std::vector<std::string> all{"python3"};
  all.insert(all.end(), args.begin(), args.end());
  return grouptasks::RunProcess("/usr/bin/env", all, "");
}

// A package index that accepts connections and never answers.
class SilentIndex {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // reads back. If bind, listen or getsockname fails, port_ stays 0, and the test checks that
  // before it uses the index.
  SilentIndex() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] {
      // Accepted sockets are kept open until the thread ends. Closing one at once would give pip a
      // connection error instead of a wait, and the time limit would never come into play.
      std::vector<int> held;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms timeout lets the loop look at stop_ again even when nobody connects; a
        // blocking accept would leave the destructor's join waiting.
        if (::poll(&p, 1, 100) == 1) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) held.push_back(c);
        }
      }
      for (int c : held) ::close(c);
    });
  }
  ~SilentIndex() {
    // The order matters: the flag ends the loop, join waits until the thread has closed the held
    // connections, and only then is the listening socket closed, because the thread polls it until
    // its last pass.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the destroying thread while the worker reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Base of the three suites below. Each calls Start from its SetUpTestSuite with its own
// environment variables, so the tests of one suite share one server, its folders and its Python
// environment.
class PythonEnvServer : public AccountServer {
 protected:
  // The prepare callback copies the fixture groups and writes the wheel script into the server's
  // folder. The wheel itself is built afterwards with the system interpreter, and only if the
  // server started.
  static void Start(std::map<std::string, std::string> environment) {
    SuiteServer::StartServer({.environment = std::move(environment), .prepare = [](test_support::ServerProcess& s) {
                                fs::create_directories(s.Path("groupTasks/groups"));
                                fs::copy(fs::path(DASHBOARD_FIXTURES_DIR) / "pyenv", s.Path("groupTasks/groups"),
                                         fs::copy_options::recursive);
                                fs::create_directories(s.Path("wheels"));
                                std::ofstream(s.Path("make_wheel.py")) << kMakeWheel;
                              }});
    if (!started_) return;
    // The script takes the target folder as its argument and leaves
    // dashvenvpkg-0.1-py3-none-any.whl there. pip reads name, version and tags from that file
    // name, so the parts have to agree with the metadata inside.
    auto made = SystemPython({Server().Path("make_wheel.py"), Server().Path("wheels")});
    ASSERT_TRUE(made.Succeeded()) << made.error << made.output;
  }

  static std::string Groups() { return Server().Path("groupTasks/groups/"); }
  // With --no-index and --find-links pip looks only into the wheels folder, so the install needs
  // no network. The file has to be written by the test because the path differs for each server.
  static void WriteLocalRequirements(const std::string& path) {
    std::ofstream(path) << "--no-index\n--find-links " << Server().Path("wheels") << "\ndashvenvpkg\n";
  }

  // Every message of the tab until one with a command of `end` arrived (inclusive).
  static std::vector<json> Until(Tab& tab, const std::set<int>& end, std::chrono::seconds timeout = 90s) {
    std::vector<json> seen;
    // A steady clock keeps the limit right when the system time is changed. Once it passes, the
    // failure is recorded and the messages seen so far are still returned, so the caller can print
    // them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& m : tab.Drain()) {
        // The command is read before the message is moved into the result, because m must not be
        // read after the move.
        bool last = end.contains(m["Cmd"].get<int>());
        seen.push_back(std::move(m));
        if (last) return seen;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no end command; seen " << json(seen).dump();
    return seen;
  }
  // Command 49 carries pieces of pip's output, and how many there are depends on timing. They are
  // left out by default so that a test can compare the remaining commands exactly.
  static std::vector<int> Cmds(const std::vector<json>& ms, bool withOutput = false) {
    std::vector<int> out;
    for (const auto& m : ms) {
      if (withOutput || m["Cmd"] != 49) out.push_back(m["Cmd"].get<int>());
    }
    return out;
  }
  // Joins the pieces in the order they arrived, so that a phrase cut in two by a message boundary
  // is still found.
  static std::string Output(const std::vector<json>& ms) {
    std::string text;
    for (const auto& m : ms) {
      if (m["Cmd"] == 49) text += m["Body"]["Text"].get<std::string>();
    }
    return text;
  }

  // The stored row gets only the SHA-256 hex of the token, while the returned header carries the
  // token itself. The key belongs to the given user, so requests made with it act as that user.
  static Headers ApiKeyOf(const std::string& userId) {
    store::UserApiKey key;
    key.Id = util::NewUuidV4();
    const std::string token = *util::GenerateSession();
    key.Token = util::Sha256Hex(token);
    key.UserId = userId;
    key.Name = "pyenv";
    EXPECT_TRUE(Store().Insert(key));
    return Headers{{"X-Api-Key", token}, {"Content-Type", "application/json"}};
  }

  // The first step of the group task once it has ended (finished or failed).
  static store::GroupTaskSteps EndedStep(const std::string& groupTaskId) {
    // Polls until the lowest-numbered step has a status other than 2, the value treated here as
    // not ended; no rows yet also means wait. After 30 s a failure is recorded and an empty step
    // returned, so the caller's checks on it fail too.
    store::GroupTaskSteps found;
    EXPECT_TRUE(test_support::PollFor(
        [&] {
          auto rows = Store().Find<store::GroupTaskSteps>({"group_tasks_id = ?", {groupTaskId}, {}, "step"});
          if (!rows || rows->empty() || (*rows)[0].Status == 2) return false;
          found = (*rows)[0];
          return true;
        },
        30s))
        << groupTaskId;
    return found;
  }

  // Live processes in the server's working folder whose command line names `text`.
  static int ProcessesNaming(const std::string& text) {
    // The cwd link in /proc gives the resolved path, so the server's folder is resolved as well;
    // otherwise a temporary folder reached through a symbolic link would never compare equal.
    const fs::path workDir = fs::canonical(Server().Path("."));
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Only the entries of /proc whose names are all digits are processes.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so the
      // searched text must lie within one argument.
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ifstream st(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
      // The command name stands in parentheses and may itself contain a closing one, so the last
      // one is taken. In "123 (pip3) S 1" the state letter stands two characters after it; Z marks
      // a process that has ended and only waits to be reaped.
      auto close = stat.rfind(')');
      bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      // A process may end between the listing and this read. With the error code the link then
      // comes back empty and does not match, instead of throwing.
      std::error_code ec;
      if (!zombie && cmdline.find(text) != std::string::npos && fs::read_symlink(e.path() / "cwd", ec) == workDir) ++n;
    }
    return n;
  }
};

// Adds no settings, so the server sets up its Python environment in its usual way.
class GroupTasksPythonEnv : public PythonEnvServer {
 protected:
  static void SetUpTestSuite() { Start({}); }
};

TEST_F(GroupTasksPythonEnv, InstallGoesIntoTheServersEnvironmentWithLiveOutputAndAStepImportsIt) {
  SignedIn admin = SignInAdmin();
  auto tab = Open(admin.token, kTopic);
  ASSERT_TRUE(tab);
  WriteLocalRequirements(Groups() + "uses_pkg/requirements.txt");

  tab->Command(21, {{"category", kCategory}, {"groupId", "uses_pkg"}});
  // Waiting for 34 as well as 35 lets a failed install end the wait at once; the next check then
  // shows which of the two came.
  auto run = Until(*tab, {34, 35});
  EXPECT_EQ(Cmds(run), (std::vector<int>{33, 35})) << json(run).dump();
  EXPECT_EQ(run.back()["Body"], (json{{"Category", kCategory}, {"GroupId", "uses_pkg"}}));
  // pip's output went out while it ran, before the outcome, to the same users.
  EXPECT_NE(Output(run).find("Successfully installed dashvenvpkg-0.1"), std::string::npos) << Output(run);
  // Each piece of output names its group and is marked as not global, which lets a tab tell it
  // from the output of the global install.
  for (const auto& m : run) {
    if (m["Cmd"] == 49) {
      EXPECT_EQ(m["Body"]["Global"], false);
      EXPECT_EQ(m["Body"]["GroupId"], "uses_pkg");
    }
  }
  EXPECT_TRUE(fs::exists(Server().Path("groupTasks/venv/bin/python3")));
  EXPECT_TRUE(WaitForAudit("Installing python packages for groupId uses_pkg of category pyenv finished. Log: "));

  // A step imports it; the system interpreter does not have it.
  tab->Command(1, {{"category", kCategory}, {"id", "uses_pkg"}, {"globalInputs", json::array()},
                   {"groupName", "Uses a package"}, {"description", "import"}, {"numberOfSteps", 1},
                   {"rememberId", "r"}});
  auto started = tab->WaitFor(3, 10s);
  ASSERT_TRUE(started);
  // The id in message 3 is the only link from the start command to the stored step, whose log is
  // checked next.
  store::GroupTaskSteps step = EndedStep((*started)["Body"]["GroupTask"]["Id"]);
  EXPECT_EQ(step.Status, 1) << step.Log;
  // VALUE is 42 in the wheel made above, and the path shows where the module was loaded from. Both
  // together prove that the step used the package from the server's environment.
  EXPECT_NE(step.Log.find("value 42 from " + fs::canonical(Server().Path("groupTasks/venv")).string()),
            std::string::npos)
      << step.Log;
  auto system = SystemPython({"-c", "import dashvenvpkg"});
  EXPECT_FALSE(system.Succeeded()) << "the system python3 got the package";
  // The text is checked as well, because a python3 that could not be run at all would also count
  // as not succeeded.
  EXPECT_NE(system.output.find("No module named 'dashvenvpkg'"), std::string::npos) << system.output;
}

TEST_F(GroupTasksPythonEnv, ScriptsReadGlobalInputsAndTheStartRouteNamesTheNewGroupTask) {
  SignedIn admin = SignInAdmin();
  const Headers key = ApiKeyOf(admin.user.Id);
  // The route is called with an API key rather than a session, as a program outside the browser
  // would do.
  auto start = [&](const std::string& body) { return Call("POST", "/v1/grouptasks/start", key, body); };

  auto ok = start(R"({"category":"pyenv","groupId":"greets","description":"d","globalInputs":[{"name":"Ada"}]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "OK");
  const std::string id = ok.Header("X-Group-Task-Id");
  // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(ok.Header("Location"), "/v1/grouptasks/pyenv/steps/" + id);
  // Follows the returned address with the session token, which shows that it leads to the group
  // task that was just made.
  json followed = CallJson("GET", ok.Header("Location"), Auth(admin.token));
  EXPECT_EQ(followed["GroupTask"]["Id"], id);
  store::GroupTaskSteps step = EndedStep(id);
  EXPECT_EQ(step.Status, 1) << step.Log;
  // The request names the input as a key, {"name":"Ada"}; the script receives it as a pair of
  // parameterName and value.
  EXPECT_NE(step.Log.find(R"(GLOBAL_INPUTS=[{"parameterName":"name","value":"Ada"}])"), std::string::npos)
      << step.Log;

  // "GlobalInputs": null is present (the required rule holds) and means no inputs.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"category":"pyenv","groupId":"plain","description":"d","GlobalInputs":null})", 200},
      {R"({"category":"pyenv","groupId":"greets","description":"d","GlobalInputs":null})", 422},
      {R"({"category":"pyenv","groupId":"plain","description":"d"})", 400},
  };
  // The first two bodies differ only in the group, so 422 comes from the inputs that greets asks
  // for. The third leaves the field out and gets 400.
  for (const auto& c : cases) {
    auto r = start(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // A refused start names no group task, so there is no step to wait for.
    if (c.status != 200) {
      EXPECT_TRUE(r.Header("X-Group-Task-Id").empty());
      continue;
    }
    store::GroupTaskSteps ran = EndedStep(r.Header("X-Group-Task-Id"));
    EXPECT_NE(ran.Log.find("GLOBAL_INPUTS=null"), std::string::npos) << ran.Log;
  }
}

// The short limit makes an install that never gets an answer end within the test: 4 seconds here,
// the same number as in the failure reason expected below.
class GroupTasksInstallQueue : public PythonEnvServer {
 protected:
  static void SetUpTestSuite() { Start({{"GROUPTASKS_PIP_TIMEOUT_SECONDS", "4"}}); }
};

// The slow install occupies the installer while the test opens a tab and asks twice for the global
// file. The global install may only run after the slow one has been ended.
TEST_F(GroupTasksInstallQueue, HubServesWhileAnInstallWaitsQueuedRequestsRunOnceAndTheLimitEndsIt) {
  SilentIndex index;
  ASSERT_NE(index.Port(), 0);
  // The end of the path as it appears in pip's arguments; ProcessesNaming searches for it to find
  // the running install.
  const std::string slowRequirements = "groups/slow/requirements.txt";
  std::ofstream(Groups() + "slow/requirements.txt") << "--index-url http://127.0.0.1:" << index.Port()
                                  << "/simple/\nnever-answered-package\n";
  WriteLocalRequirements(Groups() + "requirements.txt");
  SignedIn admin = SignInAdmin();
  auto tab = Open(admin.token, kTopic);
  ASSERT_TRUE(tab);

  tab->Command(21, {{"category", kCategory}, {"groupId", "slow"}});
  ASSERT_TRUE(tab->WaitFor(33, 2s));
  // pip says where it looks, then waits for the index.
  auto looking = tab->WaitFor(49, 20s);
  ASSERT_TRUE(looking);
  EXPECT_NE((*looking)["Body"]["Text"].get<std::string>().find("127.0.0.1:" + std::to_string(index.Port())),
            std::string::npos)
      << (*looking)["Body"].dump();
  // At least one, since more than one process of the install may carry the same argument.
  EXPECT_GE(ProcessesNaming(slowRequirements), 1);

  // A new tab is registered at once.
  auto before = std::chrono::steady_clock::now();
  // The time is taken around the whole opening of the tab, so a hub busy with the install would
  // show up as a delay.
  auto fresh = Open(admin.token);
  ASSERT_TRUE(fresh);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // Two requests for the global file while the slow one runs: both are told at once, it runs once.
  tab->Command(22, json::object());
  tab->Command(22, json::object());
  // Both answers are awaited before the slow install's outcome is read, so they are given on
  // request and not when the queued install begins.
  ASSERT_TRUE(tab->WaitFor(36, 2s));
  ASSERT_TRUE(tab->WaitFor(36, 2s));

  auto slow = Until(*tab, {34});
  ASSERT_FALSE(slow.empty());
  EXPECT_EQ(slow.back()["Body"], (json{{"Category", kCategory}, {"GroupId", "slow"},
                                       {"Reason", "Installation timed out after 4 s"}}));
  // The limit ended pip's whole process group.
  EXPECT_EQ(ProcessesNaming(slowRequirements), 0);
  EXPECT_TRUE(WaitForAudit(
      "Installing python packages for groupId slow of category pyenv failed. Error: timed out after 4 s"));

  // The list holds 38 alone: no failure, and no second start notice between the slow outcome and
  // this one.
  auto global = Until(*tab, {37, 38});
  EXPECT_EQ(Cmds(global), (std::vector<int>{38})) << json(global).dump();
  // A second run of the global install would send messages of its own, so two quiet seconds show
  // that the two requests were merged into one.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Cmds(tab->Drain()), std::vector<int>{});
  // Both requests are recorded in the audit log, but only one finished installation is.
  EXPECT_EQ(AuditCount("User " + admin.user.Id + " has requested installing the global python packages"), 2u);
  EXPECT_EQ(AuditCount("Installation of the global python packages finished. Log "), 1u);
}

// An interpreter that cannot make the environment: an error line says why, and steps run with
// python3 of the search path.
class GroupTasksWithoutEnvironment : public PythonEnvServer {
 protected:
  // /bin/false exits with a failure whatever its arguments, so creating the environment fails
  // without any damage to the machine's Python.
  static void SetUpTestSuite() { Start({{"GROUPTASKS_PYTHON", "/bin/false"}}); }
};

TEST_F(GroupTasksWithoutEnvironment, SaysWhyAndFallsBackToPython3) {
  // Waiting for the first phrase makes sure the output has arrived before the next line reads it
  // without waiting.
  EXPECT_TRUE(Server().WaitForStderr("Failed to create the Python environment"));
  EXPECT_NE(Stderr().find("steps run python3 and installs pip3 of the search path"), std::string::npos) << Stderr();
  SignedIn admin = SignInAdmin();
  auto r = Call("POST", "/v1/grouptasks/start", ApiKeyOf(admin.user.Id),
                R"({"category":"pyenv","groupId":"plain","description":"d","GlobalInputs":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  store::GroupTaskSteps step = EndedStep(r.Header("X-Group-Task-Id"));
  // Status 1 with no environment present means that the script ran with the interpreter found on
  // the search path.
  EXPECT_EQ(step.Status, 1) << step.Log;
  EXPECT_FALSE(fs::exists(Server().Path("groupTasks/venv/bin/python3")));
}

}  // namespace
}  // namespace account_tests
