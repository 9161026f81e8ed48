/*
 * Keeps validation rules by record and field and tests single values against them. ValidatorInit
 * fills the registry from rule strings, and ValidateStruct fetches a field's list through
 * FindRules and calls the Check overload for the member's type once per rule. The registry has no
 * lock, so registration must be over before several threads validate.
 */
#include "http/validation.hpp"

#include <charconv>
#include <map>

#include <spdlog/spdlog.h>

#include "util/strings.hpp"

namespace http {
namespace {

// record name -> field name -> rules. Written at start-up only, read afterwards.
std::map<std::string, std::map<std::string, std::vector<Rule>, std::less<>>, std::less<>>& Registry() {
  // Built on first use, so it exists however early a rule is registered. std::less<> lets find
  // take a string_view without building a string.
  static std::map<std::string, std::map<std::string, std::vector<Rule>, std::less<>>, std::less<>> r;
  return r;
}

// "required,min=2" gives {"required", ""} and {"min", "2"}, in that order. Empty pieces between
// commas are skipped.
std::vector<Rule> ParseRules(std::string_view text) {
  std::vector<Rule> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (one.empty()) continue;
    auto eq = one.find('=');
    // Without an '=' eq is npos, and substr(0, npos) takes the whole piece as the tag.
    Rule r{std::string(one.substr(0, eq)),
           eq == std::string_view::npos ? std::string() : std::string(one.substr(eq + 1))};
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<double> Param(const Rule& r) {
  double v = 0;
  auto [p, ec] = std::from_chars(r.param.data(), r.param.data() + r.param.size(), v);
  // The number must use up the whole text: "20" is read, "20x" and an empty parameter are not.
  if (ec != std::errc() || p != r.param.data() + r.param.size()) return std::nullopt;
  return v;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// min/max/len against a measure (length, size or value). A rule with an unreadable
// parameter fails rather than passing unnoticed.
bool CompareMeasure(double measure, const Rule& r) {
  auto n = Param(r);
  if (!n) return false;
  if (r.tag == "min") return measure >= *n;
  if (r.tag == "max") return measure <= *n;
  return measure == *n;  // len
}

bool IsMeasureRule(const Rule& r) { return r.tag == "min" || r.tag == "max" || r.tag == "len"; }

template <class N>
bool CheckNumber(N v, const Rule& r) {
  // Zero counts as missing, so a required Type of 0 fails.
  if (r.tag == "required") return v != 0;
  if (IsMeasureRule(r)) return CompareMeasure(static_cast<double>(v), r);
  if (r.tag == "number") return true;
  if (r.tag == "numericstring") return false;  // a number is not text
  return true;
}

}  // namespace

void RegisterRules(const std::vector<std::string_view>& records, std::string_view field, std::string_view rules) {
  for (std::string_view record : records) {
    auto& fields = Registry()[std::string(record)];
    auto& list = fields[std::string(field)];
    // Rules are appended, so a second registration for the same field adds to the first.
    for (Rule& r : ParseRules(rules)) list.push_back(std::move(r));
  }
}

// Uses find, not operator[], so a lookup inserts nothing and readers can run side by side. The
// pointer holds until the registry is cleared.
const std::vector<Rule>* FindRules(std::string_view record, std::string_view field) {
  const auto& reg = Registry();
  auto rec = reg.find(record);
  if (rec == reg.end()) return nullptr;
  auto f = rec->second.find(field);
  if (f == rec->second.end()) return nullptr;
  return &f->second;
}

void ValidatorInit() {
  // Makes a repeated call replace the rules instead of doubling them.
  Registry().clear();
  // A rule for a field that a record lacks has no effect, because ValidateStruct goes through the
  // record's own fields and asks for their rules.
  const std::vector<std::string_view> general = {"UserLoginRequest", "UserSignOutSessionRequest", "ScannerRequest"};
  RegisterRules(general, "Username", "required,min=2,max=20");
  RegisterRules(general, "Password", "required");
  RegisterRules(general, "ScannerName", "required,min=3,max=16");

  const std::vector<std::string_view> groupTask = {"ApiGroupTaskRequest"};
  for (auto f : {"Category", "GroupId", "Description", "GlobalInputs"}) RegisterRules(groupTask, f, "required");

  const std::vector<std::string_view> equipment = {"EquipmentRequest", "GetDocumentationEquipmentRequest",
                                                   "CreateEquipmentDocumentationRequest",
                                                   "EditEquipmentDocumentationRequest"};
  RegisterRules(equipment, "StockItemId", "required,numericstring");
  RegisterRules(equipment, "Type", "required,number");
  RegisterRules(equipment, "Title", "required,max=60");
  RegisterRules(equipment, "Notes", "required");

  const std::vector<std::string_view> notification = {"AddNotificationRequest"};
  RegisterRules(notification, "Type", "required,number");
  RegisterRules(notification, "Title", "required,max=255");
}

std::string FormatErrors(const std::vector<ErrorResponse>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ' ';
    out += '{' + errors[i].FailedField + ' ' + errors[i].Tag + ' ' + errors[i].Value + '}';
  }
  return out + "]";
}

namespace validation_detail {

bool Check(const std::string& v, const Rule& r) {
  if (r.tag == "required") return !v.empty();
  if (IsMeasureRule(r)) return CompareMeasure(static_cast<double>(util::Utf8Length(v)), r);
  if (r.tag == "number") return AllDigits(v);
  // Trimming only serves the emptiness test; AllDigits sees the untrimmed text, so " 12" fails.
  if (r.tag == "numericstring") return !util::Trim(v).empty() && AllDigits(v);
  return true;
}

bool Check(std::int64_t v, const Rule& r) { return CheckNumber(v, r); }
bool Check(std::uint64_t v, const Rule& r) { return CheckNumber(v, r); }
bool Check(double v, const Rule& r) { return CheckNumber(v, r); }

bool Check(bool v, const Rule& r) {
  if (r.tag == "required") return v;
  return true;
}

bool Check(const nlohmann::json& v, const Rule& r) {
  // Only null and the result of a failed parse count as missing; 0, false, "" and [] pass.
  if (r.tag == "required") return !v.is_null() && !v.is_discarded();
  return true;
}

bool Check(const std::vector<std::string>& v, const Rule& r) {
  if (r.tag == "required") return !v.empty();
  if (IsMeasureRule(r)) return CompareMeasure(static_cast<double>(v.size()), r);
  return true;
}

}  // namespace validation_detail
}  // namespace http
