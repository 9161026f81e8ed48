// Strict standard Base64: decoding never reads past the input, and decode/encode round-trip.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  auto decoded = util::Base64Decode(text);
  if (decoded) {
    FUZZ_CHECK(decoded->size() <= text.size() / 4 * 3);
    // Re-encoding a decodable text decodes to the same bytes (non-canonical tail bits and
    // newlines may change the text itself).
    auto again = util::Base64Decode(util::Base64Encode(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
  } else {
    const std::string prefix = "illegal base64 data at input byte ";
    FUZZ_CHECK(decoded.error().message.starts_with(prefix));
    std::size_t at = std::stoull(decoded.error().message.substr(prefix.size()));
    FUZZ_CHECK(at <= text.size());
  }

  auto encoded = util::Base64Encode(text);
  FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4);
  auto back = util::Base64Decode(encoded);
  FUZZ_CHECK(back && *back == text);
  return 0;
}
