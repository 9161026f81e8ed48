/*
 * Builds JSON bodies for audit lines and delivers them over HTTP from a worker thread. Send checks
 * the URL, counts the request in pending_ and queues it under mu_; Run takes the whole queue,
 * StartTransfer hands each request to curl, and FinishTransfers logs the outcome and frees it.
 * Each counted request is given back through Finished once, whether it completed, could not start
 * or was aborted, and both the bound and WaitIdle rest on that. While the worker runs, other
 * threads touch multi_ only to wake it.
 */
#include "log/audit.hpp"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "log/console.hpp"
#include "util/strings.hpp"

namespace logging {

namespace {

CURLM* Multi(void* multi) { return static_cast<CURLM*>(multi); }

void GlobalInitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A digit is refused in first place, so "9p" is no scheme. The casts are needed because isalpha
// and isdigit are undefined for negative char values.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

size_t CollectAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  size_t n = size * count;
  // The inner min keeps the subtraction from wrapping. With 65000 bytes stored and 1000 arriving,
  // room is 536, so 536 are kept and 1000 are still reported as consumed.
  size_t room = kMaxAuditAnswerBytes - std::min(answer->size(), kMaxAuditAnswerBytes);
  answer->append(data, std::min(n, room));
  return n;  // keep reading past the cap, so an over-long answer is not a failure
}

}  // namespace

std::string getTime(util::Time now) { return util::FormatClockDate(now) + " "; }

std::string FormatAuditLine(std::string_view text, util::Time now) {
  std::string line = "I ";
  line += getTime(now);
  line += text;
  return line;
}

