#pragma once
// The request and response types that handlers see. Only the server and the
// WebSocket session files know Beast; everything else works with these.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // upper case, as received
  std::string target;  // path and query as received
  std::string path;    // target up to '?', not decoded
  std::string query;   // target after '?', not decoded
  std::vector<Header> headers;  // in arrival order
  std::string body;
  std::string remoteAddress;

  // Named route segments (":idForDeletion" gives params["idForDeletion"]), filled by the router.
  std::unordered_map<std::string, std::string> params;
  // Request-local values, e.g. "userId" set by the access validation.
  std::unordered_map<std::string, std::string> locals;
  unsigned version = 11;  // HTTP version times ten: 10 or 11
  // The client's connection, for a coroutine route that looks whether its client has gone
  // (store::SocketPeerGone) before it goes on; -1 where nothing may look.
  int clientSocket = -1;

  // Case-insensitive lookup; the last occurrence wins; empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // Media type of Content-Type (before ';'), lower case.
  std::string ContentType() const;
};

// An open file that the server sends in bounded chunks, so an answer never holds a large
// file in memory. Owns the descriptor.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int Fd() const { return fd_; }
  // Bytes sent as Content-Length: the size when the file was opened.
  std::uint64_t Size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // A shared immutable body (cached static files) is sent instead of `body` when set.
  std::shared_ptr<const std::string> sharedBody;
  // A file streamed from disk is sent instead of either when set (large public files).
  std::shared_ptr<const FileBody> file;
  // Set by the WebSocket access check when the connection may be upgraded; the server then
  // hands the connection, with the request's locals, to its WebSocket upgrade callback.
  bool upgradeWebSocket = false;
  std::unordered_map<std::string, std::string> upgradeLocals;

  void SetHeader(std::string name, std::string value);
  // Adds a value to a comma-separated header such as "Vary".
  void AddHeaderValue(std::string_view name, std::string_view value);
  std::string_view HeaderValue(std::string_view name) const;

  // A bare status: the reason phrase as body, "text/plain; charset=utf-8".
  static Response Status(int status);
  static Response Text(int status, std::string body);
  static Response Json(int status, std::string jsonText);
};

// The standard reason phrase for a status code ("Unauthorized", "Upgrade Required", ...).
std::string_view ReasonPhrase(int status);

// Handlers are plain functions from request to response. They run on the worker pool,
// so they may block (database, files, outbound HTTP).
using Handler = std::function<Response(Request&)>;

}  // namespace http
