#pragma once
// Rule-string validation of request records. Rules are registered per record name and
// field name (ValidatorInit, at start-up); ValidateStruct applies them in field order.
//
// Rules: required (string non-empty, number non-zero, bool true, list non-empty, raw JSON
// not null, optional set; an optional raw JSON value that is set passes even when null: the key
// was present), min=N / max=N / len=N (strings: code points; numbers: value;
// lists: size), number (numbers always; strings: ASCII digits only), numericstring (text
// not empty after trimming and ASCII digits only).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace http {

struct ErrorResponse {
  std::string FailedField;  // "UserLoginRequest.Username"
  std::string Tag;          // "min"
  std::string Value;        // "2"; empty for rules without a parameter
  bool operator==(const ErrorResponse&) const = default;
};

struct Rule {
  std::string tag;
  std::string param;
};

// Registers the rule sets and the custom rule numericstring. Start-up only.
void ValidatorInit();
// Adds `rules` ("required,min=2,max=20") for the field of every listed record.
void RegisterRules(const std::vector<std::string_view>& records, std::string_view field, std::string_view rules);
// Rules of a record's field, or nullptr.
const std::vector<Rule>* FindRules(std::string_view record, std::string_view field);

// "[{UserLoginRequest.Username min 2} {UserLoginRequest.Password required }]"
std::string FormatErrors(const std::vector<ErrorResponse>& errors);

namespace validation_detail {

bool Check(const std::string& v, const Rule& r);
bool Check(std::int64_t v, const Rule& r);
bool Check(std::uint64_t v, const Rule& r);
bool Check(double v, const Rule& r);
bool Check(bool v, const Rule& r);
bool Check(const nlohmann::json& v, const Rule& r);
bool Check(const std::vector<std::string>& v, const Rule& r);

template <class M>
bool CheckAny(const M& v, const Rule& r) {
  if constexpr (std::is_same_v<M, bool>) {
    return Check(v, r);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    return Check(static_cast<std::int64_t>(v), r);
  } else if constexpr (std::is_integral_v<M>) {
    return Check(static_cast<std::uint64_t>(v), r);
  } else if constexpr (std::is_floating_point_v<M>) {
    return Check(static_cast<double>(v), r);
  } else {
    return Check(v, r);
  }
}

template <class M>
bool CheckAny(const std::optional<M>& v, const Rule& r) {
  if (!v) return r.tag != "required";  // unset: only required fails
  if constexpr (std::is_same_v<M, nlohmann::json>) {
    if (r.tag == "required") return true;  // present, null included
  }
  return CheckAny(*v, r);
}

}  // namespace validation_detail

template <class T>
std::vector<ErrorResponse> ValidateStruct(const T& record) {
  std::vector<ErrorResponse> errors;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const std::vector<Rule>* rules = FindRules(T::kName, f.name);
          if (rules == nullptr) return;
          for (const Rule& r : *rules) {
            if (!validation_detail::CheckAny(record.*(f.member), r)) {
              errors.push_back(ErrorResponse{std::string(T::kName) + "." + std::string(f.name), r.tag, r.param});
            }
          }
        };
        (one(field), ...);
      },
      T::kFields);
  return errors;
}

}  // namespace http
