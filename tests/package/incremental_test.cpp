// This build tree built again with nothing changed: the build runs none of its steps, and make's
// own dry run names no command but make's and CMake's bookkeeping and the checks that run at
// every build (the build root against its manifest, the files' time, the commit, the sub-build's
// programs still there).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "shipped_package.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

// What a dry run of an up-to-date tree still prints: make entering and leaving directories and
// calling itself, CMake checking its own build system, dependencies and progress, the sub-build's
// stamps, and the four checks that decide whether anything else runs (a path with a space is
// quoted).
const std::regex& bookkeeping()
{
    static const std::regex pattern{
        "g?make(\\[[0-9]+\\])?: (Entering|Leaving) directory .*|"
        "g?make(\\[[0-9]+\\])?: Nothing to be done for .*|"
        "(cd .* && )?([^ ]*/)?g?make( -s -f .*)?|"
        "(cd .* && )?" MOVRA_CMAKE_COMMAND " -E (cmake_echo_color|cmake_progress_start|cmake_depends|echo_append) .*|"
        "(cd .* && )?" MOVRA_CMAKE_COMMAND
        " -E (echo_append|make_directory .*|touch .*/shipped-programs-(complete|done)\"?)|"
        "(cd .* && )?" MOVRA_CMAKE_COMMAND " -P .*/CMakeFiles/VerifyGlobs\\.cmake\"?|"
        "(cd .* && )?" MOVRA_CMAKE_COMMAND " -S.* -B.* --check-build-system .*|"
        // The checks: the root, the epoch, the revision, the sub-build's programs.
        "(cd .* && )?" MOVRA_PACKAGE_BUILDER_PYTHON " -I .*/builder/package\\.py\"? (build-root|epoch) .*|"
        "(cd .* && )?" MOVRA_CMAKE_COMMAND " .* -P .*/builder/revision\\.cmake\"?|"
        "(cd .* && )?" MOVRA_CMAKE_COMMAND " .* -P .*/cmake/stamp_outputs\\.cmake\"? .*"};
    return pattern;
}

TEST(Incremental, ABuildWithNoChangeRunsNoStepAndItsDryRunNamesNoCommand)
{
    const fs::path tree = MOVRA_BUILD_DIR;
    if (!fs::exists(tree / "Makefile")) {
        GTEST_SKIP() << "the dry run is make's: " << tree << " is of another generator";
    }
    // The tree that the tests were built with, built again: it is up to date.
    const Finished again = run_host({MOVRA_CMAKE_COMMAND, "--build", tree.string(), "--target", "image"}, {}, 600s);
    ASSERT_TRUE(again.succeeded()) << again.describe();
    for (const char* const step : {"Building CXX", "Linking CXX", "package: ", "image: "}) {
        EXPECT_EQ(again.out.find(step), std::string::npos) << step << " in a build with no change:\n" << again.out;
    }
    const Finished dry = run_host({MOVRA_CMAKE_COMMAND, "--build", tree.string(), "--target", "image", "--", "-n"});
    ASSERT_TRUE(dry.succeeded()) << dry.describe();
    Strings commands;
    for (const std::string& line : lines_of(dry.out)) {
        if (!line.empty() && !std::regex_match(line, bookkeeping())) {
            commands.push_back(line);
        }
    }
    std::string named;
    for (const std::string& command : commands) {
        named += command + "\n";
    }
    EXPECT_TRUE(commands.empty()) << "the dry run names:\n" << named;
}

} // namespace
} // namespace movra::package_test
