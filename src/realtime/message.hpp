#pragma once
// The envelope of every message the server sends on /ws.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace realtime {

struct SendSocketMessage {
  int Cmd = 0;
  nlohmann::ordered_json Body;  // null when the command has no body
};

// {"Cmd":n,"Body":v}, keys in this order. Invalid UTF-8 in strings (script output, file names)
// is replaced by U+FFFD rather than failing the whole message. The result is shared so that a
// fan-out encodes once and every recipient's queue holds the same bytes.
util::Result<std::shared_ptr<const std::string>> EncodeSendSocketMessage(
    const SendSocketMessage& message);

}  // namespace realtime
