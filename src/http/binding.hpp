#pragma once
// Binding request data (route parameters, query string, body) into request records.
//
// A record declares its fields once:
//   struct UserLoginRequest {
//     std::string Username;
//     std::string Password;
//     static constexpr std::string_view kName = "UserLoginRequest";
//     static constexpr auto kFields = std::make_tuple(
//         http::Field("Username", &UserLoginRequest::Username),
//         http::Field("Password", &UserLoginRequest::Password));
//   };
// Member types: std::string, bool, int, int64_t, uint8_t, uint64_t, double, nlohmann::json
// (any JSON value), std::vector<std::string>, and std::optional of these. Names match
// without regard to case; unknown names are ignored; a value of the wrong type or out of
// range fails. Text sources (query, params, forms, XML) convert text to the member type;
// an empty text leaves the member unchanged, a list takes every value of its name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "http/query.hpp"
#include "http/validation.hpp"
#include "util/result.hpp"

namespace http {

inline constexpr std::size_t kMaxJsonDepth = 512;

template <class C, class M>
struct FieldDef {
  std::string_view name;
  M C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view name, M C::*member) {
  return FieldDef<C, M>{name, member};
}

// JSON text -> value; empty text, invalid JSON or nesting deeper than kMaxJsonDepth fail.
util::Result<nlohmann::json> ParseJsonText(std::string_view text);

namespace binding_detail {

// `field` is "Record.Field", used in error texts.
util::Status FromJson(const nlohmann::json& v, std::string& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, bool& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, int& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, std::int64_t& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, std::uint8_t& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, std::uint64_t& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, double& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, nlohmann::json& out, std::string_view field);
util::Status FromJson(const nlohmann::json& v, std::vector<std::string>& out, std::string_view field);

template <class M>
util::Status FromJson(const nlohmann::json& v, std::optional<M>& out, std::string_view field) {
  M tmp{};
  if (auto st = FromJson(v, tmp, field); !st) return st;
  out = std::move(tmp);
  return {};
}

util::Status FromText(std::string_view v, std::string& out, std::string_view field);
util::Status FromText(std::string_view v, bool& out, std::string_view field);
util::Status FromText(std::string_view v, int& out, std::string_view field);
util::Status FromText(std::string_view v, std::int64_t& out, std::string_view field);
util::Status FromText(std::string_view v, std::uint8_t& out, std::string_view field);
util::Status FromText(std::string_view v, std::uint64_t& out, std::string_view field);
util::Status FromText(std::string_view v, double& out, std::string_view field);
util::Status FromText(std::string_view v, nlohmann::json& out, std::string_view field);

template <class M>
util::Status FromText(std::string_view v, std::optional<M>& out, std::string_view field) {
  M tmp{};
  if (auto st = FromText(v, tmp, field); !st) return st;
  out = std::move(tmp);
  return {};
}

template <class M>
inline constexpr bool kIsList = std::is_same_v<M, std::vector<std::string>> ||
                                std::is_same_v<M, std::optional<std::vector<std::string>>>;

// The member of the object whose key matches `name`: an exact match first, else the
// last case-insensitive one. nullptr when absent.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view name);
bool NameMatches(std::string_view a, std::string_view b);
std::string JsonTypeName(const nlohmann::json& v);

util::Status ParseFailed(std::string_view kind, const util::Error& error);
util::Status CheckValid(std::string_view kind, const std::vector<ErrorResponse>& errors);
util::Status UnsupportedContentType(std::string_view contentType);

enum class BodyKind { kJson, kUrlEncoded, kMultipart, kXml, kOther };
BodyKind ClassifyBody(const Request& c);
// Text pairs of a form or XML body (kUrlEncoded, kMultipart, kXml).
util::Result<TextValues> BodyTextValues(const Request& c, BodyKind kind);

}  // namespace binding_detail

// Binds a JSON object (also used for WebSocket message bodies). JSON null leaves a member
// unchanged.
template <class T>
util::Status BindJson(const nlohmann::json& object, T& out) {
  if (!object.is_object()) {
    return util::Fail("json: cannot unmarshal " + binding_detail::JsonTypeName(object) + " into " +
                      std::string(T::kName));
  }
  util::Status st;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!st) return;
          const nlohmann::json* v = binding_detail::FindKey(object, f.name);
          if (v == nullptr || v->is_null()) return;
          st = binding_detail::FromJson(*v, out.*(f.member), std::string(T::kName) + "." + std::string(f.name));
        };
        (one(field), ...);
      },
      T::kFields);
  return st;
}

// Binds (name, value) text pairs: query strings, route parameters, form fields, XML.
template <class T>
util::Status BindText(const TextValues& values, T& out) {
  util::Status st;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!st) return;
          auto& member = out.*(f.member);
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (binding_detail::kIsList<M>) {
            std::vector<std::string> list;
            bool any = false;
            for (const auto& [name, value] : values) {
              if (binding_detail::NameMatches(name, f.name)) {
                list.push_back(value);
                any = true;
              }
            }
            if (any) member = std::move(list);
          } else {
            const std::string* last = nullptr;
            for (const auto& [name, value] : values) {
              if (binding_detail::NameMatches(name, f.name)) last = &value;
            }
            if (last == nullptr || last->empty()) return;
            st = binding_detail::FromText(*last, member, std::string(T::kName) + "." + std::string(f.name));
          }
        };
        (one(field), ...);
      },
      T::kFields);
  return st;
}

// Parsing only, without validation.
template <class T>
util::Status ParseParams(const Request& c, T& out) {
  TextValues values(c.params.begin(), c.params.end());
  return BindText(values, out);
}

template <class T>
util::Status ParseQuery(const Request& c, T& out) {
  auto values = http::ParseQuery(c.query);
  if (!values) return std::unexpected(values.error());
  return BindText(*values, out);
}

// By Content-Type: "application/json*", "application/x-www-form-urlencoded",
// "multipart/form-data", "text/xml", "application/xml"; anything else fails.
template <class T>
util::Status ParseBody(const Request& c, T& out) {
  auto kind = binding_detail::ClassifyBody(c);
  if (kind == binding_detail::BodyKind::kJson) {
    auto json = ParseJsonText(c.body);
    if (!json) return std::unexpected(json.error());
    return BindJson(*json, out);
  }
  if (kind == binding_detail::BodyKind::kOther) return binding_detail::UnsupportedContentType(c.ContentType());
  auto values = binding_detail::BodyTextValues(c, kind);
  if (!values) return std::unexpected(values.error());
  return BindText(*values, out);
}

// Parse, then validate. Errors: "Failed to parse params" / "Failed to validate params"
// (body, query likewise), each after its console error line.
template <class T>
util::Status ParamsParserHelper(const Request& c, T& params) {
  if (auto st = ParseParams(c, params); !st) return binding_detail::ParseFailed("params", st.error());
  return binding_detail::CheckValid("params", ValidateStruct(params));
}

template <class T>
util::Status BodyParserHelper(const Request& c, T& body) {
  if (auto st = ParseBody(c, body); !st) return binding_detail::ParseFailed("body", st.error());
  return binding_detail::CheckValid("body", ValidateStruct(body));
}

template <class T>
util::Status QueryParserHelper(const Request& c, T& query) {
  if (auto st = ParseQuery(c, query); !st) return binding_detail::ParseFailed("query", st.error());
  return binding_detail::CheckValid("query", ValidateStruct(query));
}

}  // namespace http
