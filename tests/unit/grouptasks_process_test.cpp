// Child processes: exit statuses and their error texts, combined output, what the child
// inherits (stdin, descriptors, session) and the bounds on kept output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grouptasks/process.hpp"
#include "grouptasks/running_steps.hpp"
#include "util/strings.hpp"

namespace {

using namespace std::chrono_literals;
using grouptasks::KeepTail;
using grouptasks::ProcessResult;
using grouptasks::RunProcess;

// Runs a piece of shell script as the child. Inside it, $$ is the child's own process id, so "kill
// -9 $$" makes the child end itself by a signal.
ProcessResult Sh(const std::string& script, const std::string& dir = "") {
  return RunProcess("sh", {"-c", script}, dir);
}

TEST(GrouptasksProcess, ExitStatusesReadLikeExecErrors) {
  struct Case {
    std::string script;
    int exitCode;
    std::string error;
  };
  // A child ended by a signal has no exit status, so its code is -1 and the text names the signal.
  // It still counts as started.
  const std::vector<Case> cases = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"kill -9 $$", -1, "signal: killed"},
      {"kill -15 $$", -1, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto r = Sh(c.script);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.error, c.error) << c.script;
    EXPECT_EQ(r.Succeeded(), c.error.empty()) << c.script;
  }
}

TEST(GrouptasksProcess, MissingProgramOrFolderDoesNotStart) {
  auto r = RunProcess("no-such-program-for-dashboard-tests", {}, "");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "exec: \"no-such-program-for-dashboard-tests\": executable file not found in $PATH");
  EXPECT_TRUE(r.output.empty());

  // The folder appears in the message as it was given, trailing slash included.
  auto d = Sh("true", "/no/such/folder/");
  EXPECT_FALSE(d.started);
  EXPECT_EQ(d.error, "chdir /no/such/folder/: no such file or directory");
}

TEST(GrouptasksProcess, OutputIsCombinedInWriteOrderWithEmptyStdinAndOwnFolder) {
  // The echo to stderr sits between two to stdout, so separate pipes could mix up the order. cat
  // would wait for ever if its stdin stayed open without data.
  auto r = Sh("echo a; echo b >&2; echo c; cat; pwd");
  ASSERT_TRUE(r.Succeeded()) << r.error;
  // The temporary folder may be reached through a link; the resolved path is the one that pwd can
  // be compared with.
  std::string tmp = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  auto inTmp = Sh("pwd", tmp + "/");
  EXPECT_EQ(inTmp.output, tmp + "\n");
  EXPECT_EQ(r.output.substr(0, 6), "a\nb\nc\n");  // cat read nothing from stdin
}

TEST(GrouptasksProcess, ChildGetsNoDescriptorsOfOursAndItsOwnSession) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // 0 to 2 are the child's own standard streams and are open there in any case, so a lower number
  // would prove nothing.
  ASSERT_GE(fd, 3);
  auto r = Sh("if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo closed; fi");
  ::close(fd);
  EXPECT_EQ(r.output, "closed\n");

  // Through env: "python3" itself would make the group tasks' Python environment first.
  auto s = RunProcess("/usr/bin/env", {"python3", "-c", "import os; print(os.getsid(0) == os.getpid())"}, "");
  ASSERT_TRUE(s.Succeeded()) << s.error;
  EXPECT_EQ(s.output, "True\n");
}

