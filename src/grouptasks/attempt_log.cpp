/*
 * Stores the output of an attempt in an append-only file whose lines begin with a local time
 * stamp, and opens, strips and removes such files. AttemptLogWriter opens the file in its
 * constructor; Append and AppendLine add stamps and hand the text to write(), which counts the
 * bytes and gives the descriptor up on a failure. A negative fd_ turns later calls into no-ops, so
 * a broken log does not stop its caller. The writer takes no lock, so its calls must not overlap.
 * OpenAttemptLog returns a descriptor that the caller has to close, either of the log itself or of
 * an unnamed copy without stamps.
 */
#include "grouptasks/attempt_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"

namespace grouptasks {
namespace {

// Bytes read and written at a time when a log is copied without its prefixes.
constexpr std::size_t kCopyChunk = 64 * 1024;

// Reads errno when called, so it must come before any call that could change it, such as close.
std::string errnoText(const char* what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Writes all of `data`; false on a failure (errno set), with `written` saying how much went out.
bool writeAll(int fd, const char* data, std::size_t size, std::size_t* written = nullptr) {
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Set on failure too, so the caller can count the part that did reach the file.
  if (written != nullptr) *written = done;
  return ok;
}

// An unlinked temporary file in `folder`; -1 (errno set) when none can be made.
int temporaryFile(const std::string& folder) {
  // The file has no name, so it vanishes when its last descriptor is closed. It is opened for
  // reading as well because the caller reads the copy back through this descriptor.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string name = folder + (folder.ends_with('/') ? "" : "/") + ".strip-XXXXXX";
  // mkostemp replaces the X characters inside the string itself, so the unlink below sees the real
  // name.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// The log in `fd` (of `size` bytes) copied without the time prefixes into a temporary file in
// `folder`, in chunks; the copy's descriptor and size.
util::Result<OpenedLog> strippedCopy(int fd, std::uint64_t size, const std::string& folder) {
  int copy = temporaryFile(folder);
  if (copy < 0) return util::Fail(errnoText("create a temporary file in", folder));
  auto buf = std::make_unique<char[]>(kCopyChunk);
  std::string out;
  // A log begins with a stamp. The flag lives outside the loop so that a stamp split between two
  // chunks is still removed whole.
  bool inPrefix = true;
  std::uint64_t written = 0, left = size;
  while (left > 0) {
    // pread leaves the offset of fd alone, so a failed copy can be tried again from the start in
    // another folder. The fixed size also ends the loop when the log is still growing.
    ssize_t n = ::pread(fd, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, left)),
                        static_cast<off_t>(size - left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // cut shorter meanwhile: what was there
    left -= static_cast<std::uint64_t>(n);
    out.clear();
    StripTimePrefixes(std::string_view(buf.get(), static_cast<std::size_t>(n)), inPrefix, out);
    if (!writeAll(copy, out.data(), out.size())) {
      std::string err = errnoText("write a temporary copy in", folder);
      ::close(copy);
      return util::Fail(err);
    }
    written += out.size();
  }
  // The writes left the copy's offset at its end, so a reader has to pass its own offset or seek
  // back first.
  return OpenedLog{copy, written};
}

// The length of the longest start of `text` that fits into `room` and does not end inside a
// UTF-8 sequence.
std::size_t fitUtf8(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  // text[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With "aé" (3 bytes) and room 2, n drops to 1 and only "a" is kept.
  std::size_t n = room;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

// Does not check the id; the functions here that touch files do so with IsSafeGroupId before they
// use the path.
std::string AttemptLogFolder(const std::string& groupTaskId) {
  return config::GroupTasksLogsFolder() + groupTaskId + "/";
}

std::string AttemptLogPath(const std::string& groupTaskId, const std::string& attemptId) {
  return AttemptLogFolder(groupTaskId) + attemptId + ".log";
}

std::string LogTimePrefix(util::Time t) {
  using namespace std::chrono;
  util::LocalParts p = util::ToLocal(t);
  // The local clock fields are read as if they were UTC, so the difference to the real instant is
  // the zone offset: 14:00 local at 12:00 UTC gives 120 minutes, written +02:00.
  sys_time<milliseconds> asUtc = sys_days{year{p.year} / p.month / p.day} + hours{p.hour} + minutes{p.minute} +
                                 seconds{p.second} + milliseconds{p.millisecond};
  auto offsetMinutes = duration_cast<minutes>(asUtc - t).count();
  char sign = offsetMinutes < 0 ? '-' : '+';
  // The sign is kept apart because / and % would both give negative parts: -210 becomes '-', 3 and
  // 30, that is -03:30.
  if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
  // Other code depends on this layout: stamp() overwrites the milliseconds at positions 20 to 22,
  // and StripTimePrefixes takes the first blank as the end of the stamp.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02} ", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.millisecond, sign, offsetMinutes / 60, offsetMinutes % 60);
}

AttemptLogWriter::AttemptLogWriter(const std::string& groupTaskId, const std::string& attemptId,
                                   std::uint64_t maxBytes)
    : maxBytes_(maxBytes) {
  // An empty id means that no log is wanted: nothing is opened and no error is set.
  if (groupTaskId.empty()) return;
  // Ids are ours (UUIDs), but the path is built from them: only plain names.
  if (!IsSafeGroupId(groupTaskId) || !IsSafeGroupId(attemptId)) {
    error_ = "not a plain file name";
    return;
  }
  path_ = AttemptLogPath(groupTaskId, attemptId);
  std::string folder = AttemptLogFolder(groupTaskId);
  // mkdir makes one level only, so the logs root has to exist already. EEXIST is normal once the
  // group task has a log folder.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = std::strerror(errno);
    spdlog::error("Failed to create the step log folder, err: {}", errnoText("mkdir", folder));
    return;
  }
  // O_APPEND puts output behind whatever the file already holds; O_NOFOLLOW makes the open fail
  // when the name is a symbolic link.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    spdlog::error("Failed to create the step log, err: {}", errnoText("open", path_));
  }
}

AttemptLogWriter::~AttemptLogWriter() { Close(); }

void AttemptLogWriter::stamp(std::string& out) {
  util::Time now = util::Now();
  auto second = std::chrono::floor<std::chrono::seconds>(now);
  // The full prefix is formatted again only when the second changes, in either direction; output
  // within one second reuses it.
  if (prefix_.empty() || second != prefixSecond_) {
    prefix_ = LogTimePrefix(now);
    prefixSecond_ = second;
  } else {
    // Same second: only the milliseconds change.
    auto ms = static_cast<unsigned>((now - second).count());
    // 47 ms gives '0', '4', '7'. The digits are right only while util::Time counts in
    // milliseconds.
    prefix_[20] = static_cast<char>('0' + ms / 100);
    prefix_[21] = static_cast<char>('0' + ms / 10 % 10);
    prefix_[22] = static_cast<char>('0' + ms % 10);
  }
  out += prefix_;
}

void AttemptLogWriter::write(const std::string& data) {
  if (fd_ < 0 || data.empty()) return;
  std::size_t written = 0;
  bool ok = writeAll(fd_, data.data(), data.size(), &written);
  // A partial write counts as well, so the limit is measured against what really went out.
  bytes_ += written;
  if (!ok) {
    error_ = std::strerror(errno);
    spdlog::error("Failed to write the step log, err: {}", errnoText("write", path_));
    ::close(fd_);
    // Later calls now return at once, so a full disk gives one error line, not one per chunk.
    fd_ = -1;
  }
}

void AttemptLogWriter::Append(std::string_view chunk) {
  if (fd_ < 0 || chunk.empty()) return;
  if (cut_) {
    droppedBytes_ += chunk.size();
    return;
  }
  buffer_.clear();
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    // The stamp is added when the first byte of a line arrives, not after the newline before it.
    // "ab" followed by "c\n" thus gets one stamp, and a chunk ending in a newline leaves no lone
    // stamp behind.
    if (atLineStart_) {
      stamp(buffer_);
      atLineStart_ = false;
    }
    std::size_t nl = chunk.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? chunk.size() : nl + 1;
    std::string_view piece = chunk.substr(pos, end - pos);
    // Stamps count towards the limit: with a maximum of 100, 40 bytes written and 30 in the
    // buffer, 30 are left. The comparison comes first because the unsigned subtraction would wrap
    // when a stamp has passed the limit.
    std::uint64_t room = bytes_ + buffer_.size() < maxBytes_ ? maxBytes_ - bytes_ - buffer_.size() : 0;
    if (piece.size() > room) {
      std::size_t fits = fitUtf8(piece, static_cast<std::size_t>(room));
      buffer_.append(piece.substr(0, fits));
      // Everything from the cut to the end of this chunk is lost: size 50, pos 20 and fits 10 make
      // 20 bytes.
      droppedBytes_ += chunk.size() - pos - fits;
      cut_ = true;
      // Must go out before AppendLine, which writes directly, or the notice would stand before the
      // output it follows.
      write(buffer_);
      AppendLine(fmt::format("[log cut here: it reached the limit of {} bytes; later output is not kept]", maxBytes_));
      return;
    }
    buffer_.append(piece);
    if (nl != std::string_view::npos) atLineStart_ = true;
    pos = end;
  }
  write(buffer_);
}

// Ignores the limit and cut_, so that notices still get in after the cut; the file can end
// slightly larger than maxBytes_.
void AttemptLogWriter::AppendLine(std::string_view line) {
  if (fd_ < 0) return;
  std::string out;
  // Ends an unfinished output line first, so the notice starts on a line of its own.
  if (!atLineStart_) out += '\n';
  stamp(out);
  out.append(line);
  out += '\n';
  atLineStart_ = true;
  write(out);
}

void AttemptLogWriter::Close() {
  if (fd_ < 0) return;
  if (cut_ && droppedBytes_ > 0) AppendLine(fmt::format("[{} bytes of output were not kept]", droppedBytes_));
  // Tested again because the AppendLine above may have failed and closed the descriptor already.
  // With fd_ at -1, the destructor can follow an explicit Close.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Start with inPrefix true and pass the same variable for each following chunk; text is added to
// out without clearing it.
void StripTimePrefixes(std::string_view chunk, bool& inPrefix, std::string& out) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    if (inPrefix) {
      std::size_t space = chunk.find(' ', pos);
      if (space == std::string_view::npos) return;  // the prefix goes on in the next chunk
      inPrefix = false;
      pos = space + 1;
      continue;
    }
    std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The line goes on in the next chunk, so inPrefix stays false and its text is not mistaken
      // for a stamp.
      out.append(chunk.substr(pos));
      return;
    }
    out.append(chunk.substr(pos, nl + 1 - pos));
    inPrefix = true;
    pos = nl + 1;
  }
}

