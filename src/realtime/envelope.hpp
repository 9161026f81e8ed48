#pragma once
// The envelope of messages that clients send on /ws, and the text form of decoded values used in
// log lines. Decoding keeps the rules existing clients rely on: keys "Cmd" and
// "Body" in any case (the last matching key wins), other keys ignored, Cmd an integer literal,
// Body an object or null, invalid UTF-8 and lone surrogates replaced by U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace realtime {

struct ReceivedMessage {
  int Cmd = 0;
  nlohmann::json Body = nlohmann::json::object();  // always an object
  // The exact text of Body as received, for commands that pass the Body on unchanged: set only
  // when a single key names Body and its value is an object (empty otherwise).
  std::string RawBody;
};

// Deeper documents are refused; real commands nest a few levels only.
inline constexpr std::size_t kMaxReceivedDepth = 512;

// Never throws. The error text names the kind of fault and its offset, never message content,
// because a malformed message may carry a password.
util::Result<ReceivedMessage> DecodeReceivedMessage(std::string_view text);

// Default text form of a decoded value, as the log lines have always shown it: objects as
// map[k:v ...] with sorted keys, arrays as [a b], strings unquoted, null as <nil>, numbers as
// floating-point values in shortest form (3.7, 100000, 1e+06, 1.5e-05).
std::string FormatGoValue(const nlohmann::json& value);
std::string FormatGoFloat(double value);

// "{Cmd map[...]}" for "Received message: {} {}" and "Received unknown message: {}". Password
// values (Password of command 12; oldPassword and newPassword inside changes of command 6) are
// replaced by kRedacted; the keys stay so the line still shows what was sent.
inline constexpr std::string_view kRedacted = "[redacted]";
std::string FormatReceivedForDebug(const ReceivedMessage& message);

}  // namespace realtime
