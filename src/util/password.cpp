/*
 * Hashes and checks passwords by handing them to crypt_r with a setting string. HashPassword
 * generates a setting with a new salt, while CheckPassword passes the stored hash itself as the
 * setting and compares the output with it. Both refuse the same passwords before hashing starts.
 */
#include "util/password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace util {
namespace {

bool HasBcryptPrefix(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_r of the password with `setting`; a result starting with '*' means failure.
Result<std::string> Crypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();  // ~32 KiB, too big for the stack of a worker
  std::memset(data.get(), 0, sizeof(crypt_data));
  // crypt_r needs a NUL-terminated string, which a string_view does not promise. This copy is
  // wiped right after the call.
  std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') {
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return Fail("bcrypt failed");
  }
  // Copied before the wipe below, because out points into data.
  std::string result(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Fail("password longer than 72 bytes");
  // crypt_r would stop at the NUL and ignore the rest of the password.
  if (password.find('\0') != std::string_view::npos) return Fail("password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null source and count 0, libxcrypt takes the salt's random bytes from the system.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    return Fail(std::string("crypt_gensalt: ") + std::strerror(errno));
  }
  return Crypt(password, setting);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!HasBcryptPrefix(hash)) return false;
  if (password.size() > kBcryptMaxPasswordBytes) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  std::string setting(hash);
  auto computed = Crypt(password, setting.c_str());
  // CRYPTO_memcmp reads hash.size() bytes from both sides, so the lengths must match first.
  if (!computed || computed->size() != hash.size()) return false;
  return CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

}  // namespace util
