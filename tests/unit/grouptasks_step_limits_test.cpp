// Step limits: the parsing of /proc/self/cgroup and of the events files, the decision whether
// the server's cgroup is delegated (on a fake cgroup tree), and real children started with
// limits through whichever mechanism this machine offers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/process.hpp"
#include "grouptasks/step_limits.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using grouptasks::LimitHit;
using grouptasks::StepLimits;

// The path is the rest of the line that starts with "0::", wherever that line stands. A bare "/"
// is a valid path, while an empty path or one marked as deleted counts as none.
TEST(StepLimitsParse, UnifiedPathComesFromTheZeroLine) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"0::/system.slice/dashboard-server.service\n", "/system.slice/dashboard-server.service"},
      {"12:pids:/x\n4:memory:/process_api/f9\n1:name=systemd:/\n0::/\n", "/"},  // hybrid: v1 lines first
      {"4:memory:/a\n1:cpu:/\n", std::nullopt},                                // v1 only
      {"0::/gone (deleted)\n", std::nullopt},
      {"0::\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grouptasks::UnifiedCgroupPath(c.text), c.path) << c.text;
}

// A missing key and a value that is not a number both read as 0, so a caller cannot tell them from
// a true zero.
TEST(StepLimitsParse, EventCountsByExactKey) {
  const std::string memory = "low 0\nhigh 0\nmax 17\noom 2\noom_kill 1\noom_group_kill 0\n";
  EXPECT_EQ(grouptasks::EventCount(memory, "oom_kill"), 1u);
  EXPECT_EQ(grouptasks::EventCount(memory, "oom"), 2u);  // not the prefix of oom_kill
  EXPECT_EQ(grouptasks::EventCount(memory, "max"), 17u);
  EXPECT_EQ(grouptasks::EventCount(memory, "oom_group_kill"), 0u);
  EXPECT_EQ(grouptasks::EventCount("max 3", "max"), 3u);  // no final newline
  EXPECT_EQ(grouptasks::EventCount("", "max"), 0u);
  EXPECT_EQ(grouptasks::EventCount("max x\n", "max"), 0u);
}

// The number comes from the limits passed in, chosen by the kind of hit: with 64 MiB and 5
// processes, a memory hit prints 64 and a process hit prints 5. No hit gives an empty line.
TEST(StepLimitsParse, LinesNameTheLimit) {
  StepLimits l{.memoryMiB = 64, .maxProcesses = 5};
  EXPECT_EQ(grouptasks::LimitLine(LimitHit::Memory, l), "Step exceeded its memory limit of 64 MiB");
  EXPECT_EQ(grouptasks::LimitLine(LimitHit::Processes, l), "Step exceeded its process limit of 5");
  EXPECT_EQ(grouptasks::LimitLine(LimitHit::None, l), "");
  // The task's own values win; without them the settings (unset here: no limit).
  EXPECT_EQ(grouptasks::StepLimitsFor(64, 5), l);
  EXPECT_EQ(grouptasks::StepLimitsFor(std::nullopt, std::nullopt), StepLimits{});
}

