#pragma once
// /v1/schedules: list, create, change and delete schedules, and a preview of an expression's
// fire times. All behind the access validation (a session or an API key); each schedule needs
// group_tasks.overview.XY.new_task for its category.
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "http/binding.hpp"
#include "http/message.hpp"

namespace api {

struct ScheduleBody {
  std::string Category;
  std::string GroupId;
  std::string Description;
  nlohmann::json GlobalInputs;  // [{"name": "value", ...}, ...], as POST /v1/grouptasks/start
  std::string Cron;
  bool Enabled = false;
  std::string OverlapPolicy;

  static constexpr std::string_view kName = "ScheduleBody";
  static constexpr auto kFields = std::make_tuple(
      http::Field("Category", &ScheduleBody::Category), http::Field("GroupId", &ScheduleBody::GroupId),
      http::Field("Description", &ScheduleBody::Description), http::Field("GlobalInputs", &ScheduleBody::GlobalInputs),
      http::Field("Cron", &ScheduleBody::Cron), http::Field("Enabled", &ScheduleBody::Enabled),
      http::Field("OverlapPolicy", &ScheduleBody::OverlapPolicy));
};

struct SchedulesQuery {
  std::string Category;

  static constexpr std::string_view kName = "SchedulesQuery";
  static constexpr auto kFields = std::make_tuple(http::Field("category", &SchedulesQuery::Category));
};

struct SchedulePreviewQuery {
  std::string Cron;

  static constexpr std::string_view kName = "SchedulePreviewQuery";
  static constexpr auto kFields = std::make_tuple(http::Field("cron", &SchedulePreviewQuery::Cron));
};

struct ScheduleParams {
  std::string Id;

  static constexpr std::string_view kName = "ScheduleParams";
  static constexpr auto kFields = std::make_tuple(http::Field("id", &ScheduleParams::Id));
};

// GET /v1/schedules?category=X -> [GroupTaskSchedules...] of the categories the user may use.
http::Response GetSchedules(http::Request& c);
// POST /v1/schedules -> the stored record; 400 {"err": "<Field>: ..."}, 401, 422.
http::Response CreateSchedule(http::Request& c);
// PUT /v1/schedules/:id -> the stored record; as POST, and 404 for an unknown id.
http::Response UpdateSchedule(http::Request& c);
// DELETE /v1/schedules/:id -> the deleted record; 401, 404.
http::Response DeleteSchedule(http::Request& c);
// GET /v1/schedules/preview?cron=... -> {"Cron", "Description", "NextRuns": [5 times]}; 400 {"err"}.
http::Response PreviewSchedule(http::Request& c);

}  // namespace api
