#include "util/page_math.hpp"

#include <limits>

namespace util {

std::int64_t GetTotalPages(std::int64_t count, std::int64_t paginationLimit) {
  if (count <= 0 || paginationLimit <= 0) return 0;
  return (count + paginationLimit - 1) / paginationLimit;
}

std::int64_t GetPageOffset(std::int64_t page, std::int64_t paginationLimit) {
  if (page <= 1 || paginationLimit <= 0) return 0;
  // A page far past the end stays past the end rather than wrapping to a negative offset.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (page - 1 > kMax / paginationLimit) return kMax;
  return paginationLimit * (page - 1);
}

}  // namespace util
