// Micro-benchmarks of the pieces of the launch path, each reporting items per second so that
// growth with the input size shows.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "contract/contract.h"
#include "environment.h"
#include "handover/env_block.h"
#include "handover/launch_plan.h"
#include "launcher/arguments.h"

namespace {

// argv as a server start might pass it: the program, then options and values.
std::vector<std::string> make_arguments(std::size_t count)
{
    std::vector<std::string> arguments{"/opt/movra/movra-server"};
    for (std::size_t index = 0; index < count; ++index) {
        arguments.push_back(index % 2 == 0 ? "--option-" + std::to_string(index) : "value-" + std::to_string(index));
    }
    return arguments;
}

std::vector<const char*> pointers_to(const std::vector<std::string>& strings)
{
    std::vector<const char*> pointers;
    for (const std::string& text : strings) {
        pointers.push_back(text.c_str());
    }
    pointers.push_back(nullptr);
    return pointers;
}

void collect_forwarded_arguments(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string> arguments = make_arguments(count);
    const std::vector<const char*> entries = pointers_to(arguments);
    for (auto _ : state) {
        auto forwarded = movra::collect_forwarded_arguments(static_cast<int>(entries.size() - 1), entries.data());
        benchmark::DoNotOptimize(forwarded);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(collect_forwarded_arguments)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// No argument is the version option, so the scan reads them all.
void is_version_request(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string> arguments = make_arguments(count);
    const std::vector<const char*> entries = pointers_to(arguments);
    const auto forwarded = movra::collect_forwarded_arguments(static_cast<int>(entries.size() - 1), entries.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(movra::is_version_request(forwarded));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(is_version_request)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// The server home of a typical run: the operator's home and the contract's directory name.
const std::string operator_server_home = "/home/operator/" + std::string{movra::server_home_directory_name};

// A package installed under a versioned directory, as a server start would see it.
struct InstalledPaths {
    std::string bundle_root = std::string{"/opt/movra-server-"}.append(movra::version);
    std::string interpreter = std::string{bundle_root}.append("/").append(movra::interpreter_relative_path);
    std::string script = std::string{bundle_root}.append("/").append(movra::server_script_relative_path);
};

void build_launch_plan(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string> arguments = make_arguments(count);
    const std::vector<const char*> entries = pointers_to(arguments);
    const auto forwarded = movra::collect_forwarded_arguments(static_cast<int>(entries.size() - 1), entries.data());
    const InstalledPaths paths;
    for (auto _ : state) {
        auto plan = movra::build_launch_plan({.interpreter_path = paths.interpreter,
                                              .server_script_path = paths.script,
                                              .bundle_root = paths.bundle_root,
                                              .server_home = operator_server_home,
                                              .forwarded_arguments = forwarded});
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(build_launch_plan)->Arg(1)->Arg(8);

const movra::LaunchPlan& typical_plan()
{
    static const InstalledPaths paths;
    static const movra::LaunchPlan plan = movra::build_launch_plan({.interpreter_path = paths.interpreter,
                                                                    .server_script_path = paths.script,
                                                                    .bundle_root = paths.bundle_root,
                                                                    .server_home = operator_server_home,
                                                                    .forwarded_arguments = {}});
    return plan;
}

// Items are the inherited entries read, so that items per second stays flat while the cost
// grows as n log n.
void build_env_block(benchmark::State& state)
{
    movra::bench::SyntheticEnvironment environment{static_cast<std::size_t>(state.range(0))};
    const movra::EnvChanges& changes = typical_plan().env_changes();
    for (auto _ : state) {
        auto block = movra::build_env_block(changes, environment.data());
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(build_env_block)->Arg(0)->Arg(100)->Arg(10'000)->Arg(100'000);

// Names that agree in their first 16 bytes and differ only after them, the hardest case for a
// key of leading bytes.
void build_env_block_shared_prefix(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < count; ++index) {
        // Reversed order, so that the input is not already sorted.
        texts.push_back("APPLICATION_SETTING_" + std::to_string(1'000'000 + count - index) + "=value");
    }
    const std::vector<const char*> entries = pointers_to(texts);
    const movra::EnvChanges& changes = typical_plan().env_changes();
    for (auto _ : state) {
        auto block = movra::build_env_block(changes, entries.data());
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(build_env_block_shared_prefix)->Arg(100)->Arg(10'000)->Arg(100'000);

} // namespace

BENCHMARK_MAIN();
