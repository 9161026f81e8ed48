/*
 * Converts documentation notes between their request form, their stored text and the bytes of new
 * images. DecodeRequestNotes checks the JSON and yields plain pairs, DecodeDataUrlImage unpacks an
 * image sent inline, and MarshalNotes writes the pairs as text. The functions share no state and
 * can be called in any order.
 */
#include "inventory/notes.hpp"

#include "http/binding.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace inventory {

using nlohmann::json;

std::string getImageType(std::string_view dataUrlPrefix) {
  return dataUrlPrefix == "data:image/png;base64" ? ".png" : ".jpeg";
}

bool isInList(const std::vector<Notes>& notes, std::string_view fileName) {
  for (const auto& n : notes) {
    if (n.Image == fileName) return true;
  }
  return false;
}

util::Result<std::vector<Notes>> DecodeRequestNotes(const json& notes) {
  auto mismatch = [](const json& v, std::string_view into) {
    return util::Fail("json: cannot unmarshal " + http::binding_detail::JsonTypeName(v) + " into Go value of type " +
                      std::string(into));
  };
  std::vector<Notes> out;
  if (notes.is_null()) return out;
  if (!notes.is_array()) return mismatch(notes, "[]map[string]string");
  for (const auto& element : notes) {
    Notes note;
    // A null element is kept as a note with both texts empty, so positions match the request.
    if (!element.is_null()) {
      if (!element.is_object()) return mismatch(element, "map[string]string");
      // Values under unknown keys are checked too: {"Image": "a.png", "x": 5} fails although "x"
      // is never read.
      for (auto it = element.begin(); it != element.end(); ++it) {
        if (it.value().is_null()) continue;
        if (!it.value().is_string()) return mismatch(it.value(), "string");
      }
      if (auto it = element.find("Image"); it != element.end() && it->is_string()) note.Image = it->get<std::string>();
      if (auto it = element.find("Description"); it != element.end() && it->is_string()) {
        note.Description = it->get<std::string>();
      }
    }
    out.push_back(std::move(note));
  }
  return out;
}

std::string MarshalNotes(const std::vector<Notes>& notes) {
  if (notes.empty()) return "null";
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& n : notes) out.push_back({{"Image", n.Image}, {"Description", n.Description}});
  return util::MarshalJson(out);
}

util::Result<DataUrlImage> DecodeDataUrlImage(std::string_view dataUrl) {
  auto comma = dataUrl.find(',');
  if (comma == std::string_view::npos) return util::Fail("no comma in data URL");
  std::string_view prefix = dataUrl.substr(0, comma);
  std::string_view data = dataUrl.substr(comma + 1);
  // Without a second comma find gives npos and substr keeps the whole rest; "p,QUJD,x" is cut to
  // "QUJD", which decodes to "ABC".
  data = data.substr(0, data.find(','));
  auto bytes = util::Base64Decode(data);
  if (!bytes) return std::unexpected(bytes.error());
  return DataUrlImage{getImageType(prefix), std::move(*bytes)};
}

}  // namespace inventory
