// Body binding into a record with every supported member type. The first byte picks the
// Content-Type; the rest is the body. The same bytes also go through BindJson and BindText.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz_support.hpp"
#include "http/binding.hpp"
#include "http/validation.hpp"

namespace {

// Target of every binding path below. kFields pairs each key with a pointer to its member, so a
// member added here also needs its own http::Field entry to be part of that table.
struct SampleRecord {
  std::string Name;
  bool Active = false;
  int Count = 0;
  std::int64_t Big = 0;
  std::uint8_t Step = 0;
  std::uint64_t Unsigned = 0;
  double Ratio = 0;
  nlohmann::json Raw;
  std::vector<std::string> Tags;
  std::optional<std::string> MaybeName;
  std::optional<int> MaybeCount;
  std::optional<std::vector<std::string>> MaybeTags;

  // LLVMFuzzerInitialize registers the rules under this same string, and the member names there
  // match the keys in kFields; change them together.
  static constexpr std::string_view kName = "SampleRecord";
  static constexpr auto kFields = std::make_tuple(
      http::Field("Name", &SampleRecord::Name), http::Field("Active", &SampleRecord::Active),
      http::Field("Count", &SampleRecord::Count), http::Field("Big", &SampleRecord::Big),
      http::Field("Step", &SampleRecord::Step), http::Field("Unsigned", &SampleRecord::Unsigned),
      http::Field("Ratio", &SampleRecord::Ratio), http::Field("Raw", &SampleRecord::Raw),
      http::Field("Tags", &SampleRecord::Tags), http::Field("MaybeName", &SampleRecord::MaybeName),
      http::Field("MaybeCount", &SampleRecord::MaybeCount), http::Field("MaybeTags", &SampleRecord::MaybeTags));
};

// The first input byte modulo the table size picks the entry: with 8 entries, byte 9 gives index
// 1, the JSON type with a charset. Adding or reordering entries changes what existing corpus
// inputs select. The last entry sends the header with an empty value.
constexpr const char* kContentTypes[] = {
    "application/json",
    "application/json; charset=utf-8",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=XyZ",
    "text/xml",
    "application/xml",
    "text/plain",
    "",
};

}  // namespace

// libFuzzer calls this once before the first input, so the rules are registered a single time and
// apply to all runs in the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  http::RegisterRules({"SampleRecord"}, "Name", "required,min=2,max=20");
  http::RegisterRules({"SampleRecord"}, "Count", "min=1,max=100");
  http::RegisterRules({"SampleRecord"}, "MaybeName", "numericstring");
  http::RegisterRules({"SampleRecord"}, "Tags", "max=3");
  http::RegisterRules({"SampleRecord"}, "Ratio", "number");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist: with size 0, data[0] would be out of range and size - 1 would
  // wrap to a huge length.
  if (size == 0) return 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);

  http::Request request;
  request.method = "POST";
  request.path = "/v1/sample";
  request.headers.emplace_back("Content-Type", kContentTypes[data[0] % std::size(kContentTypes)]);
  request.body = std::string(body);
  SampleRecord record;
  (void)http::BodyParserHelper(request, record);

  // Binds the same bytes as JSON directly, whatever Content-Type was picked. ValidateStruct runs
  // on the record even when BindJson reports failure.
  if (auto json = http::ParseJsonText(body)) {
    SampleRecord fromJson;
    // The key lookup below makes sense only for an object, so a bind that succeeds on another JSON
    // kind is not checked.
    if (http::BindJson(*json, fromJson) && json->is_object()) {
      // A bound string member holds the value of a matching key.
      if (!fromJson.Name.empty()) FUZZ_CHECK(http::binding_detail::FindKey(*json, "Name") != nullptr);
    }
    (void)http::ValidateStruct(fromJson);
  }

  // The request is reused with the body text as its query string; a fresh record keeps values
  // bound from the body out of this pass.
  request.query = std::string(body);
  SampleRecord fromQuery;
  (void)http::QueryParserHelper(request, fromQuery);
  return 0;
}
