// Query strings and URL-encoded bodies (the same grammar), and the two unescapers.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "http/forms.hpp"
#include "http/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  auto query = http::QueryUnescape(text);
  auto path = http::PercentDecodePath(text);
  // Both accept and refuse the same escapes; only '+' differs.
  FUZZ_CHECK(query.has_value() == path.has_value());
  if (query) {
    FUZZ_CHECK(query->size() <= text.size());
    FUZZ_CHECK(query->size() == path->size());
  } else {
    FUZZ_CHECK(query.error().message.starts_with("invalid URL escape \"%"));
  }

  auto pairs = http::ParseQuery(text);
  auto form = http::ParseUrlEncoded(text);
  FUZZ_CHECK(pairs.has_value() == form.has_value());
  if (pairs) {
    FUZZ_CHECK(*pairs == *form);
    FUZZ_CHECK(pairs->size() <= text.size());
  }
  return 0;
}
