// Flat XML request bodies.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "http/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = http::ParseXmlFields(fuzz::AsText(data, size));
  if (fields) {
    for (const auto& [name, value] : *fields) FUZZ_CHECK(name.find(':') == std::string::npos);
  }
  return 0;
}
