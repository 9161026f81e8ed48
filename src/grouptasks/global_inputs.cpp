#include "grouptasks/global_inputs.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace grouptasks {

util::Result<BodyGlobalInputs> DecodeBodyGlobalInputs(const nlohmann::json& v) {
  if (v.is_null()) return BodyGlobalInputs{};
  if (!v.is_array()) return util::Fail("must be a list of objects, not " + std::string(v.type_name()));
  BodyGlobalInputs out;
  for (const auto& e : v) {
    if (!e.is_object()) return util::Fail("must be a list of objects, found " + std::string(e.type_name()));
    std::map<std::string, std::string> m;
    for (const auto& [k, val] : e.items()) {
      if (!val.is_string()) return util::Fail("the value of " + k + " must be a string");
      m[k] = val.get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

BodyGlobalInputs BodyGlobalInputsFromStored(const std::string& stored) {
  BodyGlobalInputs out;
  auto parsed = nlohmann::json::parse(stored, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& e : parsed) {
    if (!e.is_object()) continue;
    auto name = e.find("parameterName");
    auto value = e.find("value");
    if (name == e.end() || value == e.end() || !name->is_string() || !value->is_string()) continue;
    out.push_back({{name->get<std::string>(), value->get<std::string>()}});
  }
  return out;
}

bool GlobalInputsComplete(const Group& group, const BodyGlobalInputs& list) {
  if (!group.GlobalInputs) return true;
  for (const auto& g : *group.GlobalInputs) {
    bool found = false;
    for (const auto& m : list) {
      auto it = m.find(g.ParameterName);
      if (it != m.end() && !it->second.empty()) found = true;
    }
    if (!found) return false;
  }
  return true;
}

std::string StoredGlobalInputs(const Group& group, const BodyGlobalInputs& list) {
  nlohmann::ordered_json out;  // null when the group declares no global inputs
  if (group.GlobalInputs) {
    for (const auto& g : *group.GlobalInputs) {
      for (const auto& m : list) {
        auto it = m.find(g.ParameterName);
        if (it != m.end()) out.push_back({{"parameterName", g.ParameterName}, {"value", it->second}});
      }
    }
  }
  return util::MarshalJson(out);
}

}  // namespace grouptasks
