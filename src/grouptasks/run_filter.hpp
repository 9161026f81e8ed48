#pragma once
// Narrowing a category's list of group tasks: by status, group, creator, text in the
// description and start time, with a page size of the caller's choice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/value.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace grouptasks {

// Largest page a caller may ask for.
inline constexpr std::int64_t kGroupTasksMaxPageSize = 100;
// Longest description text a caller may search for, in bytes.
inline constexpr std::size_t kGroupTasksMaxSearchText = 200;

struct GroupTasksFilter {
  std::vector<std::uint8_t> Statuses;  // empty: any
  std::string GroupId;                 // empty: any
  std::string CreatorUserId;           // empty: any
  std::string Text;                    // empty: any; else contained in the description
  std::optional<util::Time> StartedFrom;  // inclusive
  std::optional<util::Time> StartedTo;    // inclusive
  std::int64_t PageSize = 5;

  bool operator==(const GroupTasksFilter&) const = default;
};

// The filter's values as they come in a query string; an empty text means "not given".
struct GroupTasksFilterText {
  std::string Status;  // "2" or "4,5,6"
  std::string GroupId;
  std::string CreatorUserId;
  std::string Q;
  std::string StartedFrom;  // RFC 3339
  std::string StartedTo;    // RFC 3339
  std::string PageSize;     // 1 .. kGroupTasksMaxPageSize
};

// The filter, or an error naming the first value that is not acceptable: an unknown status
// code, a time that is not RFC 3339, a page size outside 1..100, a text that is too long or
// not UTF-8.
util::Result<GroupTasksFilter> ParseGroupTasksFilter(const GroupTasksFilterText& text,
                                                     std::int64_t defaultPageSize);

// The where clause over the group_tasks table for `category` and the filter, with its values
// in placeholder order. Without any filter this is exactly "category = ?" with the category.
struct WhereClause {
  std::string sql;
  store::Args args;
};
WhereClause GroupTasksWhere(const std::string& category, const GroupTasksFilter& filter);

// "<column> IN (?, ?, ...)" with n placeholders; `column` is a constant of our own.
std::string InPlaceholders(std::string_view column, std::size_t n);

// `text` as a LIKE pattern that matches it anywhere, with '!' as the escape character.
std::string ContainsPattern(std::string_view text);

}  // namespace grouptasks
