#pragma once
// The machine list: POST /v1/machines/ reads one page of a location's stock items from the
// inventory service and filters it by part ids.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/binding.hpp"
#include "http/message.hpp"
#include "util/result.hpp"

namespace inventory {

struct MachinesBody {
  std::int64_t Location = 0;
  std::vector<std::int64_t> WhitelistParts;
  std::vector<std::int64_t> BlacklistParts;
};

// The wire form of MachinesBody: the lists arrive as raw JSON and are checked by
// ParseMachinesBody, as the binder has no integer lists.
struct MachinesBodyWire {
  std::int64_t Location = 0;
  nlohmann::json WhitelistParts;
  nlohmann::json BlacklistParts;

  static constexpr std::string_view kName = "MachinesBody";
  static constexpr auto kFields = std::make_tuple(http::Field("Location", &MachinesBodyWire::Location),
                                                  http::Field("WhitelistParts", &MachinesBodyWire::WhitelistParts),
                                                  http::Field("BlacklistParts", &MachinesBodyWire::BlacklistParts));
};

struct OstrelPartDetail {
  std::string Name;
  std::string Thumbnail;

  static constexpr std::string_view kName = "PartDetail";
  static constexpr auto kFields = std::make_tuple(http::Field("name", &OstrelPartDetail::Name),
                                                  http::Field("thumbnail", &OstrelPartDetail::Thumbnail));
};

struct OstrelStockItem {
  std::string Notes;
  int Status = 0;
  std::int64_t Part = 0;
  OstrelPartDetail PartDetail;
};

struct OstrelApiStockListResponse {
  std::vector<OstrelStockItem> Results;
};

// Parses the body like BodyParserHelper (same log lines and errors); lists must be arrays of
// integers or null.
util::Status ParseMachinesBody(const http::Request& c, MachinesBody& body);

// Decodes the service's stock list; keys match without regard to case, others are ignored.
util::Result<OstrelApiStockListResponse> DecodeStockList(std::string_view text);

// Linear search, as the lists are short.
bool contains(const std::vector<std::int64_t>& list, std::int64_t value);

// Blacklisted parts go; with a non-empty whitelist only its parts stay. Order is kept.
std::vector<OstrelStockItem> FilterMachines(const std::vector<OstrelStockItem>& items,
                                            const std::vector<std::int64_t>& whitelist,
                                            const std::vector<std::int64_t>& blacklist);

// {"Notes","Status","Part","part_detail":{"Name","Thumbnail"}} per item; [] when empty.
nlohmann::ordered_json MachinesToJson(const std::vector<OstrelStockItem>& items);

// POST /v1/machines/: 400 bad body, 500 when the service fails or answers something else
// than a stock list, else 200 with the filtered items.
http::Response GetMachines(http::Request& c);

}  // namespace inventory
