// Accept-Encoding, If-None-Match and HTTP dates: never crash, and a date that parses comes out
// of the formatter as the same time. Input: the first line is the entity tag for If-None-Match.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "http/negotiation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto [etag, rest] = fuzz::SplitFirstLine(text);

  (void)http::AcceptsGzip(rest);
  bool hit = http::NoneMatchHits(rest, etag);
  // A list that names the tag exactly always hits it.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' &&
      etag.substr(1, etag.size() - 2).find('"') == std::string_view::npos) {
    FUZZ_CHECK(http::NoneMatchHits(etag, etag));
  }
  if (rest == "*") FUZZ_CHECK(hit);

  if (auto seconds = http::ParseHttpDate(rest)) {
    std::string formatted = http::FormatHttpDate(*seconds);
    FUZZ_CHECK(formatted.size() == 29);
    FUZZ_CHECK(http::ParseHttpDate(formatted) == seconds);
  }
  return 0;
}
