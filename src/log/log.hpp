#pragma once
// Console log: spdlog's default logger, configured by InitLogger. Call spdlog::debug/info/error
// directly with fmt-style formats. Audit lines: AddSystemLog / AddGroupTasksLog.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace logging {

// Console log to standard error: debug level when `debug`, else info; console lines when
// `colorized`, else JSON lines.
void InitLogger(bool debug, bool colorized);

// Base URL of the log manager server; audit lines go to it + "/v1/log". Read at each audit
// call, so it may be set (normally once, after loading the settings) at any time.
void SetLogManagerServerUrl(std::string url);
std::string LogManagerServerUrl();

// Audit lines, forwarded to the log manager in the background. The caller never waits.
void AddSystemLog(std::string text);
void AddGroupTasksLog(std::string text);

template <class... Args>
void AddSystemLog(fmt::format_string<Args...> format, Args&&... args) {
  AddSystemLog(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void AddGroupTasksLog(fmt::format_string<Args...> format, Args&&... args) {
  AddGroupTasksLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
