// multipart/form-data. Input: Content-Type header value, '\n', body.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "http/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a '\n' the content type is empty and the whole input becomes the body.
  auto [contentType, body] = fuzz::SplitFirstLine(fuzz::AsText(data, size));
  (void)http::MultipartBoundary(contentType);
  auto form = http::ParseMultipart(body, contentType);
  if (!form) return 0;
  // Values and files count together against the one limit.
  FUZZ_CHECK(form->values.size() + form->files.size() <= http::kMaxMultipartParts);
  for (const auto& f : form->files) {
    // File data is a view into the body; it must stay inside it.
    FUZZ_CHECK(f.data.data() >= body.data());
    // Equality is allowed because an end pointer may coincide with the end of the body.
    FUZZ_CHECK(f.data.data() + f.data.size() <= body.data() + body.size());
    FUZZ_CHECK(!f.fieldName.empty());
    FUZZ_CHECK(f.fileName.find_first_of("/\\") == std::string::npos);
    FUZZ_CHECK(!f.contentType.empty());
    // Asks only that some file is found under the name, since several parts may share it.
    FUZZ_CHECK(form->File(f.fieldName) != nullptr);
  }
  for (const auto& v : form->values) {
    FUZZ_CHECK(!v.name.empty());
    FUZZ_CHECK(v.value.size() <= body.size());
  }
  // Equal sizes mean that no value is dropped or merged, even when names repeat.
  FUZZ_CHECK(form->ValuesAsText().size() == form->values.size());
  return 0;
}
