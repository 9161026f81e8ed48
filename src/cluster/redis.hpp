#pragma once
// A small synchronous Redis client over hiredis: one connection, every command bounded by a
// time-out, errors as values. Not thread-safe: each user (the publisher, the subscriber, the
// command connection behind its mutex) owns its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct redisContext;

namespace cluster {

// REDIS_URL: redis://[[user]:password@]host[:port][/db]. The password never reaches a log.
struct RedisAddress {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  std::string Password;
  int Database = 0;
  // "redis://host:port/db", with "***" in place of a password.
  std::string Redacted() const;
};
util::Result<RedisAddress> ParseRedisUrl(std::string_view url);

// One reply, flattened: a status, an error, a bulk or simple string, an integer, nil, or an
// array of those.
struct RedisReply {
  enum class Kind { Nil, String, Integer, Status, Error, Array } Type = Kind::Nil;
  std::string Str;  // String, Status, Error
  long long Int = 0;
  std::vector<RedisReply> Elements;
  bool IsError() const { return Type == Kind::Error; }
};

class RedisConnection {
 public:
  RedisConnection() = default;
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects (within `timeout`), authenticates and selects the database; every later command
  // waits at most `timeout` for its reply.
  util::Status Connect(const RedisAddress& address, std::chrono::milliseconds timeout);
  bool Connected() const { return ctx_ != nullptr; }
  void Close();
  // Changes the time a read may wait (e.g. the subscriber's longer wait for messages).
  void SetTimeout(std::chrono::milliseconds timeout);

  // One command. A connection failure (time-out included) closes the connection; a Redis error
  // reply is a reply, not a failure.
  util::Result<RedisReply> Command(const std::vector<std::string_view>& args);
  // Pipelined: every command is written, then every reply read, in order.
  util::Result<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string_view>>& commands);
  // For a subscribed connection: the next pushed message.
  util::Result<RedisReply> Read();

 private:
  util::Status failed(const char* what);
  redisContext* ctx_ = nullptr;
};

}  // namespace cluster
