#pragma once
// Audit lines and their forwarding to the log manager server.
//
// A caller formats its line and hands the request to an AuditForwarder, which returns at once.
// One background thread drives a libcurl multi handle with many requests in flight. Requests
// are bounded in time and in number, so a log manager that hangs costs bounded memory; lines
// beyond the bound are dropped (a lost audit line is accepted, a blocked caller is not).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "util/result.hpp"
#include "util/time.hpp"

namespace logging {

inline constexpr std::string_view kAuditTypeSystem = "system";
inline constexpr std::string_view kAuditTypeGroupTasks = "grouptasks";

// Local time as "HH:MM:SS DD-MM-YYYY " (with the trailing space).
std::string getTime(util::Time now = util::Now());

// "I " + getTime(now) + text.
std::string FormatAuditLine(std::string_view text, util::Time now = util::Now());

// Body of every request to the log manager.
struct LogManagerRequestBody {
  std::string Type;
  std::vector<std::string> Logs;
};

// {"Type":"...","Logs":["..."]}; cannot fail (invalid UTF-8 becomes U+FFFD).
std::string MarshalLogManagerRequestBody(const LogManagerRequestBody& body);

// Where a request can go. A URL without scheme counts as http; one without host (as "/v1/log"
// when the log manager is not configured) cannot be sent: `url` is then empty.
struct LogManagerTarget {
  std::string url;  // with explicit scheme, ready for curl
};

// Fails with `unsupported protocol "ftp". http and https are supported` for other schemes.
util::Result<LogManagerTarget> ParseLogManagerUrl(std::string_view url);

// Limits of the forwarder. Defaults keep a hanging log manager from holding more than
// kMaxAuditRequests lines for longer than kAuditRequestTimeout.
inline constexpr std::chrono::milliseconds kAuditRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kAuditConnectTimeout{5'000};
inline constexpr std::size_t kMaxAuditRequests = 1000;  // queued + in flight
inline constexpr std::size_t kMaxAuditAnswerBytes = 64 * 1024;  // longer answers are cut

struct AuditForwarderOptions {
  std::chrono::milliseconds request_timeout = kAuditRequestTimeout;
  std::chrono::milliseconds connect_timeout = kAuditConnectTimeout;
  std::size_t max_requests = kMaxAuditRequests;
  // Console log for the outcome lines; null means spdlog's default logger at the time of use.
  std::shared_ptr<spdlog::logger> logger;
};

class AuditForwarder {
 public:
  explicit AuditForwarder(AuditForwarderOptions options = {});
  // Aborts requests still in flight and joins the thread.
  ~AuditForwarder();
  AuditForwarder(const AuditForwarder&) = delete;
  AuditForwarder& operator=(const AuditForwarder&) = delete;

  // Sends one request in the background and logs "Log manager request, code: %d, body: %s"
  // when it ends (code 0, empty body when there was no answer). A bad scheme or a missing
  // host is logged here at once and nothing is queued. Never waits for network IO.
  void Send(std::string_view method, std::string_view url, std::string body);

  // Requests handed over and not yet finished (queued + in flight).
  std::size_t Pending() const;
  // Lines dropped because the bound was reached, since construction.
  std::size_t Dropped() const;
  // Waits until nothing is pending; false on timeout. For tests and diagnostics.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Request {
    std::string method;
    std::string url;
    std::string body;
  };
  struct Transfer;

  void Run();
  void StartTransfer(Request request);
  void FinishTransfers();
  void Finished(std::size_t count);
  spdlog::logger& Log() const;

  AuditForwarderOptions options_;
  void* multi_ = nullptr;  // CURLM*, kept out of this header

  mutable std::mutex mu_;
  mutable std::condition_variable idle_cv_;
  std::deque<Request> queue_;   // guarded by mu_
  std::size_t pending_ = 0;     // guarded by mu_; queued + in flight
  std::size_t dropped_ = 0;     // guarded by mu_
  bool dropping_ = false;       // guarded by mu_; inside a burst of dropped lines
  bool stop_ = false;           // guarded by mu_

  std::vector<std::unique_ptr<Transfer>> transfers_;  // worker thread only
  std::thread worker_;
};

// The process-wide forwarder used by the audit calls, started on first use.
AuditForwarder& DefaultAuditForwarder();

// Hands one request to the process-wide forwarder.
void LogManagerRequestClient(std::string_view requestMethod, std::string_view url,
                             std::string body);

}  // namespace logging
