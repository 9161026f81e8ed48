#pragma once
// Values bound to statement placeholders and cells read back from result rows.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/time.hpp"

namespace store {

using Value = std::variant<std::nullptr_t, std::string, std::int64_t, std::uint64_t, bool, double, util::Time>;
using Args = std::vector<Value>;

// One result cell: NULL, text (numbers arrive as their decimal text) or a time.
// A zero date reads back as util::kZeroTime.
using Cell = std::variant<std::monostate, std::string, util::Time>;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  std::uint64_t affectedRows = 0;
};

}  // namespace store
