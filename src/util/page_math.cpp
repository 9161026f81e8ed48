#include "util/page_math.hpp"

namespace util {

std::int64_t GetTotalPages(std::int64_t count, std::int64_t paginationLimit) {
  if (count <= 0 || paginationLimit <= 0) return 0;
  return (count + paginationLimit - 1) / paginationLimit;
}

std::int64_t GetPageOffset(std::int64_t page, std::int64_t paginationLimit) {
  if (page <= 1 || paginationLimit <= 0) return 0;
  return paginationLimit * (page - 1);
}

}  // namespace util
