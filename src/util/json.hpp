#pragma once
// JSON text of values. Invalid UTF-8 in strings is replaced by U+FFFD instead of throwing,
// as a client may send any bytes.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace util {

// Never throws; invalid UTF-8 becomes U+FFFD.
std::string SafeDump(const nlohmann::json& j);
std::string SafeDump(const nlohmann::ordered_json& j);

// Appends `s` as a JSON string, the same text SafeDump gives for it; plain printable ASCII, the
// usual case (ids, tokens, times), is copied without building a JSON value.
void AppendJsonString(std::string& out, std::string_view s);

// JSON text of any value with a to_json; "" (and an error line) when encoding fails.
template <class T>
std::string MarshalJson(const T& v) {
  try {
    if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
      return SafeDump(v);
    } else {
      return SafeDump(nlohmann::ordered_json(v));
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to marshal json {}", e.what());
    return "";
  }
}

}  // namespace util
