#pragma once
// bcrypt password hashes (cost 10) through libxcrypt.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

inline constexpr int kBcryptCost = 10;
// bcrypt only reads 72 bytes; longer passwords are refused rather than silently cut.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// "$2b$10$..." hash. Fails for passwords over 72 bytes or with a NUL byte.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches a $2a$/$2b$/$2y$ hash. Slow (~60 ms): run off the IO threads.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace util