std::string MarshalLogManagerRequestBody(const LogManagerRequestBody& body) {
  std::string out = "{\"Type\":";
  AppendJsonString(out, body.Type);
  out += ",\"Logs\":";
  // A nil list encodes as null, like any list built element by element.
  if (body.Logs.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < body.Logs.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, body.Logs[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

util::Result<LogManagerTarget> ParseLogManagerUrl(std::string_view url) {
  // A scheme counts only when followed by "://", so "host:8080/v1/log" is a host with a port.
  std::string scheme = "http";
  std::string_view rest = url;
  size_t sep = url.find("://");
  bool has_scheme = sep != std::string_view::npos && sep > 0;
  for (size_t i = 0; has_scheme && i < sep; ++i) has_scheme = IsSchemeChar(url[i], i == 0);
  if (has_scheme) {
    scheme = util::ToLower(url.substr(0, sep));
    rest = url.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https") {
    return util::Fail(
        fmt::format("unsupported protocol \"{}\". http and https are supported", scheme));
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info is cut off only to find the host; the returned URL is built from rest and keeps it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A bracketed IPv6 address keeps its own colons. Otherwise the port goes: "host:8080" leaves
  // "host", while ":8080" leaves nothing and so yields an empty target.
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  if (host.empty()) return LogManagerTarget{};
  return LogManagerTarget{scheme + "://" + std::string(rest)};
}

// Owns what curl refers to by pointer during a request. It lives on the heap behind a unique_ptr,
// so its address holds while transfers_ grows or shrinks.
struct AuditForwarder::Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string answer;

  ~Transfer() {
    // The easy handle goes first, because it still points at the header list.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

AuditForwarder::AuditForwarder(AuditForwarderOptions options) : options_(std::move(options)) {
  GlobalInitCurl();
  // Make sure spdlog's registry outlives a process-wide forwarder that logs while it stops.
  spdlog::default_logger_raw();
  // Must be set before the thread starts, since Run reads it without a lock. If it is null, Run
  // returns at once and Send logs code 0 instead of queuing.
  multi_ = curl_multi_init();
  worker_ = std::thread([this] { Run(); });
}

AuditForwarder::~AuditForwarder() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(Multi(multi_));
  // The join comes before the cleanup, because the worker uses the multi handle until Run returns.
  if (worker_.joinable()) worker_.join();
  if (multi_ != nullptr) curl_multi_cleanup(Multi(multi_));
}

spdlog::logger& AuditForwarder::Log() const {
  return options_.logger ? *options_.logger : *spdlog::default_logger_raw();
}

void AuditForwarder::Send(std::string_view method, std::string_view url, std::string body) {
  auto target = ParseLogManagerUrl(url);
  if (!target) {
    Log().error("Failed to parse request, err: {}", target.error().message);
    return;
  }
  if (target->url.empty() || multi_ == nullptr) {
    // Nothing to connect to: the same outcome as a request that got no answer.
    Log().info("Log manager request, code: {}, body: {}", 0, "");
    return;
  }
  bool report_full = false;
  {
    std::lock_guard lock(mu_);
    // In-flight requests count too, so moving the queue to the worker makes no room; only Finished
    // does. With a limit of 1000, a line arriving while 1000 are pending is dropped.
    if (pending_ >= options_.max_requests) {
      ++dropped_;
      report_full = !dropping_;  // once per burst: reset when a line gets through again
      dropping_ = true;
    } else {
      dropping_ = false;
      ++pending_;
      queue_.push_back(Request{std::string(method), std::move(target->url), std::move(body)});
    }
  }
  // Logged after mu_ is released, so a slow log sink does not hold up the worker or other senders.
  if (report_full) {
    Log().error("Failed to forward audit line, err: queue full ({} requests pending)",
                options_.max_requests);
    return;
  }
  // A wakeup sent while the worker is not polling makes its next poll return at once, so a request
  // queued just after the swap in Run does not wait out the poll timeout.
  curl_multi_wakeup(Multi(multi_));
}

std::size_t AuditForwarder::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::size_t AuditForwarder::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool AuditForwarder::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return pending_ == 0; });
}

void AuditForwarder::Finished(std::size_t count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  // Clamped so that the unsigned counter cannot wrap below zero.
  pending_ -= std::min(count, pending_);
  if (pending_ == 0) idle_cv_.notify_all();
}

void AuditForwarder::StartTransfer(Request request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->body = std::move(request.body);
  transfer->easy = curl_easy_init();
  CURL* easy = transfer->easy;
  if (easy == nullptr) {
    Log().info("Log manager request, code: {}, body: {}", 0, "");
    Finished(1);
    return;
  }
  transfer->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // Suppress curl's own "Expect: 100-continue" so long lines are not held back by a second.
  transfer->headers = curl_slist_append(transfer->headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
  // curl keeps this pointer without copying the data, unlike the URL string, so the body must stay
  // unchanged in the Transfer until the request ends. The explicit size below spares curl a
  // strlen, which would stop at a zero byte.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(transfer->body.size()));
  if (request.method != "POST") {
    // Replaces only the verb; the body is still sent as for a POST.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectAnswer);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer->answer);
  // Lets FinishTransfers get from the easy handle back to its Transfer. The raw pointer stays
  // valid when ownership moves into transfers_.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

  if (curl_multi_add_handle(Multi(multi_), easy) != CURLM_OK) {
    Log().info("Log manager request, code: {}, body: {}", 0, "");
    Finished(1);
    return;
  }
  transfers_.push_back(std::move(transfer));
}

void AuditForwarder::FinishTransfers() {
  int left = 0;
  std::size_t done = 0;
  while (CURLMsg* msg = curl_multi_info_read(Multi(multi_), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    // Copied out now, because msg is no longer valid once the handle is removed from the multi
    // handle.
    CURLcode result = msg->data.result;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    long code = 0;
    std::string answer;
    // An HTTP error status is still CURLE_OK here, so a 500 is logged with its code and body.
    // After a timeout, a partly received answer is left out.
    if (result == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      answer = std::move(transfer->answer);
    }
    // The failure itself is not logged: a missing answer shows as code 0.
    Log().info("Log manager request, code: {}, body: {}", code, answer);
    // Must precede the erase, whose Transfer destructor cleans up the easy handle.
    curl_multi_remove_handle(Multi(multi_), easy);
    std::erase_if(transfers_, [&](const auto& t) { return t.get() == transfer; });
    ++done;
  }
  // Reported after the log calls, so WaitIdle does not return before these outcome lines are
  // written.
  Finished(done);
}

void AuditForwarder::Run() {
  if (multi_ == nullptr) return;
  for (;;) {
    std::deque<Request> batch;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      // Takes all waiting requests in one step, so curl work runs without the lock and Send is not
      // held up by it.
      batch.swap(queue_);
    }
    for (auto& request : batch) StartTransfer(std::move(request));
    int running = 0;
    curl_multi_perform(Multi(multi_), &running);
    FinishTransfers();
    // Woken early by Send and the destructor through curl_multi_wakeup.
    curl_multi_poll(Multi(multi_), nullptr, 0, 1000, nullptr);
  }
  for (auto& transfer : transfers_) curl_multi_remove_handle(Multi(multi_), transfer->easy);
  std::size_t aborted = transfers_.size();
  transfers_.clear();
  std::size_t queued;
  {
    std::lock_guard lock(mu_);
    queued = queue_.size();
    queue_.clear();
  }
  // Stopping writes no outcome lines, but the counts are settled: 3 in flight and 5 queued give
  // back 8, which releases a thread in WaitIdle.
  Finished(aborted + queued);
}

AuditForwarder& DefaultAuditForwarder() {
  static AuditForwarder forwarder;
  return forwarder;
}

void LogManagerRequestClient(std::string_view requestMethod, std::string_view url,
                             std::string body) {
  DefaultAuditForwarder().Send(requestMethod, url, std::move(body));
}

}  // namespace logging
