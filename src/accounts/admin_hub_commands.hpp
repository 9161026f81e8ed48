#pragma once
// Wires the administration commands of /ws into the hub's command table: profile (6), roles
// (8, 9, 10) and users (11, 12, 13, 14).
#include "realtime/commands.hpp"
#include "util/result.hpp"

namespace accounts {

// Fails only when a command number has no row in the protocol table.
util::Status RegisterAdministrationCommands(realtime::CommandHandlers& handlers);

}  // namespace accounts
