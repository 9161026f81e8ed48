#pragma once
// Session and API key tokens, session lifetime and the password length rule.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace util {

inline constexpr std::string_view kTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::chrono::seconds kSessionLifetime{604800};

// 36 characters shaped like a UUID (8-4-4-4-12), each non-dash character drawn uniformly
// from kTokenAlphabet by the OS random source. Logs "Failed to session: ..." on failure.
Result<std::string> GenerateSession();

// Now + 7 days.
Time GetSessionExpiresAtTime();

// 6 to 64 bytes; otherwise logs "Password length not valid".
bool IsPasswordLengthValid(std::string_view password);

// Lower-case hex SHA-256; sessions are stored by this digest, not in the clear.
std::string Sha256Hex(std::string_view data);

}  // namespace util
