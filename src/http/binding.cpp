/*
 * Converts JSON values and text into the member types of request records and decides from the
 * Content-Type how a body is read. The binding templates find the value for a field and call the
 * FromJson or FromText overload that fits its member; after the first failure the remaining fields
 * are skipped. Converters write to their output only on success, but fields bound before a failure
 * keep their new values. Form and XML bodies are first reduced to name/value pairs, while JSON
 * text has to pass a depth check before it is parsed.
 */
#include "http/binding.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "http/forms.hpp"
#include "util/strings.hpp"

namespace http {
namespace {

using nlohmann::json;

util::Status Mismatch(const json& v, std::string_view field, std::string_view type) {
  return util::Fail("json: cannot unmarshal " + binding_detail::JsonTypeName(v) + " into field " +
                    std::string(field) + " of type " + std::string(type));
}

util::Status BadText(std::string_view v, std::string_view field, std::string_view type) {
  return util::Fail("cannot convert \"" + std::string(v) + "\" into field " + std::string(field) + " of type " +
                    std::string(type));
}

// Refuses nesting deeper than kMaxJsonDepth before the (recursive) parser sees the text.
bool DepthWithinLimit(std::string_view text) {
  // Number of brackets open at the current position: "[{}]" takes it through 1, 2, 1 and 0.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the character after a backslash, so an escaped quote does not end the string and
      // brackets behind it are still taken as text.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxJsonDepth open levels pass; one more fails.
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A surplus closing bracket never gets here at depth 0, which keeps the unsigned counter
      // from wrapping around.
      --depth;
    }
  }
  // Unbalanced or otherwise malformed text can pass as well; the parser judges the syntax.
  return true;
}

// Checks the range before narrowing: for uint8, 300 fails in the unsigned branch and -1 in the
// signed one. A number written with a fraction or exponent, such as 1.0, is stored as floating
// point and fails even when it is whole.
template <class I>
util::Status IntFromJson(const json& v, I& out, std::string_view field, std::string_view type) {
  // This test has to come first, because is_number_integer() is true for unsigned values too, and
  // reading one above the int64 maximum as signed would change its value.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return Mismatch(v, field, type);
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // Without the sign test, -1 cast to uint64 would equal the maximum of that type and pass as
      // valid.
      if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return Mismatch(v, field, type);
      }
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
        return Mismatch(v, field, type);
      }
    }
    out = static_cast<I>(s);
    return {};
  }
  return Mismatch(v, field, type);
}

// Accepts decimal text that fits the type. from_chars does not take a leading plus, so it is
// removed for signed types: "+5" gives 5 for an int but fails for a uint8.
template <class I>
util::Status IntFromText(std::string_view v, I& out, std::string_view field, std::string_view type) {
  std::string_view digits = v;
  if constexpr (std::is_signed_v<I>) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
  }
  I value{};
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "12a" stops before the end and fails, and "300" for a uint8
  // fails with a range error in ec.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return BadText(v, field, type);
  out = value;
  return {};
}

}  // namespace

util::Result<nlohmann::json> ParseJsonText(std::string_view text) {
  if (util::Trim(text).empty()) return util::Fail("unexpected end of JSON input");
  if (!DepthWithinLimit(text)) return util::Fail("JSON nested too deeply");
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into a failed result.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return util::Fail("invalid JSON");
  return j;
}

