#pragma once
// The whole output of every run of a step, one append-only file per run (attempt) in
// config::GroupTasksLogsFolder() + groupTaskId + "/" + attemptId + ".log". Every line starts with
// the local time it was read, in RFC 3339 with milliseconds, and a space; the file is written as
// the output arrives and never held in memory whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace grouptasks {

// "2027-01-04T02:19:47.123+01:00 ": always this many bytes.
inline constexpr std::size_t kLogTimePrefixBytes = 30;

std::string AttemptLogFolder(const std::string& groupTaskId);
std::string AttemptLogPath(const std::string& groupTaskId, const std::string& attemptId);

// The line prefix for time t (exposed for tests).
std::string LogTimePrefix(util::Time t);

// Writes one attempt's file. Not thread-safe: the runner's reading thread appends output, the
// chain thread its own lines, one after the other. A file that cannot be created or written is
// reported once (error line) and the run goes on without it.
class AttemptLogWriter {
 public:
  // An empty groupTaskId gives a writer that writes nothing.
  AttemptLogWriter(const std::string& groupTaskId, const std::string& attemptId, std::uint64_t maxBytes);
  ~AttemptLogWriter();
  AttemptLogWriter(const AttemptLogWriter&) = delete;
  AttemptLogWriter& operator=(const AttemptLogWriter&) = delete;

  // Output of the script as read from its pipe: each line stamped with now. Past maxBytes the
  // output is cut, with a line saying so; what comes later is only counted.
  void Append(std::string_view chunk);
  // A line of the server's own (exit code, why a step ended) on a line of its own; never cut.
  void AppendLine(std::string_view line);
  // Closes the file; a cut output gets a last line with the number of bytes not kept.
  void Close();
  std::uint64_t Bytes() const { return bytes_; }
  // Why the file could not be created or written to its end (the system's text); empty when it was.
  const std::string& Error() const { return error_; }

 private:
  void write(const std::string& data);
  void stamp(std::string& out);

  int fd_ = -1;
  std::string path_;
  std::uint64_t maxBytes_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t droppedBytes_ = 0;
  bool atLineStart_ = true;
  bool cut_ = false;
  std::string error_;
  std::string buffer_;
  // The prefix of the last stamped second, reused within it.
  std::chrono::sys_seconds prefixSecond_{};
  std::string prefix_;
};

// The open file of an attempt's log for an answer: as stored with timestamps, else a copy with the
// prefix of every line taken off (made in chunks in an unlinked temporary file beside the logs, or
// in the system's temporary folder when that file system is full).
// The descriptor and its size; the error "not found" when there is no such file.
struct OpenedLog {
  int fd = -1;
  std::uint64_t size = 0;
};
util::Result<OpenedLog> OpenAttemptLog(const std::string& groupTaskId, const std::string& attemptId, bool timestamps);

// The text without the time prefix of each line (exposed for tests). `inPrefix` carries the
// state from one chunk to the next: true at the start of a file.
void StripTimePrefixes(std::string_view chunk, bool& inPrefix, std::string& out);

// Removes the log files not written for `retentionDays` days (0: none) and group task folders left
// empty; returns the number of files removed.
std::size_t SweepAttemptLogs(int retentionDays, std::chrono::system_clock::time_point now);

// Removes the log files of a group task (for code that deletes its rows).
bool DeleteAttemptLogs(const std::string& groupTaskId);

}  // namespace grouptasks
