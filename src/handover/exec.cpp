#include "handover/exec.h"

#include <csignal>
#include <vector>

#include "handover/env_block.h"
#include "system/system.h"

extern char** environ; // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace movra {

LaunchError exec_interpreter(const LaunchPlan& plan)
{
    EnvBlock block = build_env_block(plan.env_changes(), environ);

    // exec takes non-const pointers but writes through none of them.
    std::vector<char*> arguments;
    arguments.reserve(plan.argv().size() + 1);
    for (const std::string& argument : plan.argv()) {
        arguments.push_back(const_cast<char*>(argument.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    arguments.push_back(nullptr);

    // The interpreter must meet a broken pipe as a signal, like any program started normally.
    // It stays at the default if the exec fails, so the error line then dies the same way.
    static_cast<void>(std::signal(SIGPIPE, SIG_DFL));

    // execvp takes its environment from `environ`, so the block is the process environment
    // for exactly the length of the call.
    return replace_process_searching(plan.program_path().c_str(), arguments.data(), block.data());
}

} // namespace movra
