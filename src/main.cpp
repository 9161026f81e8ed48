// Start-up: the preparation stage (settings, log, folders, catalogue, database, master role,
// repair of runs an earlier process left behind), then the serving stage (HTTP server, routes,
// WebSocket endpoint, background tasks) until SIGTERM or SIGINT stops it in order.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <spdlog/spdlog.h>

#include "accounts/account_hub_commands.hpp"
#include "accounts/admin_hub_commands.hpp"
#include "api/routes.hpp"
#include "app/folders.hpp"
#include "config/config.hpp"
#include "grouptasks/python_env.hpp"
#include "grouptasks/catalogue.hpp"
#include "grouptasks/hub_commands.hpp"
#include "grouptasks/recovery.hpp"
#include "grouptasks/running_steps.hpp"
#include "grouptasks/schedules.hpp"
#include "grouptasks/step_control_commands.hpp"
#include "grouptasks/step_actions.hpp"
#include "grouptasks/step_limits.hpp"
#include "http/server.hpp"
#include "http/validation.hpp"
#include "log/log.hpp"
#include "permissions/master_role.hpp"
#include "realtime/cluster_link.hpp"
#include "realtime/hub.hpp"
#include "realtime/registry.hpp"
#include "realtime/ws_access.hpp"
#include "realtime/ws_session.hpp"
#include "store/database.hpp"
#include "util/cores.hpp"

namespace {

[[noreturn]] void ExitNow(int status) {
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached chain and connection threads may still run: no static destructors under them.
  std::_Exit(status);
}

// Ends a start that cannot go on. Without static destructors, as ExitNow: the hub and the
// ticker may already run (destroying the hub under its own thread's wait would hang the
// process for ever, with the stop signals blocked).
[[noreturn]] void Exit(int status, const std::string& message) {
  std::fflush(stdout);
  std::cerr << message << std::endl;
  ExitNow(status);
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
  grouptasks::python_env::StartPreparing();  // on a thread of its own; steps and installs wait for it
  http::ValidatorInit();

  grouptasks::SetUpStepLimits();  // a cgroup per limited step where delegated, else rlimits
  if (auto loaded = grouptasks::InitLoadCategoryGroups(cfg.FolderPaths.GroupTasksGroups); !loaded) {
    Exit(1, loaded.error().message);
  }

  store::ConnectionSettings db{cfg.MariaDB.Hostname, cfg.MariaDB.Port, cfg.MariaDB.Username, cfg.MariaDB.Password,
                               cfg.MariaDB.DatabaseName};
  if (auto opened = store::InitDatabase(db, cfg.Debug); !opened) Exit(2, opened.error().message);

  if (auto master = permissions::CreateMasterRoleIfNotExist(cfg.InitialAdminPassword); !master) {
    Exit(1, master.error().message);
  }
  // Nothing can start a chain yet, so every row at status 2 is a leftover.
  grouptasks::RecoverInterruptedGroupTasks();
  grouptasks::StartWorkingFolderSweep();  // failed group tasks' folders, now and once a day
}

// Plugs every module's command functions into the hub's table; the hub thread reads it
// without a lock, so this runs before the hub starts.
void WireHubCommands(realtime::CommandHandlers& handlers) {
  for (auto wire : {grouptasks::RegisterGroupTaskCommands, grouptasks::RegisterStepControlCommands,
                    accounts::RegisterAdministrationCommands, accounts::RegisterAccountCommands}) {
    if (auto wired = wire(handlers); !wired) Exit(1, "Failed to wire hub commands: " + wired.error().message);
  }
}

// The whole orderly stop stays within this (what systemd's TimeoutStopSec allows in the unit).
constexpr std::chrono::seconds kStopTimeLimit{15};
// Time for the tabs to answer their close frame.
constexpr std::chrono::seconds kTabCloseWait{2};
constexpr std::uint16_t kCloseGoingAway = 1001;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Blocked in every thread (threads inherit the mask), so that only sigwait below takes them.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void CloseAllTabs() {
  auto snapshot = realtime::GetSocketClients();
  for (const auto& entry : *snapshot) {
    if (auto conn = entry.Client->ConnForSend()) (void)conn->QueueClose(kCloseGoingAway);
  }
  auto until = std::chrono::steady_clock::now() + kTabCloseWait;
  while (!realtime::GetSocketClients()->empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits for SIGTERM or SIGINT, then stops accepting connections, ends every running step (its
// final state written), closes the tabs with 1001 and ends the process. A second signal ends it
// at once.
[[noreturn]] void ServeUntilStopSignal(http::Server& server) {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeLimit;
  spdlog::info("Received {}, server is stopping", sigabbrev_np(sig) != nullptr ? sigabbrev_np(sig) : "signal");
  std::thread([set] {
    int again = 0;
    while (sigwait(&set, &again) != 0) {
    }
    spdlog::info("Received a second signal, server stops at once");
    ExitNow(128 + again);
  }).detach();

  // Before anything else, so that no new tab or connection arrives while the steps end; the
  // connections already open are served on.
  server.StopAccepting();
  // Leaves room for closing the tabs within the time limit.
  bool stepsEnded = grouptasks::StopAllRunningSteps(deadline - kTabCloseWait - std::chrono::seconds(1));
  if (!stepsEnded) spdlog::error("Failed to end every running step before the stop time limit");
  CloseAllTabs();
  spdlog::info("Server stopped");
  ExitNow(stepsEnded ? 0 : 1);
}

// glibc gives a thread that finds its arena busy a new one, up to 8 per core: with the IO
// threads, the worker pool and the rest, about 80. Memory freed in one arena serves only the
// threads of that arena, so after a burst (thousands of tabs connecting, each registration
// sending the count to every tab) the resident set stayed at about twice the memory in use. One
// arena per core, plus one, keeps the IO threads apart and halves that (5000 tabs: 18-29 KiB of
// resident set per tab before, 10-11 KiB after, the profile route's rate unchanged). An operator's
// MALLOC_ARENA_MAX still decides.
void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, static_cast<int>(util::CoreCount() + 1));
}

// Every connection, tab, file and pipe takes a descriptor, and the soft limit (1024 under
// systemd) is far below what the hard limit allows; the connection caps are set from it.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  LimitMallocArenas();
  RaiseDescriptorLimit();
  // A parent that ignores SIGCHLD passes that on across exec, and then the kernel reaps every
  // step's child itself, so no exit status could be read: the default comes back first.
  std::signal(SIGCHLD, SIG_DFL);
  BlockStopSignals();
  Prepare();
  const config::Config& cfg = config::Cfg();

  http::Server server(http::ServerOptions{cfg.Host + ":" + cfg.Port, cfg.Debug});
  api::SetupRoutes(server.Routes(), cfg.FolderPaths.PublicStatic);
  server.Routes().AddPrefix("/ws", realtime::WebSocketAccessCheck);
  WireHubCommands(realtime::Hub::Instance().Handlers());
  if (!cfg.RedisUrl.empty()) {
    if (auto started = realtime::StartCluster(cfg.RedisUrl); !started) Exit(1, "Failed to read REDIS_URL: " + started.error().message);
  }
  realtime::Hub& hub = realtime::Hub::Start();
  realtime::WebSocketServer(server, hub.Queue());
  grouptasks::StartUnlockLockedGroupTaskStepsTicker();
  grouptasks::schedules::StartScheduler();

  if (auto listening = server.Listen(); !listening) Exit(1, "Failed to listen: " + listening.error().message);
  ServeUntilStopSignal(server);
}
