#pragma once
// The hub commands on running steps: cancel a step (29) and get its output so far (30). The hub
// has checked the Body types and the category permission before a handler runs.
#include "realtime/commands.hpp"
#include "util/result.hpp"

namespace grouptasks {

util::Status RegisterStepControlCommands(realtime::CommandHandlers& handlers);

}  // namespace grouptasks
