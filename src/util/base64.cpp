/*
 * Converts between bytes and Base64 text by moving 24 bits at a time between three bytes and four
 * symbols. Decoding looks symbols up in a table built at compile time from the same alphabet that
 * encoding indexes, so the two directions cannot drift apart. Decoding stops at the first
 * violation and returns an error carrying an offset; encoding has no error result.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet. 0xFF marks a byte outside it and cannot clash with a real value, since those
// end at 63.
constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

std::unexpected<Error> Corrupt(std::size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  // One quantum of up to four symbols per round, following Go's decoder so the reported
  // offsets match.
  while (true) {
    std::array<std::uint32_t, 4> dbuf{};
    std::size_t dlen = 4;
    bool end = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Without padding, input may end only between quanta; empty input gives an empty string.
        if (j == 0) return out;
        return Corrupt(si - j);  // padding is required
      }
      char in = src[si++];
      std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // The newline fills no slot, so j steps back. At j = 0 it wraps, and the loop's ++j brings
        // it to 0 again, which is well defined for an unsigned type.
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      if (j < 2) return Corrupt(si - 1);  // "=" too early
      if (j == 2) {
        // "==" expected; the first '=' is consumed.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);  // data after the padding
      // Counts the symbols before the padding: 2 for "==" yields one byte, 3 for "=" yields two.
      dlen = j;
      end = true;
      break;
    }
    // Unfilled slots are 0. "TWFu" has the values 19, 22, 5 and 46, giving 0x4D616E, the bytes of
    // "Man".
    std::uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    out += static_cast<char>((val >> 16) & 0xFF);
    if (dlen >= 3) out += static_cast<char>((val >> 8) & 0xFF);
    if (dlen == 4) out += static_cast<char>(val & 0xFF);
    if (end) return out;
  }
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended over their
  // neighbours' bits.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte's 8 bits spread over two symbols: "M" becomes "TQ==".
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace util
