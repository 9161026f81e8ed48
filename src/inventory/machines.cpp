/*
 * Turns a posted location and two part lists into a filtered stock list. GetMachines drives the
 * path: ParseMachinesBody, one call to the inventory service, DecodeStockList, FilterMachines and
 * MachinesToJson, and the first failure ends it. JSON is bound into wire structs whose lists and
 * nested objects stay raw and are checked in a second step, so null counts as empty while a wrong
 * type fails. Nothing is kept between requests.
 */
#include "inventory/machines.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "inventory/ostrel_client.hpp"
#include "util/json.hpp"

namespace inventory {
namespace {

using nlohmann::json;

struct StockItemWire {
  std::string Notes;
  int Status = 0;
  std::int64_t Part = 0;
  json PartDetail;

  static constexpr std::string_view kName = "StockItem";
  static constexpr auto kFields = std::make_tuple(
      http::Field("notes", &StockItemWire::Notes), http::Field("status", &StockItemWire::Status),
      http::Field("part", &StockItemWire::Part), http::Field("part_detail", &StockItemWire::PartDetail));
};

struct StockListWire {
  json Results;

  static constexpr std::string_view kName = "OstrelApiStockListResponse";
  static constexpr auto kFields = std::make_tuple(http::Field("results", &StockListWire::Results));
};

// null (or absent) is an empty list, as for any other JSON decoder of this API.
util::Status IntList(const json& v, std::string_view field, std::vector<std::int64_t>& out) {
  // Values accepted before a bad element stay in out: [4, "x"] fails and leaves {4}, so out is
  // usable only after success.
  out.clear();
  if (v.is_null()) return {};
  auto mismatch = [&](const json& e) {
    return util::Fail("json: cannot unmarshal " + http::binding_detail::JsonTypeName(e) + " into field MachinesBody." +
                      std::string(field) + " of type []int");
  };
  if (!v.is_array()) return mismatch(v);
  for (const auto& e : v) {
    // The range is compared while the value is still unsigned: 9223372036854775807 passes,
    // 9223372036854775808 is refused instead of wrapping to a negative id.
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out.push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer() && !e.is_number_unsigned()) {
      // is_number_integer also holds for unsigned values, hence the second test, which keeps a
      // value refused above from wrapping here. Fractions such as 1.5 match neither branch.
      out.push_back(e.get<std::int64_t>());
    } else {
      return mismatch(e);
    }
  }
  return {};
}

}  // namespace

util::Status ParseMachinesBody(const http::Request& c, MachinesBody& body) {
  MachinesBodyWire wire;
  util::Status st = http::ParseBody(c, wire);
  // The first error is the one reported, a whitelist error ahead of a blacklist one. Location is
  // copied last and stays untouched on failure, though a list may already be filled.
  if (st) st = IntList(wire.WhitelistParts, "WhitelistParts", body.WhitelistParts);
  if (st) st = IntList(wire.BlacklistParts, "BlacklistParts", body.BlacklistParts);
  if (!st) return http::binding_detail::ParseFailed("body", st.error());
  body.Location = wire.Location;
  return {};
}

util::Result<OstrelApiStockListResponse> DecodeStockList(std::string_view text) {
  auto parsed = http::ParseJsonText(text);
  if (!parsed) return std::unexpected(parsed.error());
  StockListWire list;
  if (auto st = http::BindJson(*parsed, list); !st) return std::unexpected(st.error());
  OstrelApiStockListResponse out;
  if (list.Results.is_null()) return out;
  // Iterating a JSON object visits its values, so without this check an object under "results"
  // would pass as a list.
  if (!list.Results.is_array()) {
    return util::Fail("json: cannot unmarshal " + http::binding_detail::JsonTypeName(list.Results) +
                      " into field OstrelApiStockListResponse.results of type []StockItem");
  }
  for (const auto& element : list.Results) {
    OstrelStockItem item;
    // A null element still becomes an item, with Part 0 and empty texts, while one element of a
    // wrong type fails the whole list.
    if (!element.is_null()) {
      StockItemWire wire;
      if (auto st = http::BindJson(element, wire); !st) return std::unexpected(st.error());
      item.Notes = std::move(wire.Notes);
      item.Status = wire.Status;
      item.Part = wire.Part;
      if (!wire.PartDetail.is_null()) {
        if (auto st = http::BindJson(wire.PartDetail, item.PartDetail); !st) return std::unexpected(st.error());
      }
    }
    out.Results.push_back(std::move(item));
  }
  return out;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<OstrelStockItem> FilterMachines(const std::vector<OstrelStockItem>& items,
                                            const std::vector<std::int64_t>& whitelist,
                                            const std::vector<std::int64_t>& blacklist) {
  std::vector<OstrelStockItem> out;
  for (const auto& item : items) {
    // The blacklist wins over the whitelist: with whitelist {7, 9} and blacklist {9}, parts 7, 8
    // and 9 come out as 7 alone.
    if (contains(blacklist, item.Part)) continue;
    if (!whitelist.empty() && !contains(whitelist, item.Part)) continue;
    out.push_back(item);
  }
  return out;
}

nlohmann::ordered_json MachinesToJson(const std::vector<OstrelStockItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    out.push_back({{"Notes", item.Notes},
                   {"Status", item.Status},
                   {"Part", item.Part},
                   {"part_detail", {{"Name", item.PartDetail.Name}, {"Thumbnail", item.PartDetail.Thumbnail}}}});
  }
  return out;
}

http::Response GetMachines(http::Request& c) {
  MachinesBody body;
  if (auto st = ParseMachinesBody(c, body); !st) return http::Response::Status(400);

  // Location is an integer, so its text needs no escaping in the query. The limit of 50 applies
  // before the filter, which can only shorten that page.
  auto answer = OstrelApiRequestClient("GET", config::Cfg().OstrelAPI.Base +
                                                  "/api/stock/?search=&offset=0&limit=50&location=" +
                                                  std::to_string(body.Location) + "&part_detail=true&in_stock=0");
  if (!answer) {
    spdlog::error("Ostrel api request error: {}", answer.error().message);
    return http::Response::Status(500);
  }
  auto list = DecodeStockList(answer->Body);
  if (!list) {
    spdlog::error("Failed to unmarshal json, err: {}", list.error().message);
    return http::Response::Status(500);
  }
  auto remaining = FilterMachines(list->Results, body.WhitelistParts, body.BlacklistParts);
  return http::Response::Json(200, util::MarshalJson(MachinesToJson(remaining)));
}

}  // namespace inventory
