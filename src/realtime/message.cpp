/*
 * Writes the envelope by hand around the dumped body, so Cmd 7 with a null body becomes
 * {"Cmd":7,"Body":null}, and turns a standard exception into a failed Result.
 */
#include "realtime/message.hpp"

#include <exception>

namespace realtime {

util::Result<std::shared_ptr<const std::string>> EncodeSendSocketMessage(
    const SendSocketMessage& message) {
  try {
    std::string text = "{\"Cmd\":";
    text += std::to_string(message.Cmd);
    text += ",\"Body\":";
    text += message.Body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '}';
    return std::make_shared<const std::string>(std::move(text));
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

}  // namespace realtime