// The pipe closes before the child exits: its exit is still waited for, under the time limit.
TEST(GrouptasksProcess, ChildThatClosedItsOutputIsWaitedForUntilItExits) {
  struct Case {
    std::string script;
    double timeoutSeconds;
    std::string output;
    int exitCode;
    grouptasks::ProcessEnd end;
  };
  // In the first two rows a limit of 0 does not cut the run short: the 0.3 s sleep finishes and
  // the exit code, 4 in the first, arrives. In the last row the limit of 0.3 s ends a sleep of 30
  // s after the pipe has closed, and the output written before is kept.
  const std::vector<Case> cases = {
      {"echo before; exec >/dev/null 2>&1; sleep 0.3; exit 4", 0, "before\n", 4, grouptasks::ProcessEnd::Normal},
      {"exec >&- 2>&-; sleep 0.3", 0, "", 0, grouptasks::ProcessEnd::Normal},
      {"echo before; exec >/dev/null 2>&1; sleep 30", 0.3, "before\n", -1, grouptasks::ProcessEnd::TimedOut},
  };
  for (const auto& c : cases) {
    grouptasks::ProcessOptions options;
    options.timeoutSeconds = c.timeoutSeconds;
    auto r = RunProcess("sh", {"-c", c.script}, "", options);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.end, c.end) << c.script;
  }
}

// With SIGCHLD ignored (a disposition that survives exec) the kernel reaps the child itself:
// the run ends with an error instead of waiting for ever.
TEST(GrouptasksProcess, ChildReapedElsewhereEndsTheRun) {
  // The disposition belongs to the whole process, so the old one is saved here and put back before
  // the checks.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto r = Sh("echo done");
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.output, "done\n");
  // This is the system's text for ECHILD. The output was still read in full, but without an exit
  // status the run does not count as a success.
  EXPECT_EQ(r.error, "wait: no child processes");
  EXPECT_FALSE(r.Succeeded());
}

TEST(GrouptasksProcess, KeepsOnlyTheTailPastTheCap) {
  // 5000 letters and the 3 of "END" make 5003 bytes. With a cap of 1000, the first 4003 are
  // dropped and the end is kept, so "END" stands at position 997.
  auto r = RunProcess("sh", {"-c", "head -c 5000 /dev/zero | tr '\\0' a; printf END"}, "", 1000);
  ASSERT_TRUE(r.Succeeded()) << r.error;
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_EQ(r.droppedBytes, 4003u);
  EXPECT_EQ(r.output.substr(997), "END");
}

TEST(GrouptasksProcess, TimeLimitAndStopEndTheWholeGroup) {
  grouptasks::ProcessOptions limited;
  limited.timeoutSeconds = 0.2;
  // The sleep would last 30 s. The error names SIGTERM, which was enough to end it.
  auto timedOut = RunProcess("sleep", {"30"}, "", limited);
  EXPECT_EQ(timedOut.end, grouptasks::ProcessEnd::TimedOut);
  EXPECT_FALSE(timedOut.Succeeded());
  EXPECT_EQ(timedOut.error, "signal: terminated");

  // A grandchild in the background that closed the pipe: the stop still waits for it.
  grouptasks::StopSignal stop;
  // The callback adds to the text while this thread reads it, so both take the lock; output()
  // returns a copy made under it.
  std::mutex mu;
  std::string seen;
  grouptasks::ProcessOptions options;
  options.stop = &stop;
  options.onOutput = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    seen.append(chunk);
  };
  grouptasks::ProcessResult stopped;
  // RunProcess returns only when the child has ended, so it needs a thread of its own for the stop
  // to be requested meanwhile.
  std::thread runner([&] {
    // Prints the shell's process id and that of the background sleep; wait then keeps the shell
    // alive until the stop.
    stopped = RunProcess("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $$ $!; wait"}, "", options);
  });
  auto output = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  // Waits up to 5 s for the line break, so that both numbers are complete before they are read.
  for (int i = 0; i < 500 && output().find('\n') == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  int shell = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(output().c_str(), "%d %d", &shell, &grandchild), 2) << output();
  // The first request wins: the second returns false and its reason does not replace the first, as
  // the stopReason check below shows.
  EXPECT_TRUE(stop.Request("stopped by test"));
  EXPECT_FALSE(stop.Request("second reason"));
  runner.join();
  EXPECT_EQ(stopped.end, grouptasks::ProcessEnd::Stopped);
  EXPECT_EQ(stopped.stopReason, "stopped by test");
  // What the callback received piece by piece is the same text as the collected output.
  EXPECT_EQ(stopped.output, output());
  // The background sleep is in the shell's group: none of it is left.
  EXPECT_GT(grandchild, 0);
  // The shell leads its own process group, so its process id is also the group's id, and the check
  // covers the sleep it left in the background.
  EXPECT_FALSE(grouptasks::ProcessGroupAlive(shell));

  // A stop that came first starts nothing.
  auto never = RunProcess("sh", {"-c", "echo ran"}, "", options);
  EXPECT_FALSE(never.started);
  EXPECT_EQ(never.end, grouptasks::ProcessEnd::Stopped);
  EXPECT_EQ(never.stopReason, "stopped by test");
}

