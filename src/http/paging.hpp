#pragma once
// The page query of paged lists, bound from the query parameter "page".
#include <cstdint>
#include <string_view>
#include <tuple>

#include "http/binding.hpp"

namespace http {

struct PageQuery {
  // 64 bits, so any page a client can name binds; one past the end is an empty page.
  std::int64_t Page = 0;

  static constexpr std::string_view kName = "PageQuery";
  static constexpr auto kFields = std::make_tuple(http::Field("Page", &PageQuery::Page));
};

}  // namespace http
