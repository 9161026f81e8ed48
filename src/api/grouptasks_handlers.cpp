/*
 * Answers the HTTP requests about group tasks: reading lists, an overview, steps, attempts and
 * logs, and starting a run or cancelling a running step. The handlers take the user from
 * ActingUserId, so access validation has to run before them. Reads for one category check its view
 * permission before they touch the stored runs, while the runs overview collects the categories
 * the user may view. Starting and cancelling share parseApiBody, which binds the body and asks for
 * two permissions. A helper that can refuse returns an optional answer: when it is empty the
 * handler goes on, and only then are the helper's out parameters fit for use.
 */
#include "api/grouptasks_handlers.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <cctype>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/access_validation.hpp"
#include "grouptasks/attempt_log.hpp"
#include "grouptasks/catalogue_cache.hpp"
#include "grouptasks/global_inputs.hpp"
#include "grouptasks/group_tasks.hpp"
#include "grouptasks/running_steps.hpp"
#include "http/query.hpp"
#include "http/validation.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/checks.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "http/paging.hpp"

namespace api {
namespace {

// These names are not checked as they stand: they go to HasXYPermission or ConvertXYPermission
// together with a category, so one constant serves whichever category the request is about.
constexpr const char* kViewPermission = "group_tasks.overview.XY.view";
constexpr const char* kNewTaskPermission = "group_tasks.overview.XY.new_task";
// The permission of the step actions (command 18), which cancelling a step is one of.
constexpr const char* kStepActionPermission = "group_tasks.overview.XY.reload_group_config";

// The framework answer for an error object that asked for a callback: padded JSON.
http::Response paddedJsonError(int status, const std::string& message) {
  // The message "GroupId not found" gives the body callback({"err":"GroupId not found"}); which is
  // a script and not JSON. Hence the JavaScript content type; nosniff keeps a browser from
  // treating it as another type.
  http::Response r;
  r.status = status;
  r.body = "callback(" + util::MarshalJson(nlohmann::ordered_json{{"err", message}}) + ");";
  r.SetHeader("Content-Type", "text/javascript; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  return r;
}

// Gives one object per failed rule, in the order the validation reported them.
nlohmann::ordered_json errorsToJson(const std::vector<http::ErrorResponse>& errors) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : errors) {
    // Three name/value pairs in one braced list become a single object with three members, which
    // is then appended to the array.
    list.push_back({{"FailedField", e.FailedField}, {"Tag", e.Tag}, {"Value", e.Value}});
  }
  return list;
}

// The routes for API clients: the JSON body parsed and validated, then user_profile.api_keys and
// the XY permission for the body's Category. The answer of the first check that fails, if any.
template <class Body>
std::optional<http::Response> parseApiBody(http::Request& c, Body& body, const char* categoryPermission) {
  // Parsing has to come first because the category that the permission check needs is in the body.
  // A malformed body is therefore answered 400 even to a user who would be refused with 401. Body
  // can be any request type that has a Category.
  if (auto st = http::ParseBody(c, body); !st) {
    spdlog::error("Failed to parse body, err: {}", st.error().message);
    return http::Response::Json(400, util::MarshalJson(nlohmann::ordered_json{{"err", st.error().message}}));
  }
  if (auto errors = http::ValidateStruct(body); !errors.empty()) {
    spdlog::error("Failed to validate body, err: {}", http::FormatErrors(errors));
    return http::Response::Json(400, util::MarshalJson(errorsToJson(errors)));
  }
  const std::string userId = ActingUserId(c);
  // Both permissions are required, and the category is looked at only when the first one is held.
  // How the caller signed in makes no difference: a session user needs the API key permission here
  // too.
  if (!permissions::HasPermission(userId, kApiKeysPermission) ||
      !permissions::HasXYPermission(userId, categoryPermission, body.Category)) {
    return http::Response::Status(401);
  }
  return std::nullopt;
}

// The result points into `entry`, so the caller must keep that object alive and unchanged while
// using it. Ids are compared byte for byte and the first match wins; null means that the category
// has no such group.
const grouptasks::Group* getGroupFromCategoryGroup(const grouptasks::CategoryGroup& entry, const std::string& id) {
  for (const auto& g : entry.Groups) {
    if (g.Id == id) return &g;
  }
  return nullptr;
}

// The stored step of a request for its attempts, or the answer that refuses it: 400 for bad
// parameters, 401 without the view permission of the category (the path's and the stored one),
// 404 when the step is not one of that group task of that category. Ids are compared byte for
// byte, since the lookups ignore letter case.
std::optional<http::Response> findAttemptsStep(http::Request& c, StepAttemptsRequest& params,
                                               store::GroupTaskSteps& step) {
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);
  const std::string userId = ActingUserId(c);
  // Asked before the first lookup, so a user without the permission gets 401 whether or not the
  // group task exists.
  if (!permissions::HasXYPermission(userId, kViewPermission, params.Category)) return http::Response::Status(401);
  auto task = store::DB().First<store::GroupTasks>("id = ?", {params.GroupTaskId}, {"id", "category"});
  // Only a lookup that worked and found nothing is a 404. When the database could not answer, the
  // client gets 503, which says nothing about the group task.
  if (!task) return http::Response::Status(store::IsNotFound(task.error()) ? 404 : 503);
  if (task->Id != params.GroupTaskId || task->Category != params.Category) return http::Response::Status(404);
  if (!permissions::HasXYPermission(userId, kViewPermission, task->Category)) return http::Response::Status(401);
  // Searching by both ids ties the step to the group task already checked. Only these two columns
  // are requested, so callers should rely on no other field of `step`.
  auto stored = store::DB().First<store::GroupTaskSteps>("id = ? AND group_tasks_id = ?", {params.StepId, task->Id},
                                                         {"id", "group_tasks_id"});
  if (!stored) return http::Response::Status(store::IsNotFound(stored.error()) ? 404 : 503);
  if (stored->Id != params.StepId || stored->GroupTasksId != task->Id) return http::Response::Status(404);
  step = std::move(*stored);
  return std::nullopt;
}

}  // namespace

