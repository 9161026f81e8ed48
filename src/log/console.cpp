/*
 * Renders a log record as a coloured terminal line or as a line of JSON, and fits both to spdlog's
 * formatter interface. A formatter's format call passes level, time and payload to the matching
 * Format function, then appends the finished string to spdlog's buffer. AppendJsonString does the
 * escaping for JSON lines and also for the audit request bodies. The formatters hold no state, so
 * a clone is simply a new object.
 */
#include "log/console.hpp"

#include <ctime>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "util/strings.hpp"

namespace logging {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGrey = "\x1b[90m";

std::string_view LevelColour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";    // magenta
    case spdlog::level::debug: return "\x1b[33m";    // yellow
    case spdlog::level::info: return "\x1b[32m";     // green
    case spdlog::level::warn: return "\x1b[31m";     // red
    case spdlog::level::err: return "\x1b[1;31m";    // bold red
    case spdlog::level::critical: return "\x1b[1;31m";
    // Other levels get no colour, but FormatConsoleLine still writes the reset code after the tag,
    // which is harmless.
    default: return "";
  }
}

std::string Clock(std::chrono::system_clock::time_point time) {
  std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // Fills the caller's own tm, where localtime would share one buffer between threads that log at
  // the same time.
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The view borrows the record's bytes, so it must not outlive msg.
std::string_view Payload(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

void Append(spdlog::memory_buf_t& dest, const std::string& line) {
  dest.append(line.data(), line.data() + line.size());
}

}  // namespace

std::string_view LevelTag(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRC";
    case spdlog::level::debug: return "DBG";
    case spdlog::level::info: return "INF";
    case spdlog::level::warn: return "WRN";
    case spdlog::level::err: return "ERR";
    case spdlog::level::critical: return "FTL";
    default: return "???";
  }
}

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warn";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "fatal";
    default: return "";
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // The index moves inside the body, by one for ASCII or a bad byte and by the sequence length for
  // valid multi-byte text.
  for (size_t i = 0; i < text.size();) {
    // Without the cast, bytes from 0x80 up could be negative and pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = util::Utf8SequenceLength(text, i);
    if (len == 0) {
      out += "\\ufffd";  // one replacement per bad byte, so nothing after it is swallowed
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

std::string FormatConsoleLine(spdlog::level::level_enum level,
                              std::chrono::system_clock::time_point time,
                              std::string_view message) {
  std::string line;
  // The fixed parts take at most 34 bytes: 13 for colours and clock up to the first reset, 4 for
  // that reset, 1 space, 7 for bold red, 3 for the tag, 4 for the second reset, 1 space and 1
  // newline. One allocation is therefore enough.
  line.reserve(message.size() + 40);
  line += kDarkGrey;
  line += Clock(time);
  line += kReset;
  line += ' ';
  line += LevelColour(level);
  line += LevelTag(level);
  line += kReset;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string FormatJsonLine(spdlog::level::level_enum level,
                           std::chrono::system_clock::time_point time, std::string_view message) {
  // The cast truncates, so 1709647402.9 seconds is written as 1709647402.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::string line;
  // With ten-digit seconds and a five-letter level the fixed parts take 49 bytes. Escapes lengthen
  // the message and may make the string grow again.
  line.reserve(message.size() + 50);
  line += "{\"level\":";
  AppendJsonString(line, LevelName(level));
  line += ",\"time\":";
  line += std::to_string(secs);
  line += ",\"message\":";
  AppendJsonString(line, message);
  line += "}\n";
  return line;
}

void ConsoleFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  Append(dest, FormatConsoleLine(msg.level, msg.time, Payload(msg)));
}

std::unique_ptr<spdlog::formatter> ConsoleFormatter::clone() const {
  return std::make_unique<ConsoleFormatter>();
}

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  Append(dest, FormatJsonLine(msg.level, msg.time, Payload(msg)));
}

std::unique_ptr<spdlog::formatter> JsonFormatter::clone() const {
  return std::make_unique<JsonFormatter>();
}

std::unique_ptr<spdlog::formatter> MakeFormatter(bool colorized) {
  if (colorized) return std::make_unique<ConsoleFormatter>();
  return std::make_unique<JsonFormatter>();
}

}  // namespace logging
