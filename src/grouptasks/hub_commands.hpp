#pragma once
// The group task commands of the hub: start a group task (1), retry a failed step (2), continue
// a step with its inputs (3), reload a category (4), typing into a step (5), act on a step (18),
// install Python packages (21, 22) and check which categories are available (26). The hub has
// checked the Body types and the permission before a handler runs; every handler runs in the
// hub thread.
#include <functional>

#include "realtime/commands.hpp"
#include "util/result.hpp"

namespace grouptasks {

// Wires the commands above into the table.
util::Status RegisterGroupTaskCommands(realtime::CommandHandlers& handlers);

// What command 26 does after a successful check: sending the refreshed permissions and
// categories to clients belongs to the administration module, which sets it at start-up.
// Unset, a successful check sends nothing.
using CategoriesCheckedHandler = std::function<void(realtime::CommandContext&)>;
void SetHandleCheckWhichCategoriesAreAvailable(CategoriesCheckedHandler handler);

}  // namespace grouptasks
