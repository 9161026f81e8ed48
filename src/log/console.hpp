#pragma once
// Console log line formats: coloured console lines and JSON lines, as spdlog formatters.
// The Format* functions render one record, so the formats can be checked without a sink.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace logging {

// Three-letter level tag of console lines: TRC, DBG, INF, WRN, ERR, FTL.
std::string_view LevelTag(spdlog::level::level_enum level);
// Level name of JSON lines: trace, debug, info, warn, error, fatal.
std::string_view LevelName(spdlog::level::level_enum level);

// Appends `text` as a JSON string (with quotes). Control characters are escaped and
// invalid UTF-8 bytes become U+FFFD, so the result is always valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

// "\x1b[90mHH:MM:SS\x1b[0m <coloured tag> message\n" with the local time.
std::string FormatConsoleLine(spdlog::level::level_enum level,
                              std::chrono::system_clock::time_point time, std::string_view message);
// {"level":"info","time":1709647402,"message":"..."}\n with whole Unix seconds.
std::string FormatJsonLine(spdlog::level::level_enum level,
                           std::chrono::system_clock::time_point time, std::string_view message);

class ConsoleFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// Console lines when `colorized`, JSON lines otherwise.
std::unique_ptr<spdlog::formatter> MakeFormatter(bool colorized);

}  // namespace logging
