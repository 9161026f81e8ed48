/*
 * Keeps the loaded groups in one list that threads share under cgMu: the reading functions lock it
 * shared and return copies, while adding and removing lock it exclusively. Each call locks for
 * itself, so a remove followed by an add is two steps, and readers can find the category missing
 * in between.
 */
#include "grouptasks/catalogue_cache.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace grouptasks::cache {
namespace {

std::shared_mutex cgMu;
std::vector<CategoryGroup> categoryGroups;  // guarded by cgMu

}  // namespace

void AddCategoryGroup(Group group) {
  std::unique_lock lock(cgMu);
  for (auto& entry : categoryGroups) {
    if (entry.Category == group.Category) {
      entry.Groups.push_back(std::move(group));
      return;
    }
  }
  CategoryGroup entry;
  // Copied before the move below takes the contents of group. With groups of categories A, B, A
  // added in turn, the third joins the first entry, leaving the order A, B.
  entry.Category = group.Category;
  entry.Groups.push_back(std::move(group));
  categoryGroups.push_back(std::move(entry));
}

CategoryGroup GetCategoryGroupByCategory(const std::string& category) {
  std::shared_lock lock(cgMu);
  for (const auto& entry : categoryGroups) {
    if (entry.Category == category) return entry;
  }
  return {};
}

bool ExistsCategory(const std::string& category) {
  std::shared_lock lock(cgMu);
  return std::any_of(categoryGroups.begin(), categoryGroups.end(),
                     [&](const CategoryGroup& e) { return e.Category == category; });
}

void RemoveCategory(const std::string& category) {
  std::unique_lock lock(cgMu);
  // Names are unique, but erase_if keeps the rest in order either way.
  std::erase_if(categoryGroups, [&](const CategoryGroup& e) { return e.Category == category; });
}

void RemoveAllCategoryGroupsByCategory(const std::string& category) { RemoveCategory(category); }

std::vector<CategoryGroup> GetCategoryGroups() {
  std::shared_lock lock(cgMu);
  return categoryGroups;
}

}  // namespace grouptasks::cache
