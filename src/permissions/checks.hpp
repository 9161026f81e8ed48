#pragma once
// Does a user's role hold a permission? Every check reads the user and the role's rows afresh,
// so a changed role takes effect at the next check. The checks never fail: a missing user,
// a missing role or a failed read simply holds nothing.
#include <string>
#include <string_view>
#include <vector>

#include "permissions/role_cache.hpp"  // the cache that role changes refresh
#include "util/result.hpp"

namespace permissions {

bool HasPermission(const std::string& userId, const std::string& permission);

// HasPermission for callers that act on a refusal for good: false only when the user or the
// permission's row is known to be absent, an error when a read failed.
util::Result<bool> CheckPermission(const std::string& userId, const std::string& permission);

// True when the role holds at least one of `permissions`; an empty list holds nothing.
bool HasOnePermission(const std::string& userId, const std::vector<std::string>& permissions);
// HasOnePermission for callers that answer a failed read as a fault, not as a refusal.
util::Result<bool> CheckOnePermission(const std::string& userId, const std::vector<std::string>& permissions);

// HasPermission of ConvertXYPermission(permissionTemplate, category).
bool HasXYPermission(const std::string& userId, std::string_view permissionTemplate, std::string_view category);

}  // namespace permissions
