#include "handover/exec.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "handover/env_block.h"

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
    char** const saved_environment = environ;
    environ = block.data();
    ::execvp(plan.program_path().c_str(), arguments.data());
    const int error_number = errno;
    environ = saved_environment;
    return LaunchError::os(error_number);
}

} // namespace movra
