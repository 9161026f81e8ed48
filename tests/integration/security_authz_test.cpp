// Authorization matrix against the real binary: every /v1 route of the route table and every
// command of the received-command table, tried without credentials, by a user who lacks the
// permission, by an API key whose owner lacks "user_profile.api_keys", and with the permission.
// Only the last gets through. Routes and commands are read from the tables themselves, so a new
// row is covered without touching this file.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "permissions/catalogue.hpp"
#include "realtime/commands.hpp"
#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;

constexpr const char* kCategory = "matrixcat";
constexpr const char* kApiKeysPermission = "user_profile.api_keys";

// The permission checks the handlers make, by handler name. A route missing here needs only
// credentials. `AnyOf` routes accept one of the names, the others need all of them.
struct RoutePermission {
  std::vector<std::string> Names;
  bool AnyOf = false;
};
const std::map<std::string, RoutePermission>& RoutePermissions() {
  static const std::map<std::string, RoutePermission> table = {
      {"GetGroupTasks", {{permissions::ConvertXYPermission("group_tasks.overview.XY.view", kCategory)}}},
      {"GetGroupTaskSteps", {{permissions::ConvertXYPermission("group_tasks.overview.XY.view", kCategory)}}},
      {"GetGroupTaskStepAttempts", {{permissions::ConvertXYPermission("group_tasks.overview.XY.view", kCategory)}}},
      {"GetGroupTaskStepLog", {{permissions::ConvertXYPermission("group_tasks.overview.XY.view", kCategory)}}},
      // GetRunsOverview needs only credentials: it reads just the categories whose
      // group_tasks.overview.XY.view the caller holds (each user's share: RunList tests).
      {"StartGroupTask",
       {{kApiKeysPermission, permissions::ConvertXYPermission("group_tasks.overview.XY.new_task", kCategory)}}},
      {"CancelGroupTaskStep",
       {{kApiKeysPermission, permissions::ConvertXYPermission("group_tasks.overview.XY.reload_group_config", kCategory)}}},
      {"CreateSchedule", {{permissions::ConvertXYPermission("group_tasks.overview.XY.new_task", kCategory)}}},
      {"UpdateSchedule", {{permissions::ConvertXYPermission("group_tasks.overview.XY.new_task", kCategory)}}},
      {"DeleteSchedule", {{permissions::ConvertXYPermission("group_tasks.overview.XY.new_task", kCategory)}}},
      {"GetEquipmentDocumentations", {{"equipment_documentation.view"}}},
      {"GetEquipmentDocumentation", {{"equipment_documentation.view"}}},
      {"CreateEquipmentDocumentation", {{"equipment_documentation.create"}}},
      {"EditEquipmentDocumentation", {{"equipment_documentation.edit"}}},
      {"GetRoles",
       {{"admin_area.roles.create_new_role", "admin_area.roles.update_role", "admin_area.roles.delete_role",
         "admin_area.roles.move_role_up_down"},
        true}},
      {"GetConnectedLogManagerServers",
       {{"admin_area.manage.check_which_categories_are_available", "admin_area.manage.add_log_manager_server_connection",
         "admin_area.manage.remove_log_manager_server_connection", "consoles.view"},
        true}},
  };
  return table;
}

// A schedule of kCategory, so that its routes reach the check of the stored category.
std::string& ScheduleId() {
  static std::string id;
  return id;
}

// The route's path with its parameters filled in: a category for ":category", the schedule for
// ":id", fresh ids elsewhere.
std::string Target(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != ':') {
      out += path[i++];
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i + 1, end - i - 1);
    if (name == "category") out += kCategory;
    else if (name == "stockItemId") out += "12345";
    else if (name == "id") out += ScheduleId();
    else out += util::NewUuidV4();
    i = end;
  }
  return out;
}

// A body that passes the body parsers where they run before the permission check.
std::string BodyFor(std::string_view handler) {
  if (handler == "StartGroupTask") {
    return json{{"Category", kCategory}, {"GroupId", "group"}, {"Description", "d"}, {"GlobalInputs", json::array()}}
        .dump();
  }
  if (handler == "CancelGroupTaskStep") return json{{"category", kCategory}, {"groupTaskId", util::NewUuidV4()}}.dump();
  if (handler == "CreateSchedule" || handler == "UpdateSchedule") {
    return json{{"Category", kCategory}, {"GroupId", "group"}, {"Cron", "* * * * *"}, {"GlobalInputs", json::array()}}
        .dump();
  }
  return "{}";
}

