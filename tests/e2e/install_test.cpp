// What `cmake --install` lays down: the launcher alone at the prefix, able to run a package with
// nothing else installed; the manual page only with the docs component.
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "demo_package.h"
#include "support/contract_words.h"
#include "support/spawn.h"

namespace movra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the build's install step into a prefix inside a temporary directory and compares the
// resulting tree with the exact set of expected entries, so an extra file fails a test just as a
// missing one does. The first test goes on to run the installed launcher, first alone and then
// with the demo runtime and script beside it. Its tree comparison must come before those parts are
// added, since they land under the same prefix.
Finished cmake_install(const fs::path& prefix, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv{"cmake", "--install", MOVRA_BUILD_DIR, "--prefix", prefix.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run({.program = MOVRA_CMAKE_COMMAND, .argv = argv, .env = {"PATH=/usr/bin:/bin"}}, 120s);
}

// Directories are listed as well as files: a lone file a/b gives the entries "a" and "a/b".
std::set<std::string> tree(const fs::path& root)
{
    std::set<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        entries.insert(entry.path().lexically_relative(root).string());
    }
    return entries;
}

TEST(Install, PutsTheLauncherAloneAtThePrefixReadyToRunAPackage)
{
    const TempDir temp;
    // Links are resolved because the launcher's reported root is compared with this path as text
    // below. Only the temporary directory exists yet, so canonical, which needs an existing path,
    // is applied before the last part is appended.
    const fs::path prefix = fs::canonical(fs::path{temp.path()}) / "pkg root";
    const Finished installed = cmake_install(prefix, {});
    ASSERT_TRUE(installed.exited() && installed.exit_status() == 0) << installed.describe();

    EXPECT_EQ(tree(prefix), std::set<std::string>{std::string{launcher_file_name}});
    const fs::path launcher = prefix / launcher_file_name;
    // symlink_status does not follow links, so a link to the built launcher would fail here.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(launcher)));
    const fs::perms mode = fs::status(launcher).permissions();
    EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(mode & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(read_file(launcher), read_file(launcher_path())) << "the installed launcher is the built one";

    // That it needs nothing at run time (no program interpreter, no shared library) is the
    // hardening check's, on the built launcher.
    const Finished version =
        run({.program = launcher.string(), .argv = {launcher.string(), std::string{version_option}}, .env = {}});
    EXPECT_TRUE(version.exited() && version.exit_status() == version_status) << version.describe();
    EXPECT_EQ(version.out, version_line);

    // The skip leaves the test at this point, after the checks that need no runtime have already
    // run.
    if (demo_package_dir().empty()) {
        GTEST_SKIP() << "no package was built (it needs a python3 and patchelf at configure time), so the "
                        "installed launcher is not run with a runtime";
    }
    // The package's other parts put beside the installed launcher make a working package.
    add_demo_runtime_and_script(prefix);
    const Finished launched = run({.program = launcher.string(),
                                   .argv = {launcher.string(), "report"},
                                   .env = {"PATH=/usr/bin:/bin", test::entry(user_home_variable, temp.path())}});
    ASSERT_TRUE(launched.exited() && launched.exit_status() == 0) << launched.describe();
    const Report report = parse_report(launched.out);
    EXPECT_EQ(report.value(bundle_root_variable), prefix.string());
    EXPECT_EQ(report.value("sys.executable"), (prefix / interpreter_relative_path).string());
}

TEST(Install, DocsComponentPutsOnlyTheManualPageUnderTheManDirectory)
{
    const TempDir temp;
    const fs::path prefix = fs::path{temp.path()} / "usr";
    const Finished installed = cmake_install(prefix, {"--component", "docs"});
    ASSERT_TRUE(installed.exited() && installed.exit_status() == 0) << installed.describe();

    const fs::path man_dir = MOVRA_MAN_DIR;
    const fs::path page = man_dir / "movra-server.1";
    std::set<std::string> expected{page.string()};
    // Each parent directory is an entry of its own in the tree: for a/b this adds "a/b", then "a",
    // and stops at the empty path. The directory must be relative, since the parent of "/" is "/"
    // again.
    for (fs::path parent = man_dir; !parent.empty(); parent = parent.parent_path()) {
        expected.insert(parent.string());
    }
    EXPECT_EQ(tree(prefix), expected);
    EXPECT_EQ(read_file(prefix / page), read_file(MOVRA_MANUAL_PAGE));
}

} // namespace
} // namespace movra::e2e
