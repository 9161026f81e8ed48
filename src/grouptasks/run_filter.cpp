/*
 * Turns the raw query-string values for a list of group tasks into a typed filter, and that filter
 * into an SQL condition. Parsing stops at the first value it refuses, so a caller gets either a
 * complete filter or one error. The condition is then built from the filter alone: each field that
 * is set adds one AND term. Caller values travel only as arguments, while the SQL text holds fixed
 * column names and question marks.
 */
#include "grouptasks/run_filter.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "util/rfc3339.hpp"
#include "util/strings.hpp"

namespace grouptasks {
namespace {

// The codes a group task row can hold.
constexpr std::uint8_t kKnownStatuses[] = {1, 2, 4, 5, 6, 7};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Accepts plain decimal digits only. The limit of 18 characters keeps every accepted number within
// int64, whose largest value has 19 digits.
bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that is no digit, so "4x" is caught by comparing end;
  // it would also read "-4", hence the sign check.
  return ec == std::errc() && end == s.data() + s.size() && s.front() != '-' && s.front() != '+';
}

util::Result<std::vector<std::uint8_t>> parseStatuses(std::string_view list) {
  std::vector<std::uint8_t> out;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    std::int64_t code = 0;
    // An empty item fails in parseInt, so "4,,5", a trailing comma and a lone space are errors. A
    // successful parse therefore holds at least one code.
    if (!parseInt(item, code) ||
        std::find(std::begin(kKnownStatuses), std::end(kKnownStatuses), code) == std::end(kKnownStatuses)) {
      return util::Fail("status: unknown status code \"" + std::string(item) + "\"");
    }
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(static_cast<std::uint8_t>(code));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Order and repeats in the query leave no trace: "6,4,4" becomes {4, 6}, the same filter as
  // "4,6".
  std::sort(out.begin(), out.end());
  return out;
}

util::Result<std::optional<util::Time>> parseTime(const char* name, const std::string& text) {
  // Success with an empty optional means no bound, which callers can tell apart from a failed
  // parse.
  if (text.empty()) return std::optional<util::Time>{};
  auto t = util::ParseRfc3339(text);
  if (!t) return util::Fail(std::string(name) + ": not an RFC 3339 time");
  // The database keeps the years 1000 to 9999 (local time); a day's margin covers every zone.
  using namespace std::chrono;
  constexpr util::Time kEarliest{sys_days{year{1000} / January / 2}};
  constexpr util::Time kLatest{sys_days{year{9999} / December / 30}};
  if (*t < kEarliest || *t > kLatest) return util::Fail(std::string(name) + ": outside the years 1000 to 9999");
  return std::optional<util::Time>{*t};
}

}  // namespace

util::Result<GroupTasksFilter> ParseGroupTasksFilter(const GroupTasksFilterText& text, std::int64_t defaultPageSize) {
  GroupTasksFilter f;
  f.PageSize = defaultPageSize;
  if (!text.Status.empty()) {
    auto statuses = parseStatuses(text.Status);
    if (!statuses) return std::unexpected(statuses.error());
    f.Statuses = std::move(*statuses);
  }
  for (const std::string* id : {&text.GroupId, &text.CreatorUserId, &text.Q}) {
    if (!util::IsValidUtf8(*id)) return util::Fail("query values must be UTF-8");
  }
  f.GroupId = text.GroupId;
  f.CreatorUserId = text.CreatorUserId;
  // Counts bytes, not characters: 101 two-byte letters make 202 bytes and are refused.
  if (text.Q.size() > kGroupTasksMaxSearchText) return util::Fail("q: longer than 200 bytes");
  f.Text = text.Q;
  auto from = parseTime("startedFrom", text.StartedFrom);
  if (!from) return std::unexpected(from.error());
  f.StartedFrom = *from;
  auto to = parseTime("startedTo", text.StartedTo);
  if (!to) return std::unexpected(to.error());
  f.StartedTo = *to;
  if (!text.PageSize.empty()) {
    std::int64_t size = 0;
    if (!parseInt(trim(text.PageSize), size) || size < 1 || size > kGroupTasksMaxPageSize) {
      return util::Fail("pageSize: not a number from 1 to 100");
    }
    f.PageSize = size;
  }
  return f;
}

std::string InPlaceholders(std::string_view column, std::size_t n) {
  std::string out = std::string(column) + " IN (";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

std::string ContainsPattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // Wildcards and the escape character itself get a '!' in front, so they match literally:
    // 50%_a! becomes %50!%!_a!!%.
    if (c == '%' || c == '_' || c == '!') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

WhereClause GroupTasksWhere(const std::string& category, const GroupTasksFilter& filter) {
  WhereClause w{"category = ?", {category}};
  // Without this check an empty list would yield "status IN ()", which is not valid in MySQL. Here
  // and below, arguments must be appended in the order their question marks appear.
  if (!filter.Statuses.empty()) {
    w.sql += " AND " + InPlaceholders("status", filter.Statuses.size());
    for (std::uint8_t code : filter.Statuses) w.args.emplace_back(static_cast<std::int64_t>(code));
  }
  if (!filter.GroupId.empty()) {
    w.sql += " AND group_id = ?";
    w.args.emplace_back(filter.GroupId);
  }
  if (!filter.CreatorUserId.empty()) {
    w.sql += " AND creator_user_id = ?";
    w.args.emplace_back(filter.CreatorUserId);
  }
  if (!filter.Text.empty()) {
    w.sql += " AND description LIKE ? ESCAPE '!'";
    w.args.emplace_back(ContainsPattern(filter.Text));
  }
  if (filter.StartedFrom) {
    w.sql += " AND started_at >= ?";
    w.args.emplace_back(*filter.StartedFrom);
  }
  if (filter.StartedTo) {
    w.sql += " AND started_at <= ?";
    w.args.emplace_back(*filter.StartedTo);
  }
  return w;
}

}  // namespace grouptasks
