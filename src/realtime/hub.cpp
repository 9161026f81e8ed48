#include "realtime/hub.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "log/log.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/checks.hpp"
#include "permissions/master_role.hpp"
#include "permissions/role_cache.hpp"
#include "realtime/cluster_link.hpp"
#include "realtime/envelope.hpp"
#include "realtime/fanout.hpp"
#include "realtime/presence.hpp"
#include "realtime/registry.hpp"
#include "realtime/ws_session.hpp"
#include "store/database.hpp"
#include "util/time.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace realtime {
namespace {

constexpr int kSentCmdRoleCreated = static_cast<int>(SentCmd::RoleCreated);

struct CommandWiring {
  ReceivedCmd Cmd;
  void (*Handler)(CommandContext&);  // nullptr: the command's function is not built yet
};

// Every received command and where its function comes from. The inline ones are set here; the
// others are plugged in by their modules' Register...Commands through Hub::Handlers() before the
// hub starts. A command without a function still goes through the type and permission checks,
// then only logs that it is not available.
const CommandWiring kCommandWiring[] = {
    {ReceivedCmd::StartGroupTask, nullptr},               // StartGroupTask
    {ReceivedCmd::RetryFailedStep, nullptr},              // RunGroupTask, re-run
    {ReceivedCmd::ContinueStep, nullptr},                 // RunGroupTask with taskInputs
    {ReceivedCmd::ReloadGroupConfig, nullptr},            // ReloadCategoryGroups
    {ReceivedCmd::TypingStepInput, nullptr},              // AddLockedGroupTaskStep, AddGroupTaskStepsInput
    {ReceivedCmd::UpdateUserProfile, nullptr},            // UpdateUserProfile
    {ReceivedCmd::CreateRole, HandleCreateRole},          //
    {ReceivedCmd::UpdateRole, nullptr},                   // AdminAreaUpdateRole
    {ReceivedCmd::MoveRole, nullptr},                     // AdminAreaMoveRoleToSortingOrder
    {ReceivedCmd::DeleteRole, nullptr},                   // AdminAreaDeleteRole
    {ReceivedCmd::ChangeUserRole, nullptr},               // UpdateUserRole
    {ReceivedCmd::CreateUser, nullptr},                   // AllUsersCreateNewUser
    {ReceivedCmd::DeleteUser, nullptr},                   // AllUsersDeleteUser
    {ReceivedCmd::UserDeactivation, nullptr},             // AllUsersUserDeactivation
    {ReceivedCmd::UseScanner, nullptr},                   // ScannersUpdateScannerUsedByUserId
    {ReceivedCmd::ReleaseScanner, nullptr},               // ScannersUpdateScannerUsedByUserId
    {ReceivedCmd::TaskStepAction, nullptr},               // HandleUserActionTaskStep
    {ReceivedCmd::CreateApiKey, nullptr},                 // CreateNewUserApiKey
    {ReceivedCmd::DeleteApiKey, nullptr},                 // DeleteUserApiKey
    {ReceivedCmd::InstallGroupPythonPackages, nullptr},   // InstallPythonPackages
    {ReceivedCmd::InstallGlobalPythonPackages, nullptr},  // InstallGlobalPythonPackages
    {ReceivedCmd::SubscribeTopic, HandleSubscribeTopic},  //
    {ReceivedCmd::DeleteAllNotifications, nullptr},       // DeleteAllNotifications
    {ReceivedCmd::DeleteNotification, nullptr},           // DeleteOneNotification
    {ReceivedCmd::CheckAvailableCategories, nullptr},     // CheckWhichCategoriesAreAvailable, then
                                                          // HandleCheckWhichCategoriesAreAvailable
    {ReceivedCmd::AddLogManagerConnection, nullptr},      // AddLogManagerServerConnection
    {ReceivedCmd::RemoveLogManagerConnection, nullptr},   // DeleteLogManagerServerConnection
    {ReceivedCmd::CancelStep, nullptr},                   // cancel of the running step
    {ReceivedCmd::GetStepOutput, nullptr},                // the running step's output so far
};

// Both locals or nothing: the access check sets them together.
struct ConnIdentity {
  std::string SessionId;
  std::string UserId;
};
std::optional<ConnIdentity> IdentityOf(const Locals& locals) {
  auto session = locals.find("sessionId");
  auto user = locals.find("userId");
  if (session == locals.end() || user == locals.end()) return std::nullopt;
  return ConnIdentity{session->second, user->second};
}

// "Body" itself (not an object) is expected to be an object.
std::string_view ExpectedType(const CommandSpec& spec, std::string_view key) {
  for (const BodyKey& k : spec.Keys) {
    if (k.Name == key) return BodyTypeName(k.Type);
  }
  return BodyTypeName(BodyType::Object);
}

// Sent instead of kSentCmdNoPermissions when the permission could not be checked (the sent
// command table documents it).
constexpr int kSentCmdDatabaseUnavailable = 48;

// The sender's role slot as the registry holds it (kept in step with every role change, as the
// fan-out relies on); kNoRoleSlot for a client the registry does not list.
int RoleSlotOfClient(const SocketClient* client) {
  auto clients = GetSocketClients();
  for (const SocketClientEntry& entry : *clients) {
    if (entry.Client.get() == client) return entry.RoleSlot;
  }
  return permissions::kNoRoleSlot;
}

// Answered from the role cache, so that a stalled database holds only the commands that need it;
// the database is asked only when the cache does not know the sender's role (its read failed).
// An error when that read failed too, which the sender is told apart from a refusal
// (kSentCmdDatabaseUnavailable).
util::Result<bool> Permitted(const SocketClient& client, const std::string& userId, const RequiredPermission& required) {
  const std::string name = required.Category ? permissions::ConvertXYPermission(required.Name, *required.Category)
                                             : std::string(required.Name);
  if (auto cached = permissions::CachedRoleHolds(RoleSlotOfClient(&client), name)) return *cached;
  return permissions::CheckPermission(userId, name);
}

}  // namespace