http::Response GetGroupTasks(http::Request& c) {
  GroupTasksRequest params;
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);
  // The permission is checked before the query is parsed, so a bad filter is reported only to
  // users who may view the category.
  if (!permissions::HasXYPermission(ActingUserId(c), kViewPermission, params.Category)) {
    return http::Response::Status(401);
  }
  http::PageQuery query;
  if (!http::QueryParserHelper(c, query)) return http::Response::Status(400);

  GroupTasksFilterQuery filterQuery;
  if (!http::QueryParserHelper(c, filterQuery)) return http::Response::Status(400);
  // The filter values are passed by position, so their order here has to match the parameter type.
  // The constant beside them is the page size for a request that names none.
  auto filter = grouptasks::ParseGroupTasksFilter(
      {filterQuery.Status, filterQuery.GroupId, filterQuery.CreatorUserId, filterQuery.Q, filterQuery.StartedFrom,
       filterQuery.StartedTo, filterQuery.PageSize},
      grouptasks::kGroupTasksPageSize);
  if (!filter) {
    spdlog::error("Failed to validate query, err: {}", filter.error().message);
    return http::Response::Status(400);
  }

  // An unknown category is not refused here, unlike in StartGroupTask; the answer is still 200,
  // with whatever the cache returns for it.
  grouptasks::CategoryGroup entry = grouptasks::cache::GetCategoryGroupByCategory(params.Category);
  // Without filters this is the category's plain list: "category = ?" at a page size of 5.
  grouptasks::GroupTasksPage page = grouptasks::GetFilteredGroupTasks(params.Category, query.Page, *filter);
  // Starts as an explicit array so that a page without rows is sent as [] and not as null.
  nlohmann::ordered_json groupTasks = nlohmann::ordered_json::array();
  for (const auto& row : page.GroupTasks) groupTasks.push_back(store::ToJson(row));
  nlohmann::ordered_json answer{
      {"CategoryGroup", entry}, {"GroupTasks", std::move(groupTasks)}, {"TotalPages", page.TotalPages}};
  return http::Response::Json(200, util::MarshalJson(answer));
}

namespace {

// Total is passed on as the section states it and is not counted from the rows, so the two must
// not be assumed equal.
nlohmann::ordered_json sectionToJson(const grouptasks::RunsOverviewSection& section) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : section.GroupTasks) rows.push_back(store::ToJson(row));
  return nlohmann::ordered_json{{"GroupTasks", std::move(rows)}, {"Total", section.Total}};
}

}  // namespace

http::Response GetRunsOverview(http::Request& c) {
  const std::string userId = ActingUserId(c);
  std::vector<std::string> categories;
  for (const auto& entry : grouptasks::cache::GetCategoryGroups()) {
    // Several cache entries may carry the same category. Skipping one that is already accepted
    // saves a permission check and keeps it from being listed twice.
    if (std::find(categories.begin(), categories.end(), entry.Category) != categories.end()) continue;
    auto may = permissions::CheckPermission(userId, permissions::ConvertXYPermission(kViewPermission, entry.Category));
    // One unreadable permission fails the whole overview. Leaving the category out instead would
    // look like a refusal, or as if it had no runs.
    if (!may) return http::Response::Status(503);
    if (*may) categories.push_back(entry.Category);
  }
  // Sorting makes the order in the answer independent of the cache's order. A user who may view no
  // category is not refused: the empty list goes on to the query.
  std::sort(categories.begin(), categories.end());
  auto overview = grouptasks::GetRunsOverview(categories, util::Now());
  if (!overview) {
    spdlog::error("Failed to read the runs overview, err: {}", overview.error().message);
    return http::Response::Status(503);
  }
  nlohmann::ordered_json answer{{"Categories", categories},
                                {"Running", sectionToJson(overview->Running)},
                                {"Waiting", sectionToJson(overview->Waiting)},
                                {"Failed", sectionToJson(overview->Failed)},
                                {"FailedSince", util::FormatRfc3339(overview->FailedSince)}};
  return http::Response::Json(200, util::MarshalJson(answer));
}

