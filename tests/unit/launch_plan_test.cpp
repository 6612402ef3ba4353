/*
 * Checks how a launch plan gathers a program path, its arguments and its environment changes,
 * first through the plan's own recording calls and then as build_launch_plan fills it. Changes are
 * kept by name, one set or removal for each, so the tests compare the resulting collection and not
 * a log of calls. The builder tests fix the full argument list and changes for a sample package,
 * the meaning of an empty server home, and the plan's independence from the storage of its inputs.
 */
#include "handover/launch_plan.h"

#include <functional>

#include <ostream>

#include <gtest/gtest.h>

#include "contract/contract.h"

namespace movra {
namespace {

EnvChange set(std::string_view value)
{
    return {.kind = EnvChange::Kind::set, .value = std::string{value}};
}
// Differs from set("") only in its kind, as both hold an empty value. The tests rely on that to
// tell a variable set to nothing from one taken away.
EnvChange removed()
{
    return {.kind = EnvChange::Kind::remove, .value = {}};
}

TEST(LaunchPlan, StartsWithTheProgramPathAsArgumentZero)
{
    LaunchPlan plan{"/opt/pkg/bin/interpreter"};
    EXPECT_EQ(plan.program_path(), "/opt/pkg/bin/interpreter");
    EXPECT_EQ(plan.argv(), std::vector<std::string>{"/opt/pkg/bin/interpreter"});
    EXPECT_TRUE(plan.env_changes().empty());
    // An empty argument keeps its own place in the list, and the next one, with a space in it,
    // stays a single argument: nothing is dropped, split or quoted.
    plan.add_arg("");
    plan.add_arg("x y");
    EXPECT_EQ(plan.argv(), (std::vector<std::string>{"/opt/pkg/bin/interpreter", "", "x y"}));
}

struct ChangeCase {
    // Becomes the last part of the generated test's name, so it must be unique among the cases and
    // use only characters that GoogleTest allows in names.
    const char* name;
    // Runs against a fresh plan for each case, so the expected changes are exactly what these
    // calls leave behind.
    std::function<void(LaunchPlan&)> record;
    EnvChanges expected;
};

void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class LaunchPlanChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(LaunchPlanChanges, TheLastChangeForANameWins)
{
    LaunchPlan plan{"/p"};
    GetParam().record(plan);
    EXPECT_EQ(plan.env_changes(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LaunchPlanChanges,
    ::testing::Values(
        ChangeCase{"SetTwice", [](LaunchPlan& p) { p.set_env("A", "1"), p.set_env("A", "2"); }, {{"A", set("2")}}},
        ChangeCase{"SetThenRemove", [](LaunchPlan& p) { p.set_env("A", "1"), p.remove_env("A"); }, {{"A", removed()}}},
        ChangeCase{"RemoveThenSet", [](LaunchPlan& p) { p.remove_env("A"), p.set_env("A", "1"); }, {{"A", set("1")}}},
        ChangeCase{"EmptyValueIsASet", [](LaunchPlan& p) { p.set_env("A", ""); }, {{"A", set("")}}},
        ChangeCase{"CaseMatters",
                   [](LaunchPlan& p) { p.set_env("a", "1"), p.remove_env("A"); },
                   {{"A", removed()}, {"a", set("1")}}},
        // Each name is its own, whatever its bytes; the order they are kept in is the next test's.
        ChangeCase{"NamesOfAnyBytesAreEachTheirOwn",
                   [](LaunchPlan& p) {
                       // Recorded in a different order from the expected list. "A" and "AB" share
                       // a prefix, so a lookup that matched only the start of a name would merge
                       // them.
                       p.set_env("\xc3\xa9", "high"), p.set_env("AB", "2"), p.set_env("A", "1"), p.set_env("B", "3");
                   },
                   {{"A", set("1")}, {"AB", set("2")}, {"B", set("3")}, {"\xc3\xa9", set("high")}}}),
    [](const auto& test_param) { return std::string{test_param.param.name}; });

// The names' first bytes are 0x5a, 0x7f and 0x80, recorded in descending order. Compared as signed
// chars, 0x80 would be -128 and come first; as unsigned bytes it comes last.
TEST(LaunchPlanChanges, AreKeptInUnsignedByteOrder)
{
    LaunchPlan plan{"/p"};
    plan.set_env("\x80", "");
    plan.set_env("\x7f", "");
    plan.set_env("Z", "");
    std::vector<std::string> names;
    for (const auto& [name, change] : plan.env_changes()) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "\x7f", "\x80"}));
}

TEST(BuildLaunchPlan, RunsTheScriptWithTheForwardedArgumentsAndSevenChanges)
{
    const std::string server_home = "/home/user/" + std::string{server_home_directory_name};
    // Includes an empty argument, option-like words and a byte that is not valid UTF-8. Each must
    // come out unchanged and in this order after the interpreter and the script, giving nine
    // arguments in all.
    const std::vector<std::string_view> forwarded{"serve", "--port", "8080", "", "-x", "a=b", "\xff"};
    const LaunchPlan plan = build_launch_plan({.interpreter_path = "/opt/pkg/bin/interpreter",
                                               .server_script_path = "/opt/pkg/scripts/cli.py",
                                               .bundle_root = "/opt/pkg",
                                               .server_home = server_home,
                                               .forwarded_arguments = forwarded});
    EXPECT_EQ(plan.program_path(), "/opt/pkg/bin/interpreter");
    EXPECT_EQ(plan.argv(), (std::vector<std::string>{"/opt/pkg/bin/interpreter", "/opt/pkg/scripts/cli.py", "serve",
                                                     "--port", "8080", "", "-x", "a=b", "\xff"}));
    // The seven changes written out by hand rather than from the contract's names, which the code
    // uses: a name or value mistyped there, or one change left out of both, shows here.
    const EnvChanges expected{{"MOVRA_BUNDLE_ROOT", set("/opt/pkg")},
                              {"MOVRA_HOME", set(server_home)},
                              {"PYTHONDONTWRITEBYTECODE", set("1")},
                              {"PYTHONHOME", removed()},
                              {"PYTHONNOUSERSITE", set("1")},
                              {"PYTHONPATH", removed()},
                              {"PYTHONUTF8", set("1")}};
    EXPECT_EQ(plan.env_changes(), expected);
}

TEST(BuildLaunchPlan, KeepsAnEmptyServerHomeAsASet)
{
    const LaunchPlan plan = build_launch_plan({.interpreter_path = "/r/bin/interpreter",
                                               .server_script_path = "/r/scripts/cli.py",
                                               .bundle_root = "/r",
                                               .server_home = "",
                                               .forwarded_arguments = {}});
    // With nothing forwarded, only the interpreter and the script remain.
    EXPECT_EQ(plan.argv().size(), 2U);
    EXPECT_EQ(plan.env_changes().at(std::string{server_home_variable}), set(""));
}

// The forwarded arguments go in as views, so a plan that kept them would follow later changes to
// the caller's strings. The test overwrites two inputs after the build and expects the plan to
// show the old text.
TEST(BuildLaunchPlan, OwnsCopiesOfItsInputs)
{
    std::string root = "/r";
    std::string argument = "serve";
    const std::vector<std::string_view> forwarded{argument};
    const std::string interpreter = root + "/i";
    const std::string script = root + "/s";
    const LaunchPlan plan = build_launch_plan({.interpreter_path = interpreter,
                                               .server_script_path = script,
                                               .bundle_root = root,
                                               .server_home = "/h",
                                               .forwarded_arguments = forwarded});
    // The new texts have the same lengths as the old, 2 and 5 bytes, so a view still pointing at
    // them would read X's instead of "/r" and "serve".
    root.assign("XX");
    argument.assign("XXXXX");
    EXPECT_EQ(plan.argv().back(), "serve");
    EXPECT_EQ(plan.env_changes().at(std::string{bundle_root_variable}), set("/r"));
}

} // namespace
} // namespace movra
