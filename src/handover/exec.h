#pragma once

#include "error/launch_error.h"
#include "handover/launch_plan.h"

namespace movra {

// Replaces the process with the plan's program, its argument vector and the environment block.
// Returns only when the exec call failed, with its errno; by then SIGPIPE is at its default, the
// process environment pointer is back as it was and the block is released.
[[nodiscard]] LaunchError exec_interpreter(const LaunchPlan& plan);

} // namespace movra
