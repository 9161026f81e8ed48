#pragma once
// Wiring of the account commands into the hub's command table: scanners (15, 16), API keys
// (19, 20), notifications (24, 25), log manager connections (27, 28) and the refresh that
// follows a category re-scan (26).
#include "realtime/commands.hpp"
#include "util/result.hpp"

namespace accounts {

// Call once at start-up, before the hub runs; it also sets the hook that command 26 calls after
// a successful re-scan. The hub has checked the Body types and the
// permission before any of these handlers runs.
util::Status RegisterAccountCommands(realtime::CommandHandlers& handlers);

}  // namespace accounts
