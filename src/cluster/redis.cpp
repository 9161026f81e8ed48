/*
 * Turns hiredis calls into values the program owns: replies are copied into RedisReply and
 * failures become error results. Command is a Pipeline of one, and Connect uses Command for its
 * own log-in steps. A failed write or read goes through failed(), which closes the connection, so
 * the owner has to call Connect again before the next command.
 */
#include "cluster/redis.hpp"

#include <sys/time.h>

#include <charconv>

#include <hiredis/hiredis.h>

namespace cluster {
namespace {

// Example: 3500 ms becomes 3 s and 500000 µs; the microsecond part stays below one million.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies the reply so that the hiredis object can be freed right after. Null and types not listed
// stay Nil, and arrays are converted recursively, as SCAN nests its key list in an outer array.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  if (r == nullptr) return out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.Type = RedisReply::Kind::String;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.Type = RedisReply::Kind::Status;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.Type = RedisReply::Kind::Error;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.Type = RedisReply::Kind::Integer;
      out.Int = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.Type = RedisReply::Kind::Array;
      out.Elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.Elements.push_back(convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// The whole text must be a number: "63x" fails because parsing stops before the end, and so does
// an empty text. `out` may already be changed on failure.
bool parseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string RedisAddress::Redacted() const {
  return "redis://" + std::string(Password.empty() ? "" : "***@") + Host + ":" + std::to_string(Port) + "/" +
         std::to_string(Database);
}

util::Result<RedisAddress> ParseRedisUrl(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return util::Fail("REDIS_URL must start with redis://");
  url.remove_prefix(kScheme.size());
  RedisAddress address;
  // The last '@' ends the credentials, so a password may contain one. Example: after the scheme,
  // ":a@b@host:6380/2" gives password "a@b", host "host", port 6380 and database 2.
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view auth = url.substr(0, at);
    url.remove_prefix(at + 1);
    // "user:password" or ":password"; a user other than the default one is not supported by
    // AUTH with one argument, so only the password is taken.
    auto colon = auth.find(':');
    address.Password = std::string(colon == std::string_view::npos ? auth : auth.substr(colon + 1));
  }
  std::string_view hostPort = url.substr(0, url.find('/'));
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    std::string_view db = url.substr(slash + 1);
    // A trailing slash with nothing after it keeps database 0.
    if (!db.empty() && (!parseInt(db, address.Database) || address.Database < 0)) {
      return util::Fail("REDIS_URL has an invalid database number");
    }
  }
  if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    if (!parseInt(hostPort.substr(colon + 1), address.Port) || address.Port <= 0 || address.Port > 65535) {
      return util::Fail("REDIS_URL has an invalid port");
    }
    hostPort = hostPort.substr(0, colon);
  }
  // An empty host, as in ":6380", keeps the default one.
  if (!hostPort.empty()) address.Host = std::string(hostPort);
  return address;
}

RedisConnection::~RedisConnection() { Close(); }

void RedisConnection::Close() {
  if (ctx_ != nullptr) redisFree(ctx_);
  // Resetting the pointer makes a second Close harmless and lets Connected() report false.
  ctx_ = nullptr;
}

util::Status RedisConnection::failed(const char* what) {
  // The text is copied before Close, which frees the context that holds it.
  std::string why = ctx_ != nullptr && ctx_->err != 0 ? ctx_->errstr : "no reply";
  Close();
  return util::Fail(std::string(what) + ": " + why);
}

util::Status RedisConnection::Connect(const RedisAddress& address, std::chrono::milliseconds timeout) {
  Close();
  ctx_ = redisConnectWithTimeout(address.Host.c_str(), address.Port, toTimeval(timeout));
  if (ctx_ == nullptr) return util::Fail("connect: out of memory");
  // hiredis reports a failed connect through a context with err set, which still has to be freed;
  // failed() does that.
  if (ctx_->err != 0) return failed("connect");
  // The time-out given above covers just connecting; this one bounds the later reads and writes.
  redisSetTimeout(ctx_, toTimeval(timeout));
  redisEnableKeepAlive(ctx_);
  // AUTH goes before SELECT because a server that requires a password refuses other commands until
  // then.
  if (!address.Password.empty()) {
    auto reply = Command({"AUTH", address.Password});
    if (!reply) return util::Fail(reply.error().message);
    if (reply->IsError()) {
      // An error reply does not close the connection; left open, Connected() would report one that
      // is not logged in.
      Close();
      return util::Fail("AUTH refused: " + reply->Str);
    }
  }
  if (address.Database != 0) {
    const std::string db = std::to_string(address.Database);
    auto reply = Command({"SELECT", db});
    if (!reply) return util::Fail(reply.error().message);
    if (reply->IsError()) {
      Close();
      return util::Fail("database " + db + " refused: " + reply->Str);
    }
  }
  return {};
}

void RedisConnection::SetTimeout(std::chrono::milliseconds timeout) {
  if (ctx_ != nullptr) redisSetTimeout(ctx_, toTimeval(timeout));
}

util::Result<RedisReply> RedisConnection::Command(const std::vector<std::string_view>& args) {
  auto replies = Pipeline({args});
  if (!replies) return util::Fail(replies.error().message);
  // A successful Pipeline returns one reply per command, so front() exists.
  return std::move(replies->front());
}

util::Result<std::vector<RedisReply>> RedisConnection::Pipeline(
    const std::vector<std::vector<std::string_view>>& commands) {
  if (ctx_ == nullptr) return util::Fail("not connected");
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& args : commands) {
    argv.clear();
    lens.clear();
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Adds to the output buffer; the first redisGetReply sends it. Lengths are passed along, so
    // arguments may hold zero bytes and need no terminator.
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return util::Fail(failed("write").error().message);
    }
  }
  std::vector<RedisReply> out;
  out.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
      // Replies read so far are discarded with the connection. Keeping it open would let a late
      // reply be taken for the answer to a later command.
      return util::Fail(failed("read").error().message);
    }
    out.push_back(convert(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return out;
}

// Sends no command and waits for the next reply up to the current time-out. Running out of time
// counts as a failure and closes the connection.
util::Result<RedisReply> RedisConnection::Read() {
  if (ctx_ == nullptr) return util::Fail("not connected");
  void* raw = nullptr;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return util::Fail(failed("read").error().message);
  RedisReply reply = convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

}  // namespace cluster
