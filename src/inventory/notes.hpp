#pragma once
// Documentation notes and their images: the request form, the stored form and the data URLs
// that carry new images. Pure functions, no files or database.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace inventory {

// One stored note.
struct Notes {
  std::string Image;  // file name in the documentation's folder, or ""
  std::string Description;
};

// ".png" for exactly "data:image/png;base64", else ".jpeg"; the bytes are not looked at.
std::string getImageType(std::string_view dataUrlPrefix);
bool isInList(const std::vector<Notes>& notes, std::string_view fileName);

// Request notes (an array of objects with string values; null values count as empty) as
// (Image, Description) pairs before any image is stored.
util::Result<std::vector<Notes>> DecodeRequestNotes(const nlohmann::json& notes);
// The stored JSON text: an array of {"Image","Description"}, or null when empty.
std::string MarshalNotes(const std::vector<Notes>& notes);

struct DataUrlImage {
  std::string extension;  // from getImageType
  std::string bytes;
};
// A data URL "prefix,base64[,ignored...]": only the first two comma-separated pieces count.
// Fails without a comma ("no comma in data URL") or with invalid standard Base64.
util::Result<DataUrlImage> DecodeDataUrlImage(std::string_view dataUrl);

}  // namespace inventory
