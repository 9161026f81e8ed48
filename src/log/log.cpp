#include "log/log.hpp"

#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "log/audit.hpp"
#include "log/console.hpp"

namespace logging {

namespace {

std::mutex url_mu;
std::string log_manager_url;  // guarded by url_mu

void AddLog(std::string_view type, std::string_view text) {
  // Time and text are fixed here, so the line shows the moment of the event even when the
  // request is sent later or lines arrive out of order.
  LogManagerRequestBody body{std::string(type), {FormatAuditLine(text)}};
  LogManagerRequestClient("POST", LogManagerServerUrl() + "/v1/log",
                          MarshalLogManagerRequestBody(body));
}

}  // namespace

void InitLogger(bool debug, bool colorized) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(MakeFormatter(colorized));
  auto logger = std::make_shared<spdlog::logger>("dashboard", std::move(sink));
  logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(std::move(logger));
}

void SetLogManagerServerUrl(std::string url) {
  std::lock_guard lock(url_mu);
  log_manager_url = std::move(url);
}

std::string LogManagerServerUrl() {
  std::lock_guard lock(url_mu);
  return log_manager_url;
}

void AddSystemLog(std::string text) { AddLog(kAuditTypeSystem, text); }

void AddGroupTasksLog(std::string text) { AddLog(kAuditTypeGroupTasks, text); }

}  // namespace logging