TEST(GrouptasksLiveOutput, SlicesStartAndEndOnCharacterBoundaries) {
  // Characters therefore start at bytes 0, 1, 2, 4 and 7, and the text ends at 11; the table below
  // is built on these positions.
  const std::string text = "ab\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E";  // a b ä € 𝄞: 1+1+2+3+4 bytes
  struct Case {
    const char* name;
    std::string_view text;
    // Both are positions in the whole output: offset is where the given text begins, from is where
    // the reader wants to go on.
    std::uint64_t offset, from;
    std::size_t max;
    bool final;
    std::uint64_t wantOffset;
    std::size_t wantLength;
  };
  // Nine bytes hold half of the last character: it is held back, leaving 7, unless the output is
  // final. A cap of 6 would start at byte 5, inside the three-byte character, so the slice moves
  // on to 7 and has 4 bytes. A cap of 8 would start at byte 3, inside ä, and moves on to 4. A
  // reader asking from 0 when the text begins at 1000 gets it from 1000.
  const Case cases[] = {
      {"everything", text, 0, 0, 100, false, 0, 11},
      {"from the last end", text, 0, 4, 100, false, 4, 7},
      {"incomplete end waits", std::string_view(text).substr(0, 9), 0, 0, 100, false, 0, 7},
      {"incomplete end goes out at the end", std::string_view(text).substr(0, 9), 0, 0, 100, true, 0, 9},
      {"cap keeps the newest, from a boundary", text, 0, 0, 6, false, 7, 4},
      {"cap inside a two-byte character", text, 0, 0, 8, false, 4, 7},
      {"text that starts later in the output", text, 1000, 0, 100, false, 1000, 11},
      {"nothing new", text, 0, 11, 100, false, 11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slice = grouptasks::SliceOutput(c.text, c.offset, c.from, c.max, c.final);
    EXPECT_EQ(slice.offset, c.wantOffset);
    EXPECT_EQ(slice.length, c.wantLength);
  }
}

TEST(GrouptasksKeepTail, CutsTheFrontOnACharacterBoundary) {
  EXPECT_EQ(KeepTail("short", 100), "short");

  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xC3\xA4";  // 200 bytes of two-byte characters
  text += "the end";
  // The text has 200 + 7 = 207 bytes. The limit of 60 includes the marker line, so less than that
  // is left for the tail.
  std::string cut = KeepTail(text, 60);
  EXPECT_LE(cut.size(), 60u);
  ASSERT_TRUE(cut.starts_with("[... ")) << cut;
  auto markerEnd = cut.find("\n");
  std::string tail = cut.substr(markerEnd + 1);
  EXPECT_TRUE(tail.ends_with("the end"));
  EXPECT_TRUE(util::IsValidUtf8(tail));
  // The number starts after the five characters of "[... ". Together with the tail it must give
  // 207 again, so bytes dropped to reach a character boundary are counted too.
  std::size_t n = std::stoul(cut.substr(5));
  EXPECT_EQ(n + tail.size(), text.size());
  EXPECT_EQ(cut.substr(0, markerEnd + 1), "[... " + std::to_string(n) + " bytes cut ...]\n");

  // Bytes dropped earlier are counted in, even when the rest fits.
  EXPECT_EQ(KeepTail("tail", 100, 7), "[... 7 bytes cut ...]\ntail");
}

}  // namespace
