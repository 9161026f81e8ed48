/*
 * Turns hub commands for scanners, API keys, notifications and log manager connections into calls
 * of the functions that do the work. A handler takes the Body strings it needs, returns without
 * any answer when one of them or the sender's user id is missing, and otherwise passes plain
 * values on, so the called functions see no hub types except the asking client of createApiKey.
 * RegisterAccountCommands puts the handlers into the command table and then sets the hook for the
 * group tasks' category check.
 */
#include "accounts/account_hub_commands.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "accounts/api_keys.hpp"
#include "accounts/lmsc.hpp"
#include "accounts/scanners.hpp"
#include "grouptasks/hub_commands.hpp"
#include "notifications/notifications.hpp"
#include "realtime/commands.hpp"

namespace accounts {
namespace {

using realtime::CommandContext;
using realtime::ReceivedCmd;

// A Body string that is missing or of another type drops the command (the hub's type check
// should already have done so).
using realtime::BodyString;

// A command needs the sender's user id; without one it has no effect.
bool hasUser(const CommandContext& context) { return !context.UserId.empty(); }

// The user id comes from the connection's context and not from the Body, so a message cannot name
// another user as the one using the scanner.
void useScanner(CommandContext& context) {
  auto scannerId = BodyString(context.Message.Body, "ScannerId");
  if (!scannerId || !hasUser(context)) return;
  ScannersUpdateScannerUsedByUserId(context.UserId, *scannerId);
}

// Makes the same call as useScanner with an empty user id in the place of the sender's.
void releaseScanner(CommandContext& context) {
  auto scannerId = BodyString(context.Message.Body, "ScannerId");
  if (!scannerId || !hasUser(context)) return;
  ScannersUpdateScannerUsedByUserId("", *scannerId);
}

// The asking client goes along because CreateNewUserApiKey shows the unmasked token to that
// connection alone.
void createApiKey(CommandContext& context) {
  auto name = BodyString(context.Message.Body, "Name");
  if (!name || !hasUser(context)) return;
  CreateNewUserApiKey(context.UserId, *name, context.Client);
}

void deleteApiKey(CommandContext& context) {
  auto id = BodyString(context.Message.Body, "Id");
  if (!id || !hasUser(context)) return;
  DeleteUserApiKey(context.UserId, *id);
}

void deleteAllNotifications(CommandContext& context) {
  if (!hasUser(context)) return;
  notifications::DeleteAllNotifications(context.UserId);
}

// The key is spelled "notificationId" with a small first letter, unlike the other Body keys here;
// the lookup needs exactly this spelling.
void deleteNotification(CommandContext& context) {
  auto id = BodyString(context.Message.Body, "notificationId");
  if (!id || !hasUser(context)) return;
  notifications::DeleteOneNotification(context.UserId, *id);
}

void addLogManagerConnection(CommandContext& context) {
  auto displayName = BodyString(context.Message.Body, "DisplayName");
  auto address = BodyString(context.Message.Body, "Address");
  if (!displayName || !address || !hasUser(context)) return;
  AddLogManagerServerConnection(context.UserId, *displayName, *address);
}

void removeLogManagerConnection(CommandContext& context) {
  auto id = BodyString(context.Message.Body, "Id");
  if (!id || !hasUser(context)) return;
  DeleteLogManagerServerConnection(context.UserId, *id);
}

}  // namespace

// Stops at the first command that cannot be set and returns its error; handlers set before it stay
// in the table, and the category hook is then not installed.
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