http::Response GetGroupTaskSteps(http::Request& c) {
  GroupTaskStepsRequest params;
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);
  if (!permissions::HasXYPermission(ActingUserId(c), kViewPermission, params.Category)) {
    return http::Response::Status(401);
  }
  // The lookup goes by id alone, so the category is compared afterwards. A mismatch is answered
  // 200 with an empty response, not 404.
  grouptasks::GetGroupTaskStepsResponse response = grouptasks::GetGroupTaskSteps(params.GroupTaskId);
  // The view permission is per category: another category's group task counts as not found.
  if (response.GroupTask.Category != params.Category) response = grouptasks::GetGroupTaskStepsResponse{};
  return http::Response::Json(200, util::MarshalJson(grouptasks::ToJson(response)));
}

// The binder skips null values, so "GlobalInputs": null would look missing; it is a value that is
// present (the required rule holds), so it is taken from the body before binding.
void keepPresentNullGlobalInputs(const http::Request& c, ApiGroupTaskRequest& body) {
  // A body that does not parse is left alone without a message, because parseApiBody parses it
  // again and reports the error.
  auto parsed = http::ParseJsonText(c.body);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json* v = http::binding_detail::FindKey(*parsed, "GlobalInputs");
  // The optional now holds a JSON null, which differs from holding nothing. An absent key stays
  // empty, so the required rule can still tell the two apart.
  if (v != nullptr && v->is_null()) body.GlobalInputs = nlohmann::json(nullptr);
}

// "/v1/grouptasks/<category>/steps/<id>" with the category percent-encoded as a path segment.
std::string stepsRoute(const std::string& category, const std::string& groupTaskId) {
  // Letters, digits and - _ . ~ stay as they are and other bytes become % and two hex digits: "A
  // B/C" gives "A%20B%2FC". The group task id is appended without encoding.
  std::string out = "/v1/grouptasks/";
  // Reading the bytes as unsigned keeps those above 127 within the range isalnum accepts and makes
  // them print as two digits, so a UTF-8 "ü" becomes %C3%BC.
  for (unsigned char ch : category) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out + "/steps/" + groupTaskId;
}

http::Response StartGroupTask(http::Request& c) {
  ApiGroupTaskRequest body;
  keepPresentNullGlobalInputs(c, body);
  if (auto refused = parseApiBody(c, body, kNewTaskPermission)) return std::move(*refused);
  const std::string userId = ActingUserId(c);

  grouptasks::CategoryGroup entry = grouptasks::cache::GetCategoryGroupByCategory(body.Category);
  // The cache has no separate "not found" result; an entry with an empty Category stands for it.
  if (entry.Category.empty()) return paddedJsonError(400, "Category not found");
  // `group` points into the local `entry`, which therefore has to live until the record is filled.
  const grouptasks::Group* group = getGroupFromCategoryGroup(entry, body.GroupId);
  if (group == nullptr) return paddedJsonError(400, "GroupId not found");

  auto inputs = grouptasks::DecodeBodyGlobalInputs(body.GlobalInputs.value_or(nlohmann::json()));
  if (!inputs) {
    spdlog::error("Failed to unmarshal body global inputs: {}", inputs.error().message);
    return http::Response::Status(400);
  }
  // 422 marks a request that is well formed but cannot be run: the group has no tasks, or the
  // check below finds its inputs incomplete. Nothing has been stored or started at this point.
  if (!group->Tasks || group->Tasks->empty()) return http::Response::Status(422);
  if (!grouptasks::GlobalInputsComplete(*group, *inputs)) return http::Response::Status(422);

  store::GroupTasks record;
  record.Category = body.Category;
  record.GroupId = body.GroupId;
  record.GroupName = group->Name;
  record.Description = body.Description;
  record.NumberOfSteps = static_cast<std::uint8_t>(group->Tasks->size());
  record.GlobalInputs = grouptasks::StoredGlobalInputs(*group, *inputs);
  // Copied before the record is moved away on the next line, since the Location header still needs
  // it.
  std::string category = record.Category;
  std::string id = grouptasks::StartGroupTask(userId, std::move(record));
  // The body stays "OK"; the headers let an API client follow the run.
  http::Response answer = http::Response::Status(200);
  answer.SetHeader("X-Group-Task-Id", id);
  answer.SetHeader("Location", stepsRoute(category, id));
  return answer;
}