// A cgroup2 tree as the kernel shows it, in a temporary folder.
class FakeCgroupTree : public testing::Test {
 protected:
  // Builds the one arrangement that counts as delegated: a controllers file at the root, both
  // memory and pids offered to the server's own folder, and the server's pid alone in it. The
  // fallback cases each spoil one part of this or pass another path.
  void SetUp() override {
    own_ = root_ / "system.slice" / "dashboard-server.service";
    fs::create_directories(own_);
    Write(root_ / "cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
    Write(own_ / "cgroup.controllers", "cpu io memory pids\n");
    Write(own_ / "cgroup.procs", std::to_string(kSelf) + "\n");
    Write(own_ / "cgroup.subtree_control", "");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opening the stream truncates the file, so a case replaces the contents set up before. The
  // temporary stream closes at the end of the statement, so the text is in the file before the
  // decision reads it.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  grouptasks::CgroupDecision Decide(const std::string& procSelf = "0::/system.slice/dashboard-server.service\n") {
    return grouptasks::DecideCgroupDelegation(procSelf, root_.string(), kSelf);
  }

  static constexpr pid_t kSelf = 4242;
  // A random name keeps test processes running at the same time out of each other's trees. It is
  // fixed for the life of the fixture, so a rebuilt tree lies at the same place.
  const fs::path root_ = fs::temp_directory_path() / ("fake-cgroup-" + util::NewUuidV4());
  fs::path own_;
};

TEST_F(FakeCgroupTree, DelegatedWhenAloneWithBothControllers) {
  auto d = Decide();
  EXPECT_TRUE(d.delegated) << d.reason;
  // The folder is the root joined with the path from the "0::" line.
  EXPECT_EQ(d.ownDir, own_.string());
}

// Reasons are compared in full, including the path they name. In the hybrid case only the root's
// controllers file goes; the server's own folder still looks complete, so the root has to be
// checked too. In the last case the tree is intact, but the path leads to a folder that is not in
// it.
TEST_F(FakeCgroupTree, EachMissingConditionFallsBackWithItsReason) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string procSelf;
    std::string reason;
  };
  const std::string self = "0::/system.slice/dashboard-server.service\n";
  const std::vector<Case> cases = {
      {"v1 only", [] {}, "4:memory:/x\n", "the server has no cgroup v2 path in /proc/self/cgroup"},
      {"hybrid", [&] { fs::remove(root_ / "cgroup.controllers"); }, self,
       "no cgroup v2 hierarchy is mounted at " + root_.string() + " (cgroup v1 or hybrid)"},
      {"no pids", [&] { Write(own_ / "cgroup.controllers", "cpu memory\n"); }, self,
       "the pids controller is not delegated to the server's cgroup /system.slice/dashboard-server.service"},
      {"no memory", [&] { Write(own_ / "cgroup.controllers", "pids\n"); }, self,
       "the memory controller is not delegated to the server's cgroup /system.slice/dashboard-server.service"},
      {"shared", [&] { Write(own_ / "cgroup.procs", "4242\n99\n"); }, self,
       "other processes share the server's cgroup /system.slice/dashboard-server.service"},
      {"elsewhere", [] {}, "0::/user.slice/session-1.scope\n",
       "the server's cgroup /user.slice/session-1.scope cannot be read"},
  };
  for (const auto& c : cases) {
    TearDown();  // a fresh tree per case
    SetUp();
    // Must come after SetUp, which would otherwise write the spoiled files anew.
    c.change();
    auto d = Decide(c.procSelf);
    EXPECT_FALSE(d.delegated) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

// Real children with limits, through the mechanism this machine has: a cgroup of the step's own
// where one is delegated to the test, else rlimits.
class StepLimitsRun : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so that the mechanism is chosen before any child
  // starts.
  static void SetUpTestSuite() { grouptasks::SetUpStepLimits(); }

  static grouptasks::ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                                       StepLimits limits) {
    grouptasks::ProcessOptions options;
    options.limits = limits;
    // Far longer than these children need; it only keeps a stuck child from blocking the test run.
    options.timeoutSeconds = 60;
    return grouptasks::RunProcess(program, args, "", options);
  }
};

TEST_F(StepLimitsRun, AllocationFarOverTheMemoryLimitFailsAsMemory) {
  // 1024 << 20 bytes are 1 GiB, 16 times the limit. With a cgroup the kernel kills the child, with
  // an rlimit the allocation itself fails; both must be reported as a memory hit.
  auto r = Run("python3", {"-c", "data = b'x' * (1024 << 20); print(len(data))"}, {.memoryMiB = 64});
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.limitHit, LimitHit::Memory) << r.output;
}

