#pragma once
// The page query of paged lists, bound from the query parameter "page".
#include <cstdint>
#include <string_view>
#include <tuple>

#include "http/binding.hpp"
#include "util/page_math.hpp"

namespace util {

struct PageQuery {
  int Page = 0;

  static constexpr std::string_view kName = "PageQuery";
  static constexpr auto kFields = std::make_tuple(http::Field("Page", &PageQuery::Page));
};

}  // namespace util
