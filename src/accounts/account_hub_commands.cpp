#include "accounts/account_hub_commands.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "accounts/api_keys.hpp"
#include "accounts/lmsc.hpp"
#include "accounts/scanners.hpp"
#include "grouptasks/hub_commands.hpp"
#include "notifications/notifications.hpp"

namespace accounts {
namespace {

using realtime::CommandContext;
using realtime::ReceivedCmd;

// The Body's string under `key`; nullptr when it is missing or not a string, in which case
// the command is dropped (the hub's type check should already have done so).
const std::string* bodyString(const CommandContext& context, const char* key) {
  const nlohmann::json& body = context.Message.Body;
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A command needs the sender's user id; without one it has no effect.
bool hasUser(const CommandContext& context) { return !context.UserId.empty(); }

void useScanner(CommandContext& context) {
  const std::string* scannerId = bodyString(context, "ScannerId");
  if (scannerId == nullptr || !hasUser(context)) return;
  ScannersUpdateScannerUsedByUserId(context.UserId, *scannerId);
}

void releaseScanner(CommandContext& context) {
  const std::string* scannerId = bodyString(context, "ScannerId");
  if (scannerId == nullptr || !hasUser(context)) return;
  ScannersUpdateScannerUsedByUserId("", *scannerId);
}

void createApiKey(CommandContext& context) {
  const std::string* name = bodyString(context, "Name");
  if (name == nullptr || !hasUser(context)) return;
  CreateNewUserApiKey(context.UserId, *name);
}

void deleteApiKey(CommandContext& context) {
  const std::string* id = bodyString(context, "Id");
  if (id == nullptr || !hasUser(context)) return;
  DeleteUserApiKey(context.UserId, *id);
}

void deleteAllNotifications(CommandContext& context) {
  if (!hasUser(context)) return;
  notifications::DeleteAllNotifications(context.UserId);
}

void deleteNotification(CommandContext& context) {
  const std::string* id = bodyString(context, "notificationId");
  if (id == nullptr || !hasUser(context)) return;
  notifications::DeleteOneNotification(context.UserId, *id);
}

void addLogManagerConnection(CommandContext& context) {
  const std::string* displayName = bodyString(context, "DisplayName");
  const std::string* address = bodyString(context, "Address");
  if (displayName == nullptr || address == nullptr || !hasUser(context)) return;
  AddLogManagerServerConnection(context.UserId, *displayName, *address);
}

void removeLogManagerConnection(CommandContext& context) {
  const std::string* id = bodyString(context, "Id");
  if (id == nullptr || !hasUser(context)) return;
  DeleteLogManagerServerConnection(context.UserId, *id);
}

}  // namespace

util::Status RegisterAccountCommands(realtime::CommandHandlers& handlers) {
  const std::pair<ReceivedCmd, realtime::CommandHandler> wiring[] = {
      {ReceivedCmd::UseScanner, useScanner},
      {ReceivedCmd::ReleaseScanner, releaseScanner},
      {ReceivedCmd::CreateApiKey, createApiKey},
      {ReceivedCmd::DeleteApiKey, deleteApiKey},
      {ReceivedCmd::DeleteAllNotifications, deleteAllNotifications},
      {ReceivedCmd::DeleteNotification, deleteNotification},
      {ReceivedCmd::AddLogManagerConnection, addLogManagerConnection},
      {ReceivedCmd::RemoveLogManagerConnection, removeLogManagerConnection},
  };
  for (const auto& [cmd, handler] : wiring) {
    if (auto st = handlers.SetHandler(cmd, handler); !st) return st;
  }
  // Command 26 itself belongs to the group tasks; what clients hear after a successful check is ours.
  grouptasks::SetHandleCheckWhichCategoriesAreAvailable(
      [](realtime::CommandContext&) { HandleCheckWhichCategoriesAreAvailable(); });
  return {};
}

}  // namespace accounts
