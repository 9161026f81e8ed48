#include "permissions/catalogue.hpp"

#include <algorithm>
#include <cstdint>

#include "grouptasks/catalogue_cache.hpp"
#include "util/strings.hpp"

namespace permissions {
namespace {

char32_t LowerCodePoint(char32_t c) {
  auto even = [](char32_t x) { return x % 2 == 0; };
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Latin-1 Supplement
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Latin Extended-A: mostly upper/lower pairs, with a few shifts in parity
  if (c == 0x130) return U'i';
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return even(c) ? c + 1 : c;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return even(c) ? c : c + 1;
  // Greek and Coptic
  if (c == 0x370 || c == 0x372 || c == 0x376) return c + 1;
  if (c == 0x37F) return 0x3F3;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c == 0x3CF) return 0x3D7;
  if (c >= 0x3D8 && c <= 0x3EF) return even(c) ? c + 1 : c;
  if (c == 0x3F4) return 0x3B8;
  if (c == 0x3F7 || c == 0x3FA) return c + 1;
  if (c == 0x3F9) return 0x3F2;
  if (c >= 0x3FD && c <= 0x3FF) return c - 130;
  // Cyrillic and Cyrillic Supplement
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return even(c) ? c + 1 : c;
  }
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return even(c) ? c : c + 1;
  return c;
}

void Encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string LowerCategory(std::string_view category) {
  std::string out;
  out.reserve(category.size());
  for (std::size_t i = 0; i < category.size();) {
    char32_t c = 0;
    std::size_t n = util::DecodeUtf8(category, i, c);
    if (n == 0) {
      Encode(0xFFFD, out);
      ++i;
      continue;
    }
    Encode(LowerCodePoint(c), out);
    i += n;
  }
  return out;
}

std::string ConvertXYPermission(std::string_view permissionTemplate, std::string_view category) {
  std::string out(permissionTemplate);
  auto pos = out.find("XY");
  if (pos != std::string::npos) out.replace(pos, 2, LowerCategory(category));
  return out;
}

std::vector<std::string> getSystemPermissions() {
  auto groups = grouptasks::cache::GetCategoryGroups();
  std::vector<std::string> names(SystemPermissions.begin(), SystemPermissions.end());
  names.reserve(names.size() + groups.size() * DynamicGroupTasksPermissions.size());
  for (const auto& entry : groups) {
    for (auto t : DynamicGroupTasksPermissions) names.push_back(ConvertXYPermission(t, entry.Category));
  }
  return names;
}

std::vector<std::string> GetAvailableCategories() {
  std::vector<std::string> categories;
  for (auto& entry : grouptasks::cache::GetCategoryGroups()) {
    categories.push_back(std::move(entry.Category));
  }
  // std::string compares as unsigned bytes.
  std::sort(categories.begin(), categories.end());
  return categories;
}

}  // namespace permissions
