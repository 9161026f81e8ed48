// .env reader: any text gives pairs whose keys setenv accepts.
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pairs = config::ParseEnv(fuzz::AsText(data, size));
  for (const auto& [key, value] : pairs) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(key.find_first_of("=\n\0 \t", 0, 5) == std::string::npos);
    FUZZ_CHECK(key.size() <= size);
  }
  return 0;
}
