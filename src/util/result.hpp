#pragma once
// Errors are values: every fallible operation returns Result<T> or Status.
#include <expected>
#include <string>
#include <utility>

namespace util {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace util