http::Response CancelGroupTaskStep(http::Request& c) {
  CancelStepRequest body;
  if (auto refused = parseApiBody(c, body, kStepActionPermission)) return std::move(*refused);
  // No step id is passed: the group task and its category select what is cancelled. Only
  // NothingRunning becomes 404; any other result is answered as success.
  if (grouptasks::CancelRunningStep(body.GroupTaskId, body.Category, ActingUserId(c)) ==
      grouptasks::CancelResult::NothingRunning) {
    return http::Response::Status(404);
  }
  return http::Response::Json(200, util::MarshalJson(nlohmann::ordered_json{{"message", "ok"}}));
}

http::Response GetGroupTaskStepAttempts(http::Request& c) {
  StepAttemptsRequest params;
  store::GroupTaskSteps step;
  if (auto refused = findAttemptsStep(c, params, step)) return std::move(*refused);
  store::Query q;
  q.where = "step_id = ?";
  q.args = {step.Id};
  q.orderBy = "attempt DESC";
  auto rows = store::DB().Find<store::GroupTaskStepAttempts>(q);
  if (!rows) return http::Response::Status(503);
  // The array is put together as text, each row appended directly. A length above 1 means that a
  // row already follows the bracket, so a comma is due; without attempts the answer is [].
  std::string out = "[";
  for (const auto& row : *rows) {
    // The database comparison ignores letter case, so rows of a step whose id differs only in case
    // are dropped here.
    if (row.StepId != step.Id) continue;
    if (out.size() > 1) out += ',';
    store::AppendJson(out, row);
  }
  out += ']';
  return http::Response::Json(200, std::move(out));
}

http::Response GetGroupTaskStepLog(http::Request& c) {
  StepAttemptsRequest params;
  store::GroupTaskSteps step;
  if (auto refused = findAttemptsStep(c, params, step)) return std::move(*refused);
  auto query = http::ParseQuery(c.query);
  if (!query) return http::Response::Status(400);
  std::int64_t number = 0;  // 0: the newest
  bool timestamps = false;
  // Unknown names are ignored. When a name is repeated, each value must be valid and the last one
  // counts.
  for (const auto& [name, value] : *query) {
    if (name == "attempt") {
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), number);
      // The whole value must be a number of at least 1: "3" passes, while "3x", "0", "-1", an
      // empty value and one too large for 64 bits are answered 400. That keeps 0 free to mean the
      // newest.
      if (err != std::errc() || end != value.data() + value.size() || number < 1) return http::Response::Status(400);
    } else if (name == "timestamps") {
      if (value != "0" && value != "1" && value != "true" && value != "false") return http::Response::Status(400);
      timestamps = value == "1" || value == "true";
    }
  }
  store::Query q;
  q.where = number > 0 ? "step_id = ? AND attempt = ?" : "step_id = ?";
  q.args = {step.Id};
  if (number > 0) q.args.emplace_back(number);
  // With the limit of 1, the descending order picks the newest attempt when no number was given.
  q.orderBy = "attempt DESC";
  q.limit = 1;
  auto rows = store::DB().Find<store::GroupTaskStepAttempts>(q);
  if (!rows) return http::Response::Status(503);
  if (rows->empty() || rows->front().StepId != step.Id) return http::Response::Status(404);
  const store::GroupTaskStepAttempts& attempt = rows->front();

  http::Response r;
  r.status = 200;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Script output: never run as the console's own content.
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // Should a browser display the log as a page, sandbox denies it scripts and the console's
  // origin.
  r.SetHeader("Content-Security-Policy", "sandbox");
  auto opened = grouptasks::OpenAttemptLog(attempt.GroupTasksId, attempt.Id, timestamps);
  if (!opened) {
    // A run that read no output (it waited for inputs, or could not start) has no file.
    if (opened.error().message == "not found" && attempt.LogBytes == 0) return r;
    // Here the row says that output was logged but its file is not there, so this is a 404 and not
    // an empty log.
    if (opened.error().message == "not found") return http::Response::Status(404);
    spdlog::error("Failed to open the log of attempt {}, err: {}", attempt.Id, opened.error().message);
    return http::Response::Status(500);
  }
  // The log is handed over as an open descriptor with its size and is not read into memory here.
  r.file = std::make_shared<const http::FileBody>(opened->fd, opened->size);
  return r;
}

}  // namespace api
