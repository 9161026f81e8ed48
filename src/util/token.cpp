#include "util/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

namespace util {
namespace {

// Fills buf from the kernel CSPRNG.
Status FillRandom(unsigned char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> GenerateSession() {
  // Bytes >= 248 (= 4 * 62) are redrawn, so every index 0..61 is equally likely.
  constexpr unsigned kLimit = 248;
  std::string token(36, '-');
  std::array<unsigned char, 64> pool{};
  std::size_t used = pool.size();
  for (std::size_t pos = 0; pos < token.size(); ++pos) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) continue;
    while (true) {
      if (used == pool.size()) {
        if (auto st = FillRandom(pool.data(), pool.size()); !st) {
          spdlog::error("Failed to session: {}", st.error().message);
          return std::unexpected(st.error());
        }
        used = 0;
      }
      unsigned b = pool[used++];
      if (b < kLimit) {
        token[pos] = kTokenAlphabet[b % 62];
        break;
      }
    }
  }
  return token;
}

Time GetSessionExpiresAtTime() { return Now() + kSessionLifetime; }

bool IsPasswordLengthValid(std::string_view password) {
  if (password.size() >= 6 && password.size() <= 64) return true;
  spdlog::error("Password length not valid");
  return false;
}

std::string Sha256Hex(std::string_view data) {
  // The algorithm is looked up once and each thread keeps its context (EVP_Digest would fetch
  // the algorithm and allocate a context on every call). SHA-256 cannot fail short of memory
  // exhaustion; should a step fail anyway, the one-shot call is the fallback.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context local;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (sha256 == nullptr || local.ctx == nullptr || EVP_DigestInit_ex2(local.ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(local.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(local.ctx, md, &len) != 1) {
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace util