Hub::Hub() {
  for (const CommandWiring& wiring : kCommandWiring) {
    if (wiring.Handler == nullptr) continue;
    auto wired = handlers_.SetHandler(wiring.Cmd, wiring.Handler);
    if (!wired) spdlog::error("Failed to wire command {}, err: {}", static_cast<int>(wiring.Cmd), wired.error().message);
  }
}

Hub& Hub::Instance() {
  static Hub hub;
  return hub;
}

Hub& Hub::Start() {
  static std::once_flag started;
  Hub& hub = Instance();
  std::call_once(started, [&hub] { std::thread([&hub] { hub.Run(); }).detach(); });
  return hub;
}

void Hub::Run() {
  queue_.Run([this](HubEvent& event) { Handle(event); });
}

void RunHub() { Hub::Instance().Run(); }

void Hub::Handle(HubEvent& event) {
  // Fan-outs of earlier events still waiting for their IO threads by the hundred thousand: let
  // them through before adding more.
  WaitForFanoutBacklog();
  // The hub must outlive any one bad event: a throw from a library or a handler ends only that
  // event, not the thread every connection depends on.
  try {
    std::visit(
        [this](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, RegisterEvent>) {
            handleRegistration(e);
          } else if constexpr (std::is_same_v<E, MessageEvent>) {
            handleMessage(e);
          } else {
            handleUnregistration(e);
          }
        },
        event);
    // A permission removal whose announcement had to reach the former holders takes effect now.
    permissions::RunDeferredRoleRefresh();
  } catch (const std::exception& ex) {
    spdlog::error("Failed to handle hub event, err: {}", ex.what());
  } catch (...) {
    spdlog::error("Failed to handle hub event, err: unknown exception");
  }
}

void Hub::handleRegistration(RegisterEvent& event) {
  const std::shared_ptr<SocketClient>& client = event.Client;
  if (!client) return;
  auto identity = IdentityOf(client->ConnLocals());
  if (!identity) {
    (void)client->SendUnauthorizedCloseMessage();
    return;
  }
  client->SessionId = identity->SessionId;
  client->UserId = identity->UserId;
  AddSocketClient(client->SessionId, client);

  auto session = store::DB().First<store::UserSession>("id = ?", {identity->SessionId});
  // A session that is gone by now was ended after the access check let the tab in (a sign-out
  // racing the tab's connect); the close that ended it missed this tab, so it must not live on
  // with the session's rights. A failed lookup is not proof of that and lets the tab in.
  const bool ended = !session && store::IsNotFound(session.error());
  if (ended || (session && util::Now() > session->ExpiresAt)) {
    (void)client->SendUnauthorizedCloseMessage();
    if (!ended) (void)store::DB().Delete<store::UserSession>("id = ?", {identity->SessionId});
    return;
  }

  (void)store::DB().Update<store::UserSession>(
      "id = ?", {identity->SessionId},
      {{"last_used", util::Now()}, {"expires_at", util::GetSessionExpiresAtTime()}});
  SendClusterState(*client);
  UpdateConnectedUsers(identity->UserId);
  UpdateUserSessionsForUser(identity->UserId, identity->SessionId);
  logging::AddSystemLog("User {} has come online", identity->UserId);
}

