#pragma once
// The acting user of an HTTP request: the access validation stores it as the request-local
// "userId", handlers of every module read it from there.
#include <string>

#include "http/message.hpp"

namespace http {

inline constexpr const char* kUserIdLocal = "userId";

// Empty when the request carries none (a route without access validation).
inline std::string ActingUserId(const Request& c) {
  auto it = c.locals.find(kUserIdLocal);
  return it == c.locals.end() ? std::string() : it->second;
}

}  // namespace http
