// Start-up: the preparation stage (settings, log, folders, catalogue, database, master role),
// then the serving stage (HTTP server, routes, WebSocket endpoint, background tasks).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "accounts/account_hub_commands.hpp"
#include "accounts/admin_hub_commands.hpp"
#include "api/routes.hpp"
#include "app/folders.hpp"
#include "config/config.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/hub_commands.hpp"
#include "grouptasks/step_actions.hpp"
#include "http/server.hpp"
#include "http/validation.hpp"
#include "log/log.hpp"
#include "permissions/master_role.hpp"
#include "realtime/hub.hpp"
#include "realtime/ws_access.hpp"
#include "realtime/ws_session.hpp"
#include "store/database.hpp"

namespace {

[[noreturn]] void Exit(int status, const std::string& message) {
  std::fflush(stdout);
  std::cerr << message << std::endl;
  std::exit(status);
}

void Prepare() {
  std::cout << "Server is starting..." << std::endl;
  config::CreateEnvConfigFileIfNotExistsOrExit();
  config::LoadConfig();
  const config::Config& cfg = config::Cfg();

  logging::InitLogger(cfg.Debug, cfg.ColorizedOutput);
  logging::SetLogManagerServerUrl(cfg.LogManagerServerUrl);

  if (config::IsDockerMode()) {
    std::cout << "Waiting for mariadb docker" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    if (auto copied = app::CopySwaggerFolder(cfg.FolderPaths.PublicStatic); !copied) {
      Exit(2, "Failed to copy swagger folder: " + copied.error().message);
    }
  }

  app::CreateServerDirectoriesIfNotExists(cfg.FolderPaths.GroupTasksGroups, cfg.FolderPaths.GroupTasksRunningTasks,
                                          cfg.FolderPaths.PublicStatic);
  app::CreateGlobalRequirementsTxtIfNotExists(cfg.FolderPaths.GroupTasksGroups);
  http::ValidatorInit();

  if (auto loaded = grouptasks::InitLoadCategoryGroups(cfg.FolderPaths.GroupTasksGroups); !loaded) {
    Exit(1, loaded.error().message);
  }

  store::ConnectionSettings db{cfg.MariaDB.Hostname, cfg.MariaDB.Port, cfg.MariaDB.Username, cfg.MariaDB.Password,
                               cfg.MariaDB.DatabaseName};
  if (auto opened = store::InitDatabase(db, cfg.Debug); !opened) Exit(2, opened.error().message);

  if (auto master = permissions::CreateMasterRoleIfNotExist(cfg.InitialAdminPassword); !master) {
    Exit(1, master.error().message);
  }
}

// Plugs every module's command functions into the hub's table; the hub thread reads it
// without a lock, so this runs before the hub starts.
void WireHubCommands(realtime::CommandHandlers& handlers) {
  for (auto wire : {grouptasks::RegisterGroupTaskCommands, accounts::RegisterAdministrationCommands,
                    accounts::RegisterAccountCommands}) {
    if (auto wired = wire(handlers); !wired) Exit(1, "Failed to wire hub commands: " + wired.error().message);
  }
}

}  // namespace

int main() {
  Prepare();
  const config::Config& cfg = config::Cfg();

  http::Server server(http::ServerOptions{cfg.Host + ":" + cfg.Port, cfg.Debug});
  api::SetupRoutes(server.Routes(), cfg.FolderPaths.PublicStatic);
  server.Routes().AddPrefix("/ws", realtime::WebSocketAccessCheck);
  WireHubCommands(realtime::Hub::Instance().Handlers());
  realtime::Hub& hub = realtime::Hub::Start();
  realtime::WebSocketServer(server, hub.Queue());
  grouptasks::StartUnlockLockedGroupTaskStepsTicker();

  if (auto listening = server.Listen(); !listening) Exit(1, "Failed to listen: " + listening.error().message);
  server.Wait();
  return 0;
}
