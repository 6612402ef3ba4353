#include "launcher/driver.h"

#include <optional>

#include "contract/contract.h"
#include "error/launch_error.h"
#include "handover/exec.h"
#include "handover/launch_plan.h"
#include "home/server_home.h"
#include "launcher/arguments.h"
#include "launcher/output.h"
#include "package/package.h"

namespace movra {

namespace {

// Runs the launch steps; returns only with the first error. Every value the steps produced is
// released by the time it returns, before the error is written.
[[nodiscard]] LaunchError launch(const ForwardedArguments& arguments)
{
    const auto bundle_root = find_bundle_root();
    if (!bundle_root) {
        return bundle_root.error();
    }
    const auto package = check_package(*bundle_root);
    if (!package) {
        return package.error();
    }
    const auto server_home = resolve_server_home();
    if (!server_home) {
        return server_home.error();
    }
    const LaunchPlan plan = build_launch_plan({.interpreter_path = package->interpreter_path,
                                               .server_script_path = package->server_script_path,
                                               .bundle_root = *bundle_root,
                                               .server_home = *server_home,
                                               .forwarded_arguments = arguments});
    return exec_interpreter(plan);
}

// Answers a version request (returning no error) or runs the launch steps. The arguments are
// released on return, so nothing the run built is held while the error line is written.
[[nodiscard]] std::optional<LaunchError> answer_or_launch(int count, const char* const* entries)
{
    const ForwardedArguments arguments = collect_forwarded_arguments(count, entries);
    if (is_version_request(arguments)) {
        write_version_line();
        return std::nullopt;
    }
    return launch(arguments);
}

} // namespace

int run_launcher(int count, const char* const* entries)
{
    const std::optional<LaunchError> error = answer_or_launch(count, entries);
    if (!error) {
        return version_status;
    }
    report_error(*error);
    return failure_status;
}

} // namespace movra
