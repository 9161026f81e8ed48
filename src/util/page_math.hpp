#pragma once
// Page arithmetic of database lists. Pages are numbered from 1; a missing, zero or
// negative page is the first page.
#include <cstdint>

namespace util {

// count / limit rounded up; 0 rows (or a non-positive limit) give 0 pages.
std::int64_t GetTotalPages(std::int64_t count, std::int64_t paginationLimit);
// limit * (page - 1) when positive, else 0; saturates at the largest int64 value.
std::int64_t GetPageOffset(std::int64_t page, std::int64_t paginationLimit);

}  // namespace util
