/*
 * Turns HTTP requests into calls on the schedules module and its results back into JSON answers.
 * The handlers bind the query, path parameters or body first and answer 400 when that fails, so
 * the module only gets input that parsed. The module hands back either a value or a refusal, and
 * the refusal brings its own status and message. Apart from the preview, the handlers pass on the
 * acting user's id without judging it here. Nothing is kept between requests.
 */
#include "api/schedule_handlers.hpp"

#include <spdlog/spdlog.h>

#include "api/access_validation.hpp"
#include "grouptasks/schedules.hpp"
#include "store/records.hpp"
#include "util/json.hpp"

namespace api {
namespace {

namespace sched = grouptasks::schedules;

constexpr int kPreviewCount = 5;

http::Response errorAnswer(int status, const std::string& message) {
  return http::Response::Json(status, util::MarshalJson(nlohmann::ordered_json{{"err", message}}));
}

http::Response refused(const sched::Refusal& r) {
  // Without a message the answer is the bare status, with no "err" object for the client to read.
  if (r.Message.empty()) return http::Response::Status(r.Status);
  return errorAnswer(r.Status, r.Message);
}

http::Response recordAnswer(const store::GroupTaskSchedules& s) {
  return http::Response::Json(200, util::MarshalJson(store::ToJson(s)));
}

// The body as the module takes it, or the 400 answer of a body that does not parse.
std::optional<http::Response> parseBody(http::Request& c, sched::ScheduleInput& input) {
  ScheduleBody body;
  if (auto st = http::ParseBody(c, body); !st) {
    spdlog::error("Failed to parse body, err: {}", st.error().message);
    return errorAnswer(400, st.error().message);
  }
  // The body is local and not read again, so its members can be moved out. When parsing fails,
  // input stays as the caller made it.
  input.Category = std::move(body.Category);
  input.GroupId = std::move(body.GroupId);
  input.Description = std::move(body.Description);
  input.GlobalInputs = std::move(body.GlobalInputs);
  input.Cron = std::move(body.Cron);
  input.Enabled = body.Enabled;
  input.OverlapPolicy = std::move(body.OverlapPolicy);
  return std::nullopt;
}

}  // namespace

http::Response GetSchedules(http::Request& c) {
  SchedulesQuery query;
  if (!http::QueryParserHelper(c, query)) return http::Response::Status(400);
  auto rows = sched::ListSchedules(ActingUserId(c), query.Category);
  if (!rows) return refused(rows.error());
  // Starts as an array, so that a user without schedules gets [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : *rows) list.push_back(store::ToJson(s));
  return http::Response::Json(200, util::MarshalJson(list));
}

http::Response CreateSchedule(http::Request& c) {
  sched::ScheduleInput input;
  // A filled optional means failure here, the reverse of the module's results, where an empty one
  // is the refusal.
  if (auto bad = parseBody(c, input)) return std::move(*bad);
  auto s = sched::CreateSchedule(ActingUserId(c), input);
  if (!s) return refused(s.error());
  return recordAnswer(*s);
}

http::Response UpdateSchedule(http::Request& c) {
  ScheduleParams params;
  // The id is bound before the body, so a request without a usable one is turned down before its
  // body is parsed.
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);
  sched::ScheduleInput input;
  if (auto bad = parseBody(c, input)) return std::move(*bad);
  auto s = sched::UpdateSchedule(ActingUserId(c), params.Id, input);
  if (!s) return refused(s.error());
  return recordAnswer(*s);
}

http::Response DeleteSchedule(http::Request& c) {
  ScheduleParams params;
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);
  auto s = sched::DeleteSchedule(ActingUserId(c), params.Id);
  if (!s) return refused(s.error());
  return recordAnswer(*s);
}

http::Response PreviewSchedule(http::Request& c) {
  SchedulePreviewQuery query;
  if (!http::QueryParserHelper(c, query)) return http::Response::Status(400);
  // Fire times are worked out from the current time, and nothing about the user enters the result.
  auto preview = sched::PreviewCron(query.Cron, util::Now(), kPreviewCount);
  if (!preview) return refused(preview.error());
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (auto t : preview->NextRuns) runs.push_back(util::FormatRfc3339(t));
  return http::Response::Json(
      200, util::MarshalJson(nlohmann::ordered_json{
               {"Cron", query.Cron}, {"Description", preview->Description}, {"NextRuns", std::move(runs)}}));
}

}  // namespace api
