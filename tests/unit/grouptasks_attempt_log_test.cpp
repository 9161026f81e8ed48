// The log file of one run of a step: a time prefix on every line however the output is chunked,
// the cap cut on a UTF-8 boundary with the lines that say so, the copy without prefixes, and the
// retention sweep.
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "grouptasks/attempt_log.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using grouptasks::AttemptLogWriter;

// Takes over the descriptor and closes it. pread starts at offset 0 wherever the descriptor
// stands, and a file shorter than the announced size fails the expectation.
std::string ReadFd(int fd, std::uint64_t size) {
  std::string out(size, '\0');
  EXPECT_EQ(::pread(fd, out.data(), size, 0), static_cast<ssize_t>(size));
  ::close(fd);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttemptLog : public testing::Test {
 protected:
  // The variable must be set before anything in the process asks for the folder, since a later
  // change would have no effect.
  static void SetUpTestSuite() {
    // The folder setting is read once, on first use.
    static const std::string root = (fs::temp_directory_path() / ("attempt-logs-" + util::NewUuidV4())).string() + "/";
    fs::create_directories(root);
    ::setenv(config::kGroupTasksLogsFolderEnv, root.c_str(), 1);
    // Forces that first read here and stops the suite if another folder was already in use, before
    // TearDownTestSuite could remove the wrong one.
    ASSERT_EQ(config::GroupTasksLogsFolder(), root);
  }
  static void TearDownTestSuite() { fs::remove_all(config::GroupTasksLogsFolder()); }

  // gtest builds a new fixture object for each test, so each works in a task folder of its own.
  std::string task_ = util::NewUuidV4();
};

// Strips what every line starts with; a line without a prefix fails the match.
std::string Unstamp(const std::string& text) {
  // The first group holds the line break before a stamp, or nothing at the start of the text, and
  // "$1" puts it back so that only the stamp disappears.
  static const std::regex prefix(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
  std::string out = std::regex_replace(text, prefix, "$1");
  return out;
}

TEST_F(AttemptLog, EveryLineIsStampedHoweverTheOutputIsChunkedAndTheCopyDropsTheStamps) {
  const std::string attempt = util::NewUuidV4();
  {
    AttemptLogWriter log(task_, attempt, 1 << 20);
    // The chunks split a word, contain an empty line and end without a line break. AppendLine must
    // first finish that open line, so that the exit code starts on its own.
    for (std::string_view chunk : {"one\ntw", "o", "\n\nthree", "\n", "four (no newline)"}) log.Append(chunk);
    log.AppendLine("Exit code: 3");
    // The sizes match while the writer is still open, so what was appended has already reached the
    // file.
    EXPECT_EQ(log.Bytes(), fs::file_size(grouptasks::AttemptLogPath(task_, attempt)));
  }
  const std::string expected = "one\ntwo\n\nthree\nfour (no newline)\nExit code: 3\n";
  std::string stored = ReadFile(grouptasks::AttemptLogPath(task_, attempt));
  // Six lines carry six stamps; the empty line between "two" and "three" has one too.
  EXPECT_EQ(stored.size(), expected.size() + 6 * grouptasks::kLogTimePrefixBytes);
  EXPECT_EQ(Unstamp(stored), expected);

  auto plain = grouptasks::OpenAttemptLog(task_, attempt, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ReadFd(plain->fd, plain->size), expected);
  auto stamped = grouptasks::OpenAttemptLog(task_, attempt, true);
  ASSERT_TRUE(stamped);
  EXPECT_EQ(ReadFd(stamped->fd, stamped->size), stored);
  auto missing = grouptasks::OpenAttemptLog(task_, util::NewUuidV4(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found");
  // The task id becomes part of a path, so one that climbs out of the logs folder is refused.
  EXPECT_FALSE(grouptasks::OpenAttemptLog("../" + task_, attempt, true));
}

TEST_F(AttemptLog, StrippingCarriesAPrefixSplitAcrossChunks) {
  const std::string stored = grouptasks::LogTimePrefix(util::Now()) + "a\n" + grouptasks::LogTimePrefix(util::Now()) +
                             "b\n";
  ASSERT_EQ(grouptasks::LogTimePrefix(util::Now()).size(), grouptasks::kLogTimePrefixBytes);
  // Tries each cut position, including both ends, where one of the two pieces is empty.
  for (std::size_t split = 0; split <= stored.size(); ++split) {
    // Starts as true because a stored log begins with a stamp. The same variable goes into both
    // calls, which is how the second knows whether the cut fell inside a stamp.
    bool inPrefix = true;
    std::string out;
    grouptasks::StripTimePrefixes(std::string_view(stored).substr(0, split), inPrefix, out);
    grouptasks::StripTimePrefixes(std::string_view(stored).substr(split), inPrefix, out);
    EXPECT_EQ(out, "a\nb\n") << split;
  }
}

TEST_F(AttemptLog, TheCapCutsOnACharacterBoundaryAndCountsWhatWasDropped) {
  const std::string attempt = util::NewUuidV4();
  const std::uint64_t cap = grouptasks::kLogTimePrefixBytes + 3;  // the prefix, "ab" and half of "é"
  {
    AttemptLogWriter log(task_, attempt, cap);
    // The literal is broken after \xa9 because the compiler would otherwise read "cd" as further
    // hex digits.
    log.Append("ab\xc3\xa9" "cd\n");
    log.Append("later\n");
    log.AppendLine("Exit code: 0");
  }
  std::string text = Unstamp(ReadFile(grouptasks::AttemptLogPath(task_, attempt)));
  // The limit is 30 + 3 = 33 bytes and would split the two bytes of "é", so the text ends at "ab".
  // Dropped are "é", "cd" and the line break (5 bytes) and "later" with its break (6), 11 in all.
  // The exit code is written in spite of the limit.
  EXPECT_EQ(text, "ab\n"
                  "[log cut here: it reached the limit of 33 bytes; later output is not kept]\n"
                  "Exit code: 0\n"
                  "[11 bytes of output were not kept]\n");
}

TEST_F(AttemptLog, TheSweepRemovesOnlyLogsPastTheirRetention) {
  const std::string oldAttempt = util::NewUuidV4(), newAttempt = util::NewUuidV4();
  const std::string lonelyTask = util::NewUuidV4(), lonely = util::NewUuidV4();
  for (const auto& [task, attempt] : std::vector<std::pair<std::string, std::string>>{
           {task_, oldAttempt}, {task_, newAttempt}, {lonelyTask, lonely}}) {
    AttemptLogWriter log(task, attempt, 1024);
    log.Append("x\n");
  }
  // Sets the files' times back three days, which puts them between the two retention periods tried
  // below: 4 days keeps them, 2 days removes both.
  struct utimbuf back {};
  back.actime = back.modtime = ::time(nullptr) - 3 * 86400;
  ASSERT_EQ(::utime(grouptasks::AttemptLogPath(task_, oldAttempt).c_str(), &back), 0);
  ASSERT_EQ(::utime(grouptasks::AttemptLogPath(lonelyTask, lonely).c_str(), &back), 0);

  EXPECT_EQ(grouptasks::SweepAttemptLogs(0, std::chrono::system_clock::now()), 0u);  // 0: kept for ever
  EXPECT_EQ(grouptasks::SweepAttemptLogs(4, std::chrono::system_clock::now()), 0u);
  EXPECT_EQ(grouptasks::SweepAttemptLogs(2, std::chrono::system_clock::now()), 2u);
  EXPECT_FALSE(fs::exists(grouptasks::AttemptLogPath(task_, oldAttempt)));
  EXPECT_TRUE(fs::exists(grouptasks::AttemptLogPath(task_, newAttempt)));
  EXPECT_FALSE(fs::exists(grouptasks::AttemptLogFolder(lonelyTask)));  // left empty, so removed

  // Removes the task's folder together with the recent log that the sweep had kept.
  EXPECT_TRUE(grouptasks::DeleteAttemptLogs(task_));
  EXPECT_FALSE(fs::exists(grouptasks::AttemptLogFolder(task_)));
}

}  // namespace
