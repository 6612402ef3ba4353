// tools/enter-root, through which the tools and the build root enter their roots, run from outside
// on a root that holds only the static probe: the command runs chrooted with the caller's
// environment or only the variables it is given, in the directory it is told, as the same process;
// a shadow stands for a root that is left as it is; a step it does not know is refused.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/isolation.h"

namespace movra::test {
namespace {

using Strings = std::vector<std::string>;

const std::string path_entry = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

class EnterRoot : public ::testing::Test {
  protected:
    TempDir temp;
    std::string root = temp.path() + "/root";

    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the probe would need the emulator inside the root");
        if (const std::string refused = isolation_refused(); !refused.empty()) {
            GTEST_SKIP() << refused;
        }
        for (const char* directory : {"/proc", "/w"}) {
            make_directories(root + directory);
        }
        copy_file(probe_binary(), root + "/probe", 0755);
    }

    // The helper on the root with these steps, run with exactly `env`, its command the probe.
    [[nodiscard]] Outcome enter(const Strings& steps, Strings env) const
    {
        Launch launch;
        launch.program = MOVRA_ENTER_ROOT;
        launch.argv = {MOVRA_ENTER_ROOT, root};
        launch.argv.insert(launch.argv.end(), steps.begin(), steps.end());
        launch.argv.insert(launch.argv.end(), {"--", "/probe", "an argument"});
        launch.env = std::move(env);
        return run(launch);
    }

    // Everything below `directory`, as relative paths.
    [[nodiscard]] static Strings contents(const std::string& directory)
    {
        Strings names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
            names.push_back(std::filesystem::relative(entry.path(), directory).string());
        }
        std::ranges::sort(names);
        return names;
    }
};

bool holds(const Strings& entries, const std::string& entry)
{
    return std::ranges::find(entries, entry) != entries.end();
}

bool names(const Strings& entries, const std::string& variable)
{
    return std::ranges::any_of(entries, [&](const std::string& entry) { return entry.starts_with(variable + "="); });
}

TEST_F(EnterRoot, RunsTheCommandChrootedAsTheSameProcessWithTheCallersEnvironment)
{
    struct Case {
        const char* name;
        Strings env;
    };
    // The helper's own tools run in the C locale: the caller's setting, or its absence, comes back.
    const Case cases[] = {
        {"without LC_ALL", {path_entry, "KEPT=a b"}},
        {"with LC_ALL", {path_entry, "KEPT=a b", "LC_ALL=C.UTF-8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = enter({"--proc"}, c.env);
        ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
        ASSERT_TRUE(outcome.probe) << outcome.describe();
        EXPECT_EQ(outcome.probe->argv, (Strings{"/probe", "an argument"}));
        EXPECT_EQ(outcome.probe->pid, outcome.pid);
        EXPECT_EQ(outcome.probe->cwd, "/");
        for (const std::string& entry : c.env) {
            EXPECT_TRUE(holds(outcome.probe->env, entry)) << entry;
        }
        EXPECT_EQ(names(outcome.probe->env, "LC_ALL"), names(c.env, "LC_ALL"));
        EXPECT_FALSE(names(outcome.probe->env, "MOVRA_ROOT_ENTERED"));
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_F(EnterRoot, GivesTheCommandOnlyTheVariablesAndTheDirectoryItIsTold)
{
    struct Case {
        Strings steps;
        Strings env; // as the probe received it
    };
    const Case cases[] = {
        {{"--env", "ONE=1", "--proc", "--env", "EMPTY=", "--wd", "/w"}, {"ONE=1", "EMPTY="}},
        {{"--clear-env", "--proc", "--wd", "/w"}, {}},
        {{"--clear-env", "--env", "ONE=1", "--proc", "--wd", "/w"}, {"ONE=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.front());
        const Outcome outcome = enter(c.steps, {path_entry, "LC_ALL=C.UTF-8", "GONE=1"});
        ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
        ASSERT_TRUE(outcome.probe) << outcome.describe();
        EXPECT_EQ(outcome.probe->argv, (Strings{"/probe", "an argument"}));
        EXPECT_EQ(outcome.probe->env, c.env);
        EXPECT_EQ(outcome.probe->cwd, "/w");
        EXPECT_EQ(outcome.probe->pid, outcome.pid);
    }
}

// The build root's case: nothing is made in the root, a directory bound below one of its own
// included, and the shadow's tmpfs goes with the namespace.
TEST_F(EnterRoot, AShadowLeavesTheRootAsItIs)
{
    const std::string shadow = temp.path() + "/shadow";
    const std::string source = temp.path() + "/a source";
    make_directories(shadow);
    make_directories(source);
    make_directories(root + "/srv");
    const Strings before = contents(root);
    const Outcome outcome =
        enter({"--shadow", shadow, "--read-only", "--proc", "--tmpfs", "/tmp", "mode=1777", "--dev-null", "--rbind-ro",
               source, "/srv/tree/src", "--wd", "/srv/tree/src", "--env", "X=1"},
              {path_entry});
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->env, (Strings{"X=1"}));
    EXPECT_EQ(outcome.probe->cwd, "/srv/tree/src");
    EXPECT_EQ(contents(root), before);
    EXPECT_EQ(contents(shadow), Strings{});
}

TEST_F(EnterRoot, RefusesAStepItDoesNotKnowAndACommandLineWithoutACommand)
{
    // The last two take the "--" as their own argument.
    for (const Strings& steps : {Strings{"--mystery"}, Strings{"--tmpfs", "/tmp"}, Strings{"--wd"}}) {
        SCOPED_TRACE(steps.front());
        const Outcome outcome = enter(steps, {path_entry});
        EXPECT_TRUE(outcome.exited_with(2)) << outcome.describe();
        EXPECT_FALSE(outcome.probe);
        EXPECT_EQ(outcome.err,
                  "enter-root: usage: tools/enter-root [--rootless] ROOT [STEP ...] -- COMMAND [ARGUMENT ...]\n");
    }
}

} // namespace
} // namespace movra::test