void Hub::handleUnregistration(UnregisterEvent& event) {
  DeleteClientByConn(event.Conn);
  auto identity = IdentityOf(event.ConnLocals);
  if (!identity) return;
  (void)store::DB().Update<store::User>("id = ?", {identity->UserId}, {{"last_online", util::Now()}});
  UpdateUserSessionsForUser(identity->UserId, identity->SessionId);
  UpdateConnectedUsers(identity->UserId);
  logging::AddSystemLog("User {} has gone offline", identity->UserId);
}

void Hub::handleMessage(MessageEvent& event) {
  if (!event.Client) return;
  // A message the reader handed over just before a close frame went out (e.g. the 4001 of an
  // expired session) is dropped like the ones read after it.
  if (event.Client->Closed()) return;

  auto decoded = DecodeReceivedMessage(event.Msg);
  if (!decoded) {
    spdlog::error("Failed to unmarshal received msg, err: {}", decoded.error().message);
    return;
  }
  const ReceivedMessage& message = *decoded;
  const std::string printed = FormatReceivedForDebug(message);
  spdlog::debug("Received message: {} {}", printed, message.Cmd);

  const CommandSpec* spec = FindReceivedCommand(message.Cmd);
  if (spec == nullptr) {
    spdlog::error("Received unknown message: {}", printed);
    return;
  }

  auto identity = IdentityOf(event.Client->ConnLocals());
  if (!identity) {
    spdlog::debug("Command {} ignored: connection without session", message.Cmd);
    return;
  }
  if (auto bad = CheckBodyTypes(*spec, message.Body)) {
    spdlog::debug("Command {} ignored: Body key {} missing or not of type {}", message.Cmd, *bad,
                  ExpectedType(*spec, *bad));
    return;
  }
  if (auto required = PermissionFor(*spec, message.Body)) {
    auto permitted = Permitted(*event.Client, identity->UserId, *required);
    if (!permitted) {
      SendMessageOnlyToSessionId(identity->SessionId, SendSocketMessage{kSentCmdDatabaseUnavailable, nullptr});
      return;
    }
    if (!*permitted) {
      SendErrorMessageNoPermissions(identity->SessionId);
      return;
    }
  }

  const CommandHandler* handler = handlers_.Find(message.Cmd);
  if (handler == nullptr) {
    spdlog::debug("Command {} is not available yet", message.Cmd);
    return;
  }
  CommandContext context{event.Client, identity->UserId, identity->SessionId, message, *spec};
  (*handler)(context);
}

void HandleCreateRole(CommandContext& context) {
  store::Role role;
  role.Id = util::NewUuidV4();
  role.Master = false;
  role.DisplayName = "New Role " + util::NewUuidV4();
  role.SortingOrder = permissions::GetRoleSortingOrder();
  role.CreatedAt = util::Now();
  // The insert stamps UpdatedAt, so the broadcast record matches the stored one; a role that was
  // not stored is not announced (nobody could edit or assign it).
  if (auto inserted = store::DB().Insert(role); !inserted) {
    spdlog::error("Failed to create role, err: {}", inserted.error().message);
    return;
  }
  BroadcastMessageToTopics({"/admin-area/roles", "/users"}, SendSocketMessage{kSentCmdRoleCreated, store::ToJson(role)});
  logging::AddSystemLog("User {} has created the role {}", context.UserId, role.Id);
}

void HandleSubscribeTopic(CommandContext& context) {
  const nlohmann::json& body = context.Message.Body;
  spdlog::info("Received subscribe to topic: {}", FormatGoValue(body));
  // The sending connection, not the session's first tab: every tab keeps its own topic.
  SubscribeClient(*context.Client, body.at("topic").get<std::string>());
}

}  // namespace realtime
