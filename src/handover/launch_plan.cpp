#include "handover/launch_plan.h"

#include "contract/contract.h"

namespace movra {

LaunchPlan::LaunchPlan(std::string_view program_path) : program_path_{program_path}
{
    // Built in place: a braced list would form the string once and then copy it.
    argv_.emplace_back(program_path);
}

void LaunchPlan::add_arg(std::string_view argument)
{
    argv_.emplace_back(argument);
}

void LaunchPlan::set_env(std::string_view name, std::string_view value)
{
    record(name, EnvChange{.kind = EnvChange::Kind::set, .value = std::string{value}});
}

void LaunchPlan::remove_env(std::string_view name)
{
    record(name, EnvChange{.kind = EnvChange::Kind::remove, .value = {}});
}

void LaunchPlan::record(std::string_view name, EnvChange change)
{
    // One walk down the tree: the lower bound is either the name's node or where it goes.
    const auto position = env_changes_.lower_bound(name);
    if (position != env_changes_.end() && position->first == name) {
        position->second = std::move(change);
        return;
    }
    env_changes_.emplace_hint(position, std::string{name}, std::move(change));
}

LaunchPlan build_launch_plan(const LaunchPlanInputs& inputs)
{
    LaunchPlan plan{inputs.interpreter_path};
    plan.add_arg(inputs.server_script_path);
    for (const std::string_view argument : inputs.forwarded_arguments) {
        plan.add_arg(argument);
    }
    plan.set_env(server_home_variable, inputs.server_home);
    plan.set_env(bundle_root_variable, inputs.bundle_root);
    plan.set_env(no_user_site_variable, isolation_value);
    plan.set_env(utf8_mode_variable, isolation_value);
    plan.set_env(no_bytecode_variable, isolation_value);
    plan.remove_env(python_home_variable);
    plan.remove_env(python_path_variable);
    return plan;
}

} // namespace movra
