// Flat XML request bodies.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "http/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto fields = http::ParseXmlFields(text);
  if (fields) {
    // Strictly less, because an element name comes with markup around it and so cannot fill the
    // whole text.
    for (const auto& [name, value] : *fields) FUZZ_CHECK(name.size() < text.size());
  }
  return 0;
}