util::Result<OpenedLog> OpenAttemptLog(const std::string& groupTaskId, const std::string& attemptId, bool timestamps) {
  if (!IsSafeGroupId(groupTaskId) || !IsSafeGroupId(attemptId)) return util::Fail("not found");
  const std::string path = AttemptLogPath(groupTaskId, attemptId);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return util::Fail("not found");
    return util::Fail(errnoText("open", path));
  }
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::Fail("not found");
  }
  // The size is that of this moment; a log still being written can grow past it.
  if (timestamps) return OpenedLog{fd, static_cast<std::uint64_t>(st.st_size)};

  // Beside the logs, or, when that file system is full, in the system's temporary folder.
  auto copy = strippedCopy(fd, static_cast<std::uint64_t>(st.st_size), AttemptLogFolder(groupTaskId));
  if (!copy) {
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (!ec) {
      auto elsewhere = strippedCopy(fd, static_cast<std::uint64_t>(st.st_size), tmp);
      // Replaced only on success, so when both attempts fail the caller gets the error of the
      // first folder.
      if (elsewhere) copy = elsewhere;
    }
  }
  ::close(fd);
  return copy;
}

std::size_t SweepAttemptLogs(int retentionDays, std::chrono::system_clock::time_point now) {
  if (retentionDays <= 0) return 0;
  namespace fs = std::filesystem;
  const auto keep = std::chrono::hours(24) * retentionDays;
  const std::string root = config::GroupTasksLogsFolder();
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator groups(root, ec);
  if (ec) {
    spdlog::error("Failed to read the step logs folder {}, err: {}", root, ec.message());
    return 0;
  }
  for (; groups != fs::directory_iterator(); groups.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    // is_directory follows links, so the second test is what keeps the sweep out of folders that
    // are only linked here.
    if (!groups->is_directory(typeError) || groups->is_symlink(typeError)) continue;
    const fs::path folder = groups->path();
    bool empty = true;
    std::error_code listError;
    for (fs::directory_iterator f(folder, listError); !listError && f != fs::directory_iterator();
         f.increment(listError)) {
      struct stat st {};
      // lstat does not follow links either. Anything but a regular file is left alone and keeps
      // its folder.
      if (::lstat(f->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        empty = false;
        continue;
      }
      auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      // The age counts from the last write, so a log still receiving output stays. A file that
      // can't be removed marks the folder as not empty.
      if (now - written > keep && ::unlink(f->path().c_str()) == 0) {
        ++removed;
      } else {
        empty = false;
      }
    }
    // rmdir refuses a folder that has gained a file since the listing, so a new log is not lost.
    if (empty && !listError) ::rmdir(folder.c_str());
  }
  if (removed > 0) spdlog::info("Removed {} step logs older than {} days", removed, retentionDays);
  return removed;
}

bool DeleteAttemptLogs(const std::string& groupTaskId) {
  if (!IsSafeGroupId(groupTaskId)) return false;
  std::error_code ec;
  // The id is checked first because this delete is recursive and its path is built from the id. A
  // folder that does not exist is no error, so the result is then true.
  std::filesystem::remove_all(AttemptLogFolder(groupTaskId), ec);
  if (ec) {
    spdlog::error("Failed to delete the step logs of groupTaskId {}, err: {}", groupTaskId, ec.message());
    return false;
  }
  return true;
}

}  // namespace grouptasks
