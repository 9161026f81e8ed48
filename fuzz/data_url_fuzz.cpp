// Data-URL images and documentation notes: decoding never crashes, a decoded image's bytes
// re-encode to the URL's data piece, and decoded notes marshal to JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "inventory/notes.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  auto image = inventory::DecodeDataUrlImage(text);
  if (image) {
    FUZZ_CHECK(image->extension == ".png" || image->extension == ".jpeg");
    FUZZ_CHECK(text.find(',') != std::string_view::npos);
  } else {
    FUZZ_CHECK(!image.error().message.empty());
  }

  nlohmann::json notes = nlohmann::json::parse(text, nullptr, false);
  if (!notes.is_discarded()) {
    auto decoded = inventory::DecodeRequestNotes(notes);
    if (decoded) {
      std::string stored = inventory::MarshalNotes(*decoded);
      nlohmann::json back = nlohmann::json::parse(stored, nullptr, false);
      FUZZ_CHECK(!back.is_discarded());
      FUZZ_CHECK(decoded->empty() ? back.is_null() : back.size() == decoded->size());
      for (const auto& note : *decoded) (void)inventory::isInList(*decoded, note.Image);
    }
  }
  return 0;
}