TEST_F(StepLimitsRun, ChildUnderItsLimitsRunsAsWithoutThem) {
  // The child prints its working directory with links resolved, so the expected path must be
  // resolved as well. The slash added to the path in the call below must not show up in the
  // output.
  std::string tmp = fs::canonical(fs::temp_directory_path()).string();
  int leak = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC: must not reach the child
  // Numbers 0 to 2 are the standard streams, which the child has in any case, so a leak could not
  // be recognised by them.
  ASSERT_GE(leak, 3);
  // The first line printed holds the working directory, whether the child leads a session of its
  // own, whether its standard input is empty, and whether the leaked descriptor is open in it:
  // True, True, False after the path. The 8 MiB of data and the one subprocess use both limits
  // without reaching them.
  const std::string script =
      "import os, subprocess, sys\n"
      "data = b'x' * (8 << 20)\n"
      "print(os.getcwd(), os.getsid(0) == os.getpid(), sys.stdin.read() == '', os.path.exists('/proc/self/fd/" +
      std::to_string(leak) +
      "'))\n"
      "print('stderr', file=sys.stderr, flush=True)\n"
      "subprocess.run(['true'], check=True)\n";
  grouptasks::ProcessOptions options;
  options.limits = {.memoryMiB = 256, .maxProcesses = 64};
  auto r = grouptasks::RunProcess("python3", {"-c", script}, tmp + "/", options);
  ::close(leak);
  ASSERT_TRUE(r.Succeeded()) << r.error << r.output;
  EXPECT_EQ(r.output, tmp + " True True False\nstderr\n");
  EXPECT_EQ(r.limitHit, LimitHit::None);

  // A failure of its own is not blamed on the limits; exit statuses read as before.
  auto failed = Run("sh", {"-c", "echo no; exit 3"}, {.memoryMiB = 256, .maxProcesses = 64});
  EXPECT_EQ(failed.error, "exit status 3");
  EXPECT_EQ(failed.output, "no\n");
  EXPECT_EQ(failed.limitHit, LimitHit::None);
  // The time limit still ends the limited child's whole process group, and is not blamed on the limits.
  grouptasks::ProcessOptions timed;
  timed.limits = {.memoryMiB = 256, .maxProcesses = 64};
  timed.timeoutSeconds = 0.3;
  // The shell starts sleep in the background and prints its pid before waiting, so the pid is in
  // the output by the time the limit of 0.3 s strikes.
  auto timedOut = grouptasks::RunProcess("sh", {"-c", "sleep 30 & echo $!; wait"}, "", timed);
  EXPECT_EQ(timedOut.end, grouptasks::ProcessEnd::TimedOut);
  EXPECT_EQ(timedOut.limitHit, LimitHit::None);
  // atoi gives 0 when there is no number, which the assertion catches before a path is built from
  // it.
  const int grandchild = std::atoi(timedOut.output.c_str());
  ASSERT_GT(grandchild, 0) << timedOut.output;
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself contain some, hence the search for the
  // last one. The state letter follows after a space: in "123 (sleep) Z 1" the parenthesis is at
  // 10 and the Z at 12. If the process is gone, the text is empty and nothing is found.
  auto close = text.rfind(')');
  EXPECT_TRUE(close == std::string::npos || text.substr(close + 2, 1) == "Z") << text;  // gone or a zombie
  auto missing = Run("no-such-program-for-dashboard-tests", {}, {.memoryMiB = 256});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "exec: \"no-such-program-for-dashboard-tests\": executable file not found in $PATH");
}

TEST_F(StepLimitsRun, ForksOverTheProcessLimitFailAsProcesses) {
  if (!grouptasks::StepCgroupsEnabled() && ::geteuid() == 0) {
    // RLIMIT_NPROC does not bind root: the same test, run as an unprivileged user, shows the
    // fallback (which counts the user's other processes too) at work.
    if (std::getenv("STEP_LIMITS_TEST_UNPRIVILEGED") != nullptr) GTEST_SKIP() << "still root";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    ::setenv("STEP_LIMITS_TEST_UNPRIVILEGED", "1", 1);
    // Runs this one test again in a new process under user 65534. The variable set above ends the
    // recursion: a child that is still root skips instead of starting yet another.
    auto r = grouptasks::RunProcess("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", self,
                                                "--gtest_filter=StepLimitsRun.ForksOverTheProcessLimitFailAsProcesses"},
                                    fs::temp_directory_path().string());
    ::unsetenv("STEP_LIMITS_TEST_UNPRIVILEGED");
    // Without gtest's start line the test never began, which says nothing about the limits, so
    // this skips. Once it has begun, its result counts.
    if (!r.started || r.output.find("[ RUN      ]") == std::string::npos) {
      GTEST_SKIP() << "no cgroup v2 is delegated here and RLIMIT_NPROC does not bind root; the test binary could not "
                      "be run as user 65534 either: "
                   << r.error << " " << r.output;
    }
    EXPECT_TRUE(r.Succeeded()) << r.output;
    // A skipped test also exits with success, but then gtest reports 0 tests passed; asking for 1
    // makes sure that the child really tested the limit.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return;
  }
  // A refused fork raises an exception; the finally block kills the children made so far, and the
  // exception then ends Python with a failure. Without a working limit all 50 forks would succeed
  // and the script would exit normally. The children leave through os._exit, so they never run the
  // parent's finally block.
  const std::string script =
      "import os, time\n"
      "kids = []\n"
      "try:\n"
      "    for _ in range(50):\n"
      "        pid = os.fork()\n"
      "        if pid == 0:\n"
      "            time.sleep(5); os._exit(0)\n"
      "        kids.append(pid)\n"
      "finally:\n"
      "    for k in kids: os.kill(k, 9)\n";
  auto r = Run("python3", {"-c", script}, {.maxProcesses = 4});
  EXPECT_FALSE(r.Succeeded()) << r.output;
  EXPECT_EQ(r.limitHit, LimitHit::Processes) << r.output;
}

}  // namespace
