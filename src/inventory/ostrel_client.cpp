/*
 * Sends one blocking HTTP request to the inventory service through libcurl and collects the answer
 * in memory. OstrelApiRequestClient checks the address and token before it creates a handle, so
 * unusable input never reaches the network. The time limits are process-wide atomics, set up by
 * InitOnce and read anew for each request, so a change applies to later requests from any thread.
 * Handles and lists are owned by unique_ptr, which frees them on the early returns too.
 */
#include "inventory/ostrel_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "log/log.hpp"

namespace inventory {
namespace {

std::atomic<long long> totalTimeoutMs{kOstrelRequestTimeout.count()};
std::atomic<long long> connectTimeoutMs{kOstrelConnectTimeout.count()};

// Both entry points that depend on the limits call this first; call_once makes concurrent first
// callers wait until libcurl and the limits are set up.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const char* env = std::getenv(kOstrelTimeoutEnv);
    if (env == nullptr) return;
    std::string_view text(env);
    long long ms = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be a positive number: "500ms", "0" and "-5" leave the defaults in place.
    if (ec == std::errc() && p == text.data() + text.size() && ms > 0) {
      totalTimeoutMs = ms;
      // The connect limit is only ever lowered here: 500 sets both limits to 500, while 20000
      // gives a total of 20000 and leaves connecting at 10000.
      connectTimeoutMs = std::min(ms, connectTimeoutMs.load());
    }
  });
}

// libcurl may call this many times for one body. Returning a number other than the bytes offered
// would make it abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The parsed address, or the reason it cannot be used.
util::Result<std::unique_ptr<CURLU, UrlDeleter>> ParseAddress(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return util::Fail("out of memory");
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return util::Fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return util::Fail("missing protocol scheme");
  }
  // The text belongs to libcurl, so it is copied before curl_free. The check below refuses schemes
  // that libcurl can parse but this client does not use, such as ftp.
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return util::Fail("unsupported protocol scheme \"" + s + "\"");
  return handle;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

void SetOstrelRequestTimeouts(std::chrono::milliseconds total, std::chrono::milliseconds connect) {
  InitOnce();  // so that a later first request does not overwrite these with the environment's
  if (total.count() > 0) totalTimeoutMs = total.count();
  if (connect.count() > 0) connectTimeoutMs = connect.count();
}

std::string EncodeUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Unsigned, because a byte from 0x80 up could be negative as char and index outside kHex. The
    // byte 0xC3 gives "%C3".
    auto c = static_cast<unsigned char>(path[i]);
    if (IsUnreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      // An existing escape is copied whole, so it is not encoded twice: "a%20b?c" becomes
      // "a%20b%3Fc", while the lone sign in "100%" becomes "100%25".
      out += path.substr(i, 3);
      i += 2;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

util::Result<OstrelResponse> OstrelApiRequestClient(std::string_view method, const std::string& url) {
  InitOnce();
  const std::string& token = config::Cfg().OstrelAPI.Token;

  auto address = ParseAddress(url);
  // A line break in the token would end the header early and start another one.
  if (address && token.find_first_of("\r\n") != std::string::npos) {
    address = util::Fail("invalid header value of Authorization");
  }
  if (!address) {
    spdlog::error("Failed to parse request, err: {}", address.error().message);
    return std::unexpected(address.error());
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return util::Fail("failed to create a request handle");
  // curl_slist_append copies the string, so the temporary may end here.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, ("Authorization: Token " + token).c_str()));
  if (!headers) return util::Fail("out of memory");

  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  // No CURLOPT_VERBOSE anywhere: it would print the Authorization header.
  curl_easy_setopt(h, CURLOPT_CURLU, address->get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a process
  // with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeoutMs.load()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs.load()));
  // libcurl copies neither this list nor the address handle set above, so both must outlive
  // curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  std::string methodText(method);
  if (methodText == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (methodText == "HEAD") {
    // HEAD needs this option: sent as a custom method, libcurl would still wait for a body that
    // does not come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    // libcurl may leave the buffer empty, hence the general text as fallback. Any part of the body
    // already received is dropped.
    return util::Fail(errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  if (status == 401) {
    spdlog::error("ostrel not authorized, code: {}", status);
    logging::AddSystemLog("OstrelApiRequestClient err: {} statusCode: {}", "ostrel not authorized", status);
    return OstrelResponse{status, {}};
  }
  if (status == 404) {
    spdlog::error("Ostrel stock item not found, code: {}", status);
    logging::AddSystemLog("OstrelApiRequestClient err: {} statusCode: {}", "ostrel stock item not found", status);
    return OstrelResponse{status, {}};
  }
  // Other statuses, redirects and server errors included, come back as answers with their body, so
  // callers that care must check StatusCode.
  return OstrelResponse{status, std::move(body)};
}

}  // namespace inventory
