/*
 * Runs real pip installs through the group tasks commands and checks which connections hear of
 * them, what the audit log records and whether the package lands on disk. SetUp builds a small
 * wheel and points pip at a throwaway folder; a test then writes a requirements file, sends
 * command 21 for a group or 22 for the global packages, and compares the recorded frames. Installs
 * finish on another thread, so Outcome has to come before checks on the result. The pip settings
 * are environment variables of the test process and so are shared state.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/process.hpp"
#include "integration/grouptasks_actions_support.hpp"

namespace grouptasks_test {
namespace {

// A wheel of a one-module package, written with python3's zipfile so no build tools or network
// are needed; pip installs it from a local folder.
constexpr const char* kMakeWheel = R"(
import os, sys, zipfile
name, ver = "dashtinypkg", "0.1"
files = {
    name + "/__init__.py": "VALUE = 42\n",
    name + "-" + ver + ".dist-info/METADATA": "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + ver + "\n",
    name + "-" + ver + ".dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = "".join(k + ",,\n" for k in files) + name + "-" + ver + ".dist-info/RECORD,,\n"
files[name + "-" + ver + ".dist-info/RECORD"] = record
with zipfile.ZipFile(os.path.join(sys.argv[1], name + "-" + ver + "-py3-none-any.whl"), "w") as z:
    for k, v in files.items():
        z.writestr(k, v)
)";

// Needs python3 and pip3 on the machine, but no network: the requirements files written here let
// pip look in the local wheel folder alone.
class PipInstall : public GroupTasksEnv {
 protected:
  void SetUp() override {
    SetUpEnv("pip/groups");
    // A skip or fatal failure inside SetUpEnv ends just that function, so it has to be checked
    // here before its folders are used.
    if (IsSkipped() || HasFatalFailure()) return;
    wheels_ = root_ + "/wheels";
    target_ = root_ + "/site";
    std::filesystem::create_directories(wheels_);
    std::ofstream(root_ + "/make_wheel.py") << kMakeWheel;
    // The script takes the output folder as its first argument. It is already on disk, because the
    // unnamed stream above closed at the end of its statement.
    auto made = grouptasks::RunProcess("python3", {root_ + "/make_wheel.py", wheels_}, "");
    ASSERT_TRUE(made.Succeeded()) << made.error << made.output;
    // pip3 inherits our environment: install into the throwaway folder, never the machine's.
    ::setenv("PIP_TARGET", target_.c_str(), 1);
    ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
    ::setenv("PIP_NO_INPUT", "1", 1);

    // Permissions spell the category in lower case, while topics and commands use Pip. The holder
    // may also view the category other, so its silence on that topic is not due to a missing view
    // permission.
    AddUser("holder", "role-holder",
            {"group_tasks.overview.pip.install_python_packages", "group_tasks.install_global_python_packages",
             "group_tasks.overview.pip.view", "group_tasks.overview.other.view"});
    AddUser("plain", "role-plain", {"group_tasks.overview.pip.view"});
  }
  // Environment variables outlive a test, so a PIP_TARGET left set would send later pip runs of
  // this process into this test's folder.
  void TearDown() override {
    ::unsetenv("PIP_TARGET");
    GroupTasksEnv::TearDown();
  }

  // Replaces an existing file. With --no-index pip ignores the package index, so a name without a
  // wheel in the folder fails for certain.
  void WriteRequirements(const std::string& path, const std::string& package) {
    std::ofstream(path) << "--no-index\n--find-links " << wheels_ << "\n" << package << "\n";
  }
  bool Installed() const { return std::filesystem::exists(target_ + "/dashtinypkg/__init__.py"); }
  static json Msg(int cmd, const json& body) { return {{"Cmd", cmd}, {"Body", body}}; }
  // A null body becomes an object to hold the reason. This is why command 37 has a body while 36
  // and 38 carry null.
  static json Failed(int cmd, json body, const std::string& reason) {
    if (body.is_null()) body = json::object();
    body["Reason"] = reason;
    return Msg(cmd, body);
  }
  // Installs end on the install thread: waits for the outcome command, then the frames without
  // the live output (command 49).
  static std::vector<json> Outcome(RecordingConnection& tab) {
    // Commands 34 and 35 end a group install, 37 and 38 a global one. Frames of an earlier run
    // count too, so a connection must be cleared before its next run, or the wait ends at once
    // with the old outcome.
    auto ended = [&] {
      for (const auto& f : tab.Frames()) {
        int cmd = f["Cmd"].get<int>();
        if (cmd == 34 || cmd == 35 || cmd == 37 || cmd == 38) return true;
      }
      return false;
    };
    // A timeout is recorded, and the frames received so far are still returned for the comparison
    // to show.
    EXPECT_TRUE(WaitFor(ended, 60s));
    std::vector<json> out;
    for (const auto& f : tab.Frames()) {
      if (f["Cmd"] != 49) out.push_back(f);
    }
    return out;
  }

  std::string wheels_;
  std::string target_;
};

TEST_F(PipInstall, GroupPackagesReachOnlyPermissionHoldersOnTheCategoryTopic) {
  auto& holderHere = Listen("holder", "/group-tasks/Pip");
  auto& holderElsewhere = Listen("holder", "/group-tasks/Other");
  auto& plainHere = Listen("plain", "/group-tasks/Pip");
  WriteRequirements(Groups() + "withreq/requirements.txt", "dashtinypkg");

  Run(21, "holder", {{"category", "Pip"}, {"groupId", "withreq"}});

  json body = {{"Category", "Pip"}, {"GroupId", "withreq"}};
  // The comparison is exact and ordered: the start command 33, then 35 for success, with nothing
  // else but live output.
  EXPECT_EQ(Outcome(holderHere), (std::vector<json>{Msg(33, body), Msg(35, body)}));
  EXPECT_TRUE(holderElsewhere.Frames().empty());
  EXPECT_TRUE(plainHere.Frames().empty());
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(WaitForAudit("User holder has requested installing python packages for groupId withreq of category Pip"));
  EXPECT_TRUE(WaitForAudit("Installing python packages for groupId withreq of category Pip finished. Log: "));
  EXPECT_TRUE(WaitForAudit("Successfully installed dashtinypkg-0.1"));
}

TEST_F(PipInstall, GroupFailuresAreAnsweredWithThirtyFourAndTheirReason) {
  auto& tab = Listen("holder", "/group-tasks/Pip");
  WriteRequirements(Groups() + "withreq/requirements.txt", "not-in-the-wheel-folder");
  // A requirements file beside the groups folder: only catalogue ids may form a path.
  WriteRequirements(root_ + "/requirements.txt", "dashtinypkg");
  // `error` is the text in the audit log and `reason` the one sent to the tab. They differ when
  // pip itself fails: the log gets the exit status, the user pip's own ERROR line.
  struct Case {
    std::string groupId;
    std::string error;
    std::string reason;
  } cases[] = {
      {"noreq", "requirements.txt not found", "requirements.txt not found"},
      {"withreq", "exit status 1", "ERROR: No matching distribution found for not-in-the-wheel-folder"},
      {"elsewhere", "group not found", "group not found"},  // a group of another category
      {"missing", "group not found", "group not found"},
      {"..", "group not found", "group not found"},
  };
  for (const auto& c : cases) {
    tab.Clear();
    Run(21, "holder", {{"category", "Pip"}, {"groupId", c.groupId}});
    json body = {{"Category", "Pip"}, {"GroupId", c.groupId}};
    // Command 33 comes first even for an id that is then refused, so a client sees a start before
    // each failure.
    EXPECT_EQ(Outcome(tab), (std::vector<json>{Msg(33, body), Failed(34, body, c.reason)})) << c.groupId;
    EXPECT_TRUE(WaitForAudit("Installing python packages for groupId " + c.groupId + " of category Pip failed. Error: " +
                             c.error))
        << c.groupId;
  }
  // The file beside the groups folder names the package that can be installed, so following ".."
  // as a path would have left it in the target folder.
  EXPECT_FALSE(Installed());
}

TEST_F(PipInstall, GlobalPackagesGoToHoldersOnEveryGroupTasksTopic) {
  auto& holderHere = Listen("holder", "/group-tasks/Pip");
  auto& holderElsewhere = Listen("holder", "/group-tasks/Other");
  auto& holderUsers = Listen("holder", "/users");
  auto& plainHere = Listen("plain", "/group-tasks/Pip");
  std::vector<json> finished{Msg(36, nullptr), Msg(38, nullptr)};

  // Makes the missing file certain for the first run; remove does not throw if there is none.
  std::filesystem::remove(Groups() + "requirements.txt");
  Run(22, "holder", json::object());
  EXPECT_EQ(Outcome(holderHere),
            (std::vector<json>{Msg(36, nullptr), Failed(37, nullptr, "requirements.txt not found")}));
  EXPECT_TRUE(WaitForAudit("Installing the global python packages failed. Error requirements.txt not found"));

  holderHere.Clear();
  WriteRequirements(Groups() + "requirements.txt", "not-in-the-wheel-folder");
  Run(22, "holder", json::object());
  EXPECT_EQ(Outcome(holderHere),
            (std::vector<json>{Msg(36, nullptr),
                               Failed(37, nullptr, "ERROR: No matching distribution found for not-in-the-wheel-folder")}));
  EXPECT_TRUE(WaitForAudit("Installing the global python packages failed. Error exit status 1"));

  holderHere.Clear();
  // This connection has collected the frames of both failed runs. The users topic and the plain
  // user are not cleared, so their empty checks below cover all three runs.
  holderElsewhere.Clear();
  WriteRequirements(Groups() + "requirements.txt", "dashtinypkg");
  Run(22, "holder", json::object());
  EXPECT_EQ(Outcome(holderHere), finished);
  EXPECT_EQ(Outcome(holderElsewhere), finished);
  EXPECT_TRUE(holderUsers.Frames().empty());
  EXPECT_TRUE(plainHere.Frames().empty());
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(WaitForAudit("User holder has requested installing the global python packages"));
  EXPECT_TRUE(WaitForAudit("Installation of the global python packages finished. Log "));
}

}  // namespace
}  // namespace grouptasks_test
