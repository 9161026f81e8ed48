/*
 * Builds permission names from the group catalogue. A category is lower-cased code point by code
 * point and put in place of XY in each template, and the results follow the fixed names. The
 * category groups are read from the cache on each call, so no list is kept here, and a name built
 * for a check matches a stored row only if both went through ConvertXYPermission.
 */
#include "permissions/catalogue.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "grouptasks/catalogue_cache.hpp"
#include "util/strings.hpp"

namespace permissions {
namespace {

// Simple (one-to-one) case mapping of the Unicode data ICU carries, so every script with
// case is covered; lower-casing never changes the number of code points.
char32_t LowerCodePoint(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

void Append(char32_t c, std::string& out) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string LowerCategory(std::string_view category) {
  std::string out;
  out.reserve(category.size());
  for (std::size_t i = 0; i < category.size();) {
    char32_t c = 0;
    std::size_t n = util::DecodeUtf8(category, i, c);
    if (n == 0) {
      // The replacement takes three output bytes but uses up one input byte; without the step by
      // one, the loop would stay on it forever.
      Append(0xFFFD, out);
      ++i;
      continue;
    }
    Append(LowerCodePoint(c), out);
    i += n;
  }
  return out;
}

std::string ConvertXYPermission(std::string_view permissionTemplate, std::string_view category) {
  std::string out(permissionTemplate);
  auto pos = out.find("XY");
  // With "Ops", "group_tasks.overview.XY.view" becomes "group_tasks.overview.ops.view"; a template
  // without XY comes back unchanged.
  if (pos != std::string::npos) out.replace(pos, 2, LowerCategory(category));
  return out;
}

std::vector<std::string> getSystemPermissions() {
  auto groups = grouptasks::cache::GetCategoryGroups();
  std::vector<std::string> names(SystemPermissions.begin(), SystemPermissions.end());
  // 21 fixed names plus 4 per category: 3 categories give 33.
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
