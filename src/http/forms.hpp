#pragma once
// Request body forms: URL-encoded, multipart/form-data (RFC 7578) and flat XML documents.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/query.hpp"
#include "util/result.hpp"

namespace http {

inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxMultipartHeaderBytes = 16 * 1024;

struct MultipartField {
  std::string name;
  std::string value;
};

// A file part; `data` points into the request body, which must outlive the form.
struct MultipartFile {
  std::string fieldName;
  std::string fileName;
  std::string contentType;
  std::string_view data;
};

struct MultipartForm {
  std::vector<MultipartField> values;
  std::vector<MultipartFile> files;

  // First file of the field, or nullptr.
  const MultipartFile* File(std::string_view fieldName) const;
  // First value of the field, or nullptr.
  const std::string* Value(std::string_view fieldName) const;
  TextValues ValuesAsText() const;
};

util::Result<TextValues> ParseUrlEncoded(std::string_view body);

// The boundary parameter of a multipart Content-Type header value.
util::Result<std::string> MultipartBoundary(std::string_view contentType);

// Strict: a missing first or final delimiter, a truncated part or malformed part headers
// fail the whole body. Parts without a name are skipped; a part with a non-empty filename
// is a file, any other a value.
util::Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view contentType);

// The root element's child elements as (local name, text) pairs, in document order.
util::Result<TextValues> ParseXmlFields(std::string_view body);

}  // namespace http
