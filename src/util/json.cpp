/*
 * Serializes JSON values to compact text, turning a failure into an empty string and a log line.
 */
#include "util/json.hpp"

namespace util {
namespace {

template <class J>
std::string Dump(const J& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    spdlog::error("Failed to marshal json {}", e.what());
    return "";
  }
}

}  // namespace

std::string SafeDump(const nlohmann::json& j) { return Dump(j); }
std::string SafeDump(const nlohmann::ordered_json& j) { return Dump(j); }

void AppendJsonString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    // Bytes from 0x80 up leave the fast path too, since only the library checks UTF-8 and replaces
    // invalid bytes.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += SafeDump(nlohmann::json(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

}  // namespace util