namespace binding_detail {

std::string JsonTypeName(const json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

bool NameMatches(std::string_view a, std::string_view b) { return util::EqualsIgnoreCase(a, b); }

const json* FindKey(const json& object, std::string_view name) {
  auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  // The loop does not stop at a match, so the last one wins, and the JSON object iterates in
  // sorted key order, not in the order sent. Looking for "name" among "NAME" and "Name" returns
  // the value of "Name".
  const json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (util::EqualsIgnoreCase(it.key(), name)) found = &it.value();
  }
  return found;
}

util::Status FromJson(const json& v, std::string& out, std::string_view field) {
  if (!v.is_string()) return Mismatch(v, field, "string");
  out = v.get<std::string>();
  return {};
}
util::Status FromJson(const json& v, bool& out, std::string_view field) {
  if (!v.is_boolean()) return Mismatch(v, field, "bool");
  out = v.get<bool>();
  return {};
}
util::Status FromJson(const json& v, int& out, std::string_view field) { return IntFromJson(v, out, field, "int"); }
util::Status FromJson(const json& v, std::int64_t& out, std::string_view field) {
  return IntFromJson(v, out, field, "int64");
}
util::Status FromJson(const json& v, std::uint8_t& out, std::string_view field) {
  return IntFromJson(v, out, field, "uint8");
}
util::Status FromJson(const json& v, std::uint64_t& out, std::string_view field) {
  return IntFromJson(v, out, field, "uint64");
}
util::Status FromJson(const json& v, double& out, std::string_view field) {
  // Integers are accepted too, so 3 binds as 3.0.
  if (!v.is_number()) return Mismatch(v, field, "float64");
  out = v.get<double>();
  return {};
}
util::Status FromJson(const json& v, json& out, std::string_view) {
  out = v;
  return {};
}
util::Status FromJson(const json& v, std::vector<std::string>& out, std::string_view field) {
  if (!v.is_array()) return Mismatch(v, field, "[]string");
  // Collected aside and moved in at the end: ["a", 1] fails on its second element and leaves the
  // member as it was. A null element fails too.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Mismatch(e, field, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

util::Status FromText(std::string_view v, std::string& out, std::string_view) {
  out = std::string(v);
  return {};
}
util::Status FromText(std::string_view v, bool& out, std::string_view field) {
  // The spellings a Go client library accepts for booleans.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression sets the output and then yields an empty, successful Status.
    if (v == t) return out = true, util::Status{};
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, util::Status{};
  }
  return BadText(v, field, "bool");
}
util::Status FromText(std::string_view v, int& out, std::string_view field) { return IntFromText(v, out, field, "int"); }
util::Status FromText(std::string_view v, std::int64_t& out, std::string_view field) {
  return IntFromText(v, out, field, "int64");
}
util::Status FromText(std::string_view v, std::uint8_t& out, std::string_view field) {
  return IntFromText(v, out, field, "uint8");
}
util::Status FromText(std::string_view v, std::uint64_t& out, std::string_view field) {
  return IntFromText(v, out, field, "uint64");
}
util::Status FromText(std::string_view v, double& out, std::string_view field) {
  double value = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // from_chars also understands "inf" and "nan", which the isfinite test turns away. Trailing text
  // such as "1.5x" fails because p stops short of the end.
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(value)) return BadText(v, field, "float64");
  out = value;
  return {};
}
util::Status FromText(std::string_view v, json& out, std::string_view) {
  // A text source has no JSON types; the text is kept as a JSON string.
  out = std::string(v);
  return {};
}

// Splits the error in two: the cause goes to the log, while the caller gets a fixed text that
// names only the kind.
util::Status ParseFailed(std::string_view kind, const util::Error& error) {
  spdlog::error("Failed to parse {}, err: {}", kind, error.message);
  return util::Fail("Failed to parse " + std::string(kind));
}

util::Status CheckValid(std::string_view kind, const std::vector<ErrorResponse>& errors) {
  if (errors.empty()) return {};
  spdlog::error("Failed to validate {}, err: {}", kind, FormatErrors(errors));
  return util::Fail("Failed to validate " + std::string(kind));
}

util::Status UnsupportedContentType(std::string_view contentType) {
  return util::Fail("Unprocessable Entity: unsupported Content-Type \"" + std::string(contentType) + "\"");
}

// Compares prefixes, so parameters such as "; charset=utf-8" after the type do not matter.
BodyKind ClassifyBody(const Request& c) {
  std::string ct = c.ContentType();
  if (ct.starts_with("application/json")) return BodyKind::kJson;
  if (ct.starts_with("application/x-www-form-urlencoded")) return BodyKind::kUrlEncoded;
  if (ct.starts_with("multipart/form-data")) return BodyKind::kMultipart;
  if (ct.starts_with("text/xml") || ct.starts_with("application/xml")) return BodyKind::kXml;
  return BodyKind::kOther;
}

util::Result<TextValues> BodyTextValues(const Request& c, BodyKind kind) {
  switch (kind) {
    case BodyKind::kUrlEncoded:
      return ParseUrlEncoded(c.body);
    case BodyKind::kMultipart: {
      auto form = ParseMultipart(c.body, c.HeaderValue("Content-Type"));
      if (!form) return std::unexpected(form.error());
      // Only plain fields are passed on for binding; uploaded files are not among these pairs.
      return form->ValuesAsText();
    }
    case BodyKind::kXml:
      return ParseXmlFields(c.body);
    default:
      // ParseBody deals with JSON and unsupported types before calling, so a kind without text
      // pairs is an error here.
      return std::unexpected(UnsupportedContentType(c.ContentType()).error());
  }
}

}  // namespace binding_detail
}  // namespace http