class SecurityAuthz : public ServerSuite {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  static int CallRoute(const api::RouteEntry& route, const Headers& credentials) {
    Headers headers = credentials;
    headers.emplace_back("Content-Type", "application/json");
    std::string body = route.Method == "POST" || route.Method == "PUT" ? BodyFor(route.HandlerName) : std::string();
    return Call(route.Method, Target(route.Path), headers, body).status;
  }
};

TEST_F(SecurityAuthz, EveryRouteLetsOnlyTheRightCredentialsThrough) {
  ASSERT_FALSE(api::RouteTable().empty());
  store::GroupTaskSchedules schedule;
  schedule.Id = util::NewUuidV4();
  schedule.Category = kCategory;
  schedule.GroupId = "group";
  schedule.Cron = "0 0 1 1 *";
  schedule.OverlapPolicy = "skip";
  ASSERT_TRUE(Store().Insert(schedule));
  ScheduleId() = schedule.Id;
  for (const api::RouteEntry& route : api::RouteTable()) {
    SCOPED_TRACE(std::string(route.Method) + " " + std::string(route.Path));
    ASSERT_NE(route.Handler, nullptr) << "route not mounted";
    const bool open = route.Access == api::RouteAccess::kOpen;
    auto perm = RoutePermissions().find(std::string(route.HandlerName));
    const std::vector<std::string> needed = perm == RoutePermissions().end() ? std::vector<std::string>{}
                                                                             : perm->second.Names;
    const bool anyOf = perm != RoutePermissions().end() && perm->second.AnyOf;
    // What the permitted caller holds: all names, or the last one of an any-of list.
    std::vector<std::string> granted = anyOf ? std::vector<std::string>{needed.back()} : needed;

    auto expect = [&](const char* cell, int status, bool passes) {
      if (passes) {
        EXPECT_NE(status, 401) << cell;
        EXPECT_NE(status, 0) << cell;
      } else {
        EXPECT_EQ(status, 401) << cell;
      }
    };

    // No credentials, and credentials of the wrong length.
    expect("no credentials", CallRoute(route, {}), open);
    expect("short token", CallRoute(route, {{"X-Authorization", "short"}}), open);

    // A user lacking the permission (it holds every other name of an all-of list but one).
    std::vector<std::string> lacking;
    if (!needed.empty() && !anyOf) lacking.assign(needed.begin(), needed.end() - 1);
    store::User without = MakeUser(lacking);
    expect("session without permission", CallRoute(route, {{"X-Authorization", MakeSession(without.Id)}}),
           open || needed.empty());

    // An API key whose owner holds the route's permission but not the one keys need.
    std::vector<std::string> ownerPermissions;
    for (const auto& p : granted) {
      if (p != kApiKeysPermission) ownerPermissions.push_back(p);
    }
    store::User keyOwner = MakeUser(ownerPermissions);
    std::string key = MakeApiKey(keyOwner.Id);
    expect("api key of owner without user_profile.api_keys", CallRoute(route, {{"X-Api-Key", key}}), open);
    if (!open) {
      // The key is gone for good.
      EXPECT_EQ(*Store().Count<store::UserApiKey>("user_id = ?", {keyOwner.Id}), 0);
    }

    // The right permission, by session and by API key.
    store::User with = MakeUser(granted);
    expect("session with permission", CallRoute(route, {{"X-Authorization", MakeSession(with.Id)}}), true);
    std::vector<std::string> keyGranted = granted;
    keyGranted.push_back(kApiKeysPermission);
    store::User keyed = MakeUser(keyGranted);
    expect("api key with permission", CallRoute(route, {{"X-Api-Key", MakeApiKey(keyed.Id)}}), true);
  }
}

