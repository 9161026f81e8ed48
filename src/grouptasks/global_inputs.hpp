#pragma once
// The global inputs of a start, as the HTTP start and the schedules take them (a list of objects
// of strings, e.g. [{"name": "Ada"}]), checked against the group and turned into the form a group
// task stores ([{"parameterName", "value"}, ...], null when the group declares none).
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "grouptasks/catalogue.hpp"
#include "util/result.hpp"

namespace grouptasks {

using BodyGlobalInputs = std::vector<std::map<std::string, std::string>>;

// A list of objects whose values are all strings, or null for none; anything else fails with what
// is wrong ("must be a list of objects, not string").
util::Result<BodyGlobalInputs> DecodeBodyGlobalInputs(const nlohmann::json& v);

// The stored form back into the form of a start (entries that are not name/value pairs of strings
// are left out).
BodyGlobalInputs BodyGlobalInputsFromStored(const std::string& stored);

// Every input the group declares has a non-empty value somewhere in the list.
bool GlobalInputsComplete(const Group& group, const BodyGlobalInputs& list);

// As a group task stores them: the group's inputs in its order, each value given for it.
std::string StoredGlobalInputs(const Group& group, const BodyGlobalInputs& list);

}  // namespace grouptasks
