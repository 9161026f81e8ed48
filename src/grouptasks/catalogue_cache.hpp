#pragma once
// The in-memory group catalogue: one entry per category, in order of first appearance, each
// holding its groups in the order they were added. All operations copy in and out, so no
// caller ever holds a reference into the shared list.
#include <string>
#include <vector>

#include "grouptasks/catalogue.hpp"

namespace grouptasks::cache {

// Appends the group to its category's entry (creating the entry at the end when new).
// Does not look for an existing group with the same id.
void AddCategoryGroup(Group group);
// The entry of that category, or an empty CategoryGroup when there is none.
CategoryGroup GetCategoryGroupByCategory(const std::string& category);
bool ExistsCategory(const std::string& category);
void RemoveCategory(const std::string& category);
// Same effect as RemoveCategory; the reload uses this name.
void RemoveAllCategoryGroupsByCategory(const std::string& category);
// A copy of the whole catalogue.
std::vector<CategoryGroup> GetCategoryGroups();

}  // namespace grouptasks::cache