// A body for a command built from its Body keys: every key of its type, the category the
// permitted user holds, fresh ids that name nothing.
json CommandBody(const realtime::CommandSpec& spec) {
  json body = json::object();
  for (const realtime::BodyKey& k : spec.Keys) {
    if (k.MayBeMissing) continue;
    switch (k.Type) {
      case realtime::BodyType::String:
        // The subscription keeps the sentinel's topic; everything else names nothing.
        body[std::string(k.Name)] = k.Name == "category" ? std::string(kCategory)
                                    : k.Name == "topic"  ? std::string("/user-profile")
                                                         : util::NewUuidV4();
        break;
      case realtime::BodyType::Number:
      case realtime::BodyType::StepNumber: body[std::string(k.Name)] = 1; break;
      case realtime::BodyType::Boolean: body[std::string(k.Name)] = false; break;
      case realtime::BodyType::Object: body[std::string(k.Name)] = json::object(); break;
      case realtime::BodyType::Any: body[std::string(k.Name)] = nullptr; break;
    }
  }
  // Commands that take the whole Body name the category of XY permissions there as well.
  if (spec.Permission.Kind == realtime::PermissionKind::Category) body["category"] = kCategory;
  return body;
}

constexpr int kNoPermissions = 25;
constexpr int kApiKeyCreated = 30;

// Sends `spec` and then a command that needs nothing (create an API key, answered with command 30
// on "/user-profile"). The hub runs them in order, so a refusal of `spec` arrives before the 30.
// Returns true when `spec` was refused.
bool RefusedBeforeSentinel(test_support::WsClient& ws, const realtime::CommandSpec& spec) {
  json message = {{"Cmd", spec.Cmd}, {"Body", CommandBody(spec)}};
  EXPECT_TRUE(ws.SendText(message.dump()));
  EXPECT_TRUE(ws.SendText(json{{"Cmd", 19}, {"Body", {{"Name", "sentinel"}}}}.dump()));
  bool refused = false;
  // The installs run inside the hub, so allow for a pip3 run.
  auto sentinel = ReceiveCmd(ws, kApiKeyCreated, std::chrono::seconds(15), [&](int cmd) {
    if (cmd == kNoPermissions) refused = true;
  });
  EXPECT_TRUE(sentinel) << "no answer to the sentinel after command " << spec.Cmd;
  return refused;
}

TEST_F(SecurityAuthz, WebSocketNeedsASessionToken) {
  store::User owner = MakeUser({kApiKeysPermission});
  const std::string key = MakeApiKey(owner.Id);
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"no credentials", "/ws", {}},
      {"unknown token", "/ws?auth=" + *util::GenerateSession(), {}},
      {"api key as token", "/ws?auth=" + key, {}},
      {"api key header", "/ws", {{"X-Api-Key", key}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WsClientOptions options;
    options.headers = c.headers;
    auto ws = test_support::WsClient::Connect("127.0.0.1", Port(), c.target, options);
    if (!ws) continue;  // refused at the handshake
    // Upgraded without a session: the first frame closes with 4001 and no command gets through.
    ws->SendText(json{{"Cmd", 19}, {"Body", {{"Name", "x"}}}}.dump());
    auto frame = ws->Receive();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->IsClose());
    EXPECT_EQ(frame->CloseCode(), 4001);
  }
  EXPECT_EQ(*Store().Count<store::UserApiKey>("user_id = ?", {owner.Id}), 1);
}

TEST_F(SecurityAuthz, EveryCommandRunsOnlyWithItsPermission) {
  ASSERT_FALSE(realtime::ReceivedCommands().empty());
  for (const realtime::CommandSpec& spec : realtime::ReceivedCommands()) {
    SCOPED_TRACE("command " + std::to_string(spec.Cmd) + " " + std::string(spec.Name));
    std::vector<std::string> granted;
    if (spec.Permission.Kind == realtime::PermissionKind::Static) granted.emplace_back(spec.Permission.Name);
    if (spec.Permission.Kind == realtime::PermissionKind::Category) {
      granted.push_back(permissions::ConvertXYPermission(spec.Permission.Name, kCategory));
    }
    const bool needsPermission = !granted.empty();

    for (bool holds : {false, true}) {
      SCOPED_TRACE(holds ? "with permission" : "without permission");
      store::User user = MakeUser(holds ? granted : std::vector<std::string>{});
      auto ws = ConnectWs(MakeSession(user.Id));
      ASSERT_TRUE(ws) << ws.error().message;
      ASSERT_TRUE(ws->SendText(json{{"Cmd", 23}, {"Body", {{"topic", "/user-profile"}}}}.dump()));
      EXPECT_EQ(RefusedBeforeSentinel(*ws, spec), needsPermission && !holds);
      ws->Close();
    }
  }
  // The hub came through all of it.
  EXPECT_EQ(Call("POST", "/v1/user/auth/login", {{"Content-Type", "application/json"}}, "{}").status, 400);
}

}  // namespace
