/*
 * Implements header access, ready-made answers and the closing of streamed files for the request
 * and response types. Reads on both types go through one case-insensitive search, and writes
 * compare names the same way, so a handler may spell a header in any case. Header lists stay plain
 * vectors in insertion order, which makes each access a linear scan. The factory functions build a
 * fresh response with its Content-Type already set.
 */
#include "http/message.hpp"

#include <unistd.h>

#include "util/strings.hpp"

namespace http {
namespace {

// Searches from the back so that the last occurrence wins. The returned view points into the
// stored string and must not be used after that header changes. An absent header and one with an
// empty value look the same to the caller.
std::string_view Lookup(const std::vector<Header>& headers, std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (util::EqualsIgnoreCase(it->first, name)) return it->second;
  }
  return {};
}

}  // namespace

// A negative descriptor means there is nothing to close. Copying is deleted, so one descriptor has
// one owner; responses share that owner through a shared_ptr, and the last one to let go closes
// the file.
FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view Request::HeaderValue(std::string_view name) const {
  return Lookup(headers, name);
}

std::string Request::ContentType() const {
  std::string_view value = HeaderValue("Content-Type");
  auto semi = value.find(';');
  // Cutting at ';' can leave blanks behind, so trimming comes after it: "Text/HTML ;
  // charset=utf-8" becomes "Text/HTML " and ends as "text/html".
  if (semi != std::string_view::npos) value = value.substr(0, semi);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return util::ToLower(value);
}

// Replaces the value in place, so the header keeps its position and its first spelling of the
// name; an unknown name is appended.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (util::EqualsIgnoreCase(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::AddHeaderValue(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (util::EqualsIgnoreCase(h.first, name)) {
      // An empty value is overwritten rather than extended, which avoids a leading comma.
      // Otherwise "Accept" plus "Origin" becomes "Accept, Origin"; a value already in the list is
      // added again.
      if (h.second.empty()) {
        h.second = value;
      } else {
        h.second += ", ";
        h.second += value;
      }
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Response::HeaderValue(std::string_view name) const {
  return Lookup(headers, name);
}

Response Response::Status(int status) {
  return Text(status, std::string(ReasonPhrase(status)));
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::Json(int status, std::string jsonText) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(jsonText);
  return r;
}

// Response::Status sends this text as the body, so changing a phrase changes what clients read.
// Codes not listed give "Unknown", never an empty text.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace http
