#pragma once
// /v1/grouptasks: the paged list of a category's group tasks, the steps of one group task and
// the start of a group task by an API client. All three run behind the access validation.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "http/binding.hpp"
#include "http/message.hpp"

namespace api {

struct GroupTasksRequest {
  std::string Category;

  static constexpr std::string_view kName = "GroupTasksRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Category", &GroupTasksRequest::Category));
};

// The optional narrowing of GET /v1/grouptasks/:category, bound from the query string as text
// and checked by grouptasks::ParseGroupTasksFilter.
struct GroupTasksFilterQuery {
  std::string Status;
  std::string GroupId;
  std::string CreatorUserId;
  std::string Q;
  std::string StartedFrom;
  std::string StartedTo;
  std::string PageSize;

  static constexpr std::string_view kName = "GroupTasksFilterQuery";
  static constexpr auto kFields = std::make_tuple(
      http::Field("Status", &GroupTasksFilterQuery::Status), http::Field("GroupId", &GroupTasksFilterQuery::GroupId),
      http::Field("CreatorUserId", &GroupTasksFilterQuery::CreatorUserId), http::Field("Q", &GroupTasksFilterQuery::Q),
      http::Field("StartedFrom", &GroupTasksFilterQuery::StartedFrom),
      http::Field("StartedTo", &GroupTasksFilterQuery::StartedTo),
      http::Field("PageSize", &GroupTasksFilterQuery::PageSize));
};

struct GroupTaskStepsRequest {
  std::string Category;
  std::string GroupTaskId;

  static constexpr std::string_view kName = "GroupTaskStepsRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Category", &GroupTaskStepsRequest::Category),
                                                  http::Field("GroupTaskId", &GroupTaskStepsRequest::GroupTaskId));
};

struct ApiGroupTaskRequest {
  std::string Category;
  std::string GroupId;
  std::string Description;
  // [{"name": "value", ...}, ...]; a present null is set (and counts as no inputs), a missing key
  // is not.
  std::optional<nlohmann::json> GlobalInputs;

  static constexpr std::string_view kName = "ApiGroupTaskRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Category", &ApiGroupTaskRequest::Category),
                                                  http::Field("GroupId", &ApiGroupTaskRequest::GroupId),
                                                  http::Field("Description", &ApiGroupTaskRequest::Description),
                                                  http::Field("GlobalInputs", &ApiGroupTaskRequest::GlobalInputs));
};

struct CancelStepRequest {
  std::string Category;
  std::string GroupTaskId;

  static constexpr std::string_view kName = "CancelStepRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Category", &CancelStepRequest::Category),
                                                  http::Field("GroupTaskId", &CancelStepRequest::GroupTaskId));
};

struct StepAttemptsRequest {
  std::string Category;
  std::string GroupTaskId;
  std::string StepId;

  static constexpr std::string_view kName = "StepAttemptsRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Category", &StepAttemptsRequest::Category),
                                                  http::Field("GroupTaskId", &StepAttemptsRequest::GroupTaskId),
                                                  http::Field("StepId", &StepAttemptsRequest::StepId));
};

// GET /v1/grouptasks/:category/steps/:groupTaskId/:stepId/attempts -> the step's attempts
// (GroupTaskStepAttempts records), newest first; 404 when the step is not one of that group task
// of that category.
http::Response GetGroupTaskStepAttempts(http::Request& c);
// GET /v1/grouptasks/:category/steps/:groupTaskId/:stepId/log[?attempt=N][&timestamps=1] -> the
// whole output of the newest (or the N-th) attempt as text/plain, streamed from its file; each
// line with its time prefix when timestamps=1. 404 when there is no such attempt or its log is
// gone, 400 for a bad query.
http::Response GetGroupTaskStepLog(http::Request& c);

// GET /v1/grouptasks/:category?page=n -> {"CategoryGroup", "GroupTasks", "TotalPages"}; the
// optional status, groupId, creatorUserId, q, startedFrom, startedTo and pageSize narrow the
// list (TotalPages counts what passes), a value that is not acceptable answers 400.
http::Response GetGroupTasks(http::Request& c);
// GET /v1/runs/overview -> {"Categories", "Running", "Waiting", "Failed"} over the categories of
// the catalogue whose view permission the caller holds; 503 when a read fails.
http::Response GetRunsOverview(http::Request& c);
// GET /v1/grouptasks/:category/steps/:groupTaskId -> {"GroupTask", "GroupTaskSteps"}; a group
// task of another category (or none) gives an empty record and [].
http::Response GetGroupTaskSteps(http::Request& c);
// POST /v1/grouptasks/start (API key callers): 200 "OK"; 400, 401 or 422 as described in the
// handler; an unknown category or group is a 400 in padded-JSON form.
http::Response StartGroupTask(http::Request& c);
// POST /v1/grouptasks/cancel {category, groupTaskId} (API key callers): ends the group task's
// running step; 200 {"message":"ok"}, 404 when no step of it runs, 401 and 400 as for the start.
http::Response CancelGroupTaskStep(http::Request& c);

}  // namespace api
