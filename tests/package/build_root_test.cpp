// The locked toolchain's build root (builder/build_root.py, builder/in-build-root): read-only
// inside, but for the build's own output; checked against its manifest on every build, and
// unpacked again from its packages when a file of it has changed (its time put back), has been
// added or removed, or the root or its manifest is gone, with no stamp to remove by hand. Each
// test works on a download cache of its own; the build's own root is only ever read.
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "shipped_package.h"
#include "support/files.h"
#include "support/package.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_THE_LOCKED_TOOLCHAIN()                                                                            \
    if (!MOVRA_LOCKED_TOOLCHAIN) {                                                                                     \
        GTEST_SKIP() << "this build's shipped programs come from the machine's compiler (MOVRA_LOCKED_TOOLCHAIN=OFF)"; \
    }

// A line that, were it to reach the compiler, would put its words into every program that includes
// the header: the assembler adds them to the .comment section, which the linker keeps.
const std::string tampering =
    "__asm__(\".pushsection .comment\\n.string \\\"movra: not the locked toolchain\\\"\\n.popsection\");\n";

// Gives `file` the contents that `edit` makes of its own and then its modification time back, as a
// careful hand would.
void edit_keeping_time(const fs::path& file, const std::function<std::string(std::string)>& edit)
{
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
    test::write_file(file, edit(test::read_file(file)), before.st_mode & 07777);
    const Finished touched = run_host(
        {"touch", "-d", "@" + std::to_string(before.st_mtim.tv_sec) + "." + std::to_string(before.st_mtim.tv_nsec),
         file.string()});
    ASSERT_TRUE(touched.succeeded()) << touched.describe();
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0) << file;
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The build step of the root: package.py build-root with the build's toolchain lock.
Finished make_root(const fs::path& cache, const fs::path& link)
{
    return run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py", "build-root", "--lock",
                     MOVRA_TOOLCHAIN_LOCK, "--cache", cache.string(), "--root", link.string(), "--as-built",
                     link.string() + ".lock"},
                    {}, 300s);
}

// The build's root is only read: a copy of it in `temp`, of links where the file system allows,
// takes whatever a failing case writes (a new name, which no link shares).
fs::path copy_of_the_builds_root(const TempDir& temp)
{
    const fs::path root = fs::path{temp.path()} / "root";
    const fs::path build_root = fs::canonical(MOVRA_BUILD_DIR "/build-root");
    if (!run_host({"cp", "-al", build_root.string(), root.string()}).succeeded()) {
        fs::remove_all(root);
        const Finished copied = run_host({"cp", "-a", build_root.string(), root.string()});
        EXPECT_TRUE(copied.succeeded()) << copied.describe();
    }
    test::make_directories(root.string() + ".mount");
    return root;
}

TEST(BuildRoot, AChangedOrMissingRootIsUnpackedAgainFromItsPackages)
{
    SKIP_WITHOUT_THE_LOCKED_TOOLCHAIN();
    const TempDir temp;
    const fs::path cache = seed_cache(fs::path{temp.path()} / "cache");
    const fs::path link = fs::path{temp.path()} / "build-root";
    const Finished first = make_root(cache, link);
    ASSERT_TRUE(first.succeeded()) << first.describe();
    EXPECT_EQ(first.err.find("again"), std::string::npos) << first.err;
    const fs::path root = fs::canonical(link);
    const fs::path manifest = root.string() + ".manifest";
    EXPECT_EQ(fs::canonical(link.string() + ".manifest"), manifest);
    const std::map<std::string, std::string> pristine = snapshot(root, Times::ignored);
    ASSERT_GT(pristine.size(), 1000U);

    struct Case {
        std::string change;
        std::function<void()> make;
        std::string said; // after "the build root ROOT: "
    };
    const fs::path header = root / "usr/include/unistd.h";
    const Case cases[] = {
        {"a header's contents, its time put back",
         [&] { edit_keeping_time(header, [](std::string text) { return text + tampering; }); },
         "usr/include/unistd.h has other contents"},
        // Its size and modification time as they were: only its change time tells that it was written.
        {"a header's bytes, its size and time kept",
         [&] {
             edit_keeping_time(header, [](std::string text) {
                 text.replace(0, tampering.size(), tampering);
                 return text;
             });
         },
         "usr/include/unistd.h has other contents"},
        {"a header's mode", [&] { fs::permissions(header, fs::perms::others_write, fs::perm_options::add); },
         "usr/include/unistd.h has mode 0646, not 0644"},
        {"a file added", [&] { test::write_file(root / "usr/include/movra-added.h", ""); },
         "usr/include/movra-added.h is not of its packages"},
        {"the root removed", [&] { fs::remove_all(root); }, "missing"},
        {"its manifest removed", [&] { fs::remove(manifest); }, "no manifest of its files"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.change);
        test_case.make();
        const Finished made = make_root(cache, link);
        ASSERT_TRUE(made.succeeded()) << made.describe();
        EXPECT_NE(made.err.find("package.py: the build root " + root.string() + ": " + test_case.said +
                                "; unpacking it again\n"),
                  std::string::npos)
            << made.err;
        EXPECT_TRUE(snapshot(root, Times::ignored) == pristine);
    }

    // A root as recorded is left as it is: nothing said, nothing unpacked.
    struct stat before {};
    ASSERT_EQ(::stat(root.c_str(), &before), 0);
    const Finished again = make_root(cache, link);
    ASSERT_TRUE(again.succeeded()) << again.describe();
    EXPECT_EQ(again.err.find("unpacking"), std::string::npos) << again.err;
    struct stat after {};
    ASSERT_EQ(::stat(root.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The compiler writes where it is told: into the output directory and /tmp, and nowhere into the
// root, the source tree or the root's top directory. As the caller and, where the caller is root,
// as an unprivileged user, whose namespace is a user namespace of its own.
TEST(BuildRoot, TheRootAndTheSourceTreeAreReadOnlyInsideAndTheOutputIsWritable)
{
    SKIP_WITHOUT_THE_LOCKED_TOOLCHAIN();
    const TempDir temp;
    const fs::path root = copy_of_the_builds_root(temp);
    // The output inside the source tree, as a build directory under the checkout is.
    const fs::path source = fs::path{temp.path()} / "source tree";
    const fs::path output = source / "build" / "output";
    test::make_directories(output);
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(output, fs::perms::all);
    test::write_file(source / "probe.cpp", "int main() { return 0; }\n");

    struct Caller {
        std::string who;
        Strings prefix;
    };
    std::vector<Caller> callers = {{"the caller", {}}};
    if (::getuid() == 0) {
        const Strings unprivileged = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // It needs to reach the temporary directory (TMPDIR may be a private one) and a user
        // namespace of its own.
        Strings probe = unprivileged;
        probe.insert(probe.end(), {"sh", "-c", "test -r \"$1\" && exec unshare --map-root-user --mount true", "sh",
                                   (source / "probe.cpp").string()});
        if (run_host(probe).succeeded()) {
            callers.push_back({"an unprivileged user", unprivileged});
        } else {
            std::cout << "an unprivileged user cannot reach " << temp.path()
                      << " or take a user namespace here: only the caller's case runs\n";
        }
    }
    struct Case {
        fs::path object; // as the root names it
        bool written;
        fs::path outside; // where a write would land outside; empty: nowhere that outlives the call
    };
    const Case cases[] = {
        {output / "probe.o", true, output / "probe.o"},
        {"/tmp/probe.o", true, {}},
        {"/usr/include/probe.o", false, root / "usr/include/probe.o"},
        {source / "probe.o", false, source / "probe.o"},
        {"/probe.o", false, {}},
    };
    for (const Caller& caller : callers) {
        for (const Case& test_case : cases) {
            SCOPED_TRACE(caller.who + " writes " + test_case.object.string());
            // From the output directory, as the sub-build calls its compiler: in-build-root keeps the
            // working directory.
            Strings command = caller.prefix;
            command.insert(command.end(), {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", output.string(),
                                           MOVRA_SOURCE_DIR "/builder/in-build-root", root.string(), "1",
                                           source.string(), "1", output.string(), MOVRA_BUILD_ROOT_COMPILER, "-c",
                                           (source / "probe.cpp").string(), "-o", test_case.object.string()});
            const Finished compiled = run_host(command);
            if (test_case.written) {
                EXPECT_TRUE(compiled.succeeded()) << compiled.describe();
            } else {
                EXPECT_FALSE(compiled.succeeded()) << compiled.describe();
                EXPECT_NE(compiled.err.find("can't create " + test_case.object.string() + ": Read-only file system"),
                          std::string::npos)
                    << compiled.err;
            }
            if (!test_case.outside.empty()) {
                EXPECT_EQ(fs::exists(test_case.outside), test_case.written);
                fs::remove(test_case.outside);
            }
        }
    }
}

// A checkout below one of the root's own directories, here /usr/local/src (a tmpfs in a namespace
// of the test's own): its mount point is made in the tmpfs that stands for the root, never in the
// root, which would then differ from its manifest at every build.
TEST(BuildRoot, ASourceTreeBelowTheRootsDirectoriesLeavesTheRootAsItIs)
{
    SKIP_WITHOUT_THE_LOCKED_TOOLCHAIN();
    if (!fs::is_directory("/usr/local/src")) {
        GTEST_SKIP() << "this machine has no /usr/local/src to mount a checkout on";
    }
    const TempDir temp;
    const fs::path root = copy_of_the_builds_root(temp);
    ASSERT_FALSE(fs::exists(root / "usr/local"));
    const std::string script = "mount -t tmpfs movra-test /usr/local/src && mkdir -p /usr/local/src/movra/build && "
                               "echo 'int main() { return 0; }' >/usr/local/src/movra/probe.cpp && "
                               "cd /usr/local/src/movra/build && exec \"$@\"";
    Strings command = {"unshare", "--mount", "--propagation", "private"};
    if (::getuid() != 0) {
        command.emplace_back("--map-root-user");
    }
    command.insert(command.end(), {"sh", "-c", script, "sh", MOVRA_SOURCE_DIR "/builder/in-build-root", root.string(),
                                   "1", "/usr/local/src/movra", "1", "/usr/local/src/movra/build",
                                   MOVRA_BUILD_ROOT_COMPILER, "-c", "../probe.cpp", "-o", "probe.o"});
    const Finished compiled = run_host(command);
    ASSERT_TRUE(compiled.succeeded()) << compiled.describe();
    EXPECT_FALSE(fs::exists(root / "usr/local"));
}

// A tree of its own builds the shipped programs from a cache of its own; between its builds the
// cache's root is changed and then removed altogether. Each build says what it found, makes the
// root again and gives the launcher of a pristine root, with nothing to remove by hand.
TEST(BuildRoot, ABuildMakesAChangedOrRemovedRootAgainAndShipsTheLockedLauncher)
{
    SKIP_WITHOUT_THE_LOCKED_TOOLCHAIN();
    const TempDir temp;
    const fs::path cache = seed_cache(fs::path{temp.path()} / "cache");
    const fs::path tree = fs::path{temp.path()} / "tree";
    const Finished configured = run_host(
        {MOVRA_CMAKE_COMMAND, "-S", MOVRA_SOURCE_DIR, "-B", tree.string(), "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_COMPILER=" MOVRA_CXX, "-DBUILD_TESTING=OFF",
         "-DMOVRA_PACKAGE_BUILDER_PYTHON=" MOVRA_PACKAGE_BUILDER_PYTHON, "-DMOVRA_PACKAGE_CACHE=" + cache.string(),
         "-DMOVRA_RUNTIME_RELEASE=" MOVRA_RUNTIME_RELEASE, "-DMOVRA_LOCKED_TOOLCHAIN=ON"},
        {}, 300s);
    ASSERT_TRUE(configured.succeeded()) << configured.describe();
    const auto build = [&] {
        return run_host(
            {MOVRA_CMAKE_COMMAND, "--build", tree.string(), "--target", "shipped-programs", "--parallel", "4"}, {},
            600s);
    };
    const Finished first = build();
    ASSERT_TRUE(first.succeeded()) << first.describe();
    fs::path shipped;
    for (const fs::directory_entry& entry : fs::directory_iterator{tree}) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("shipped-") && fs::exists(entry.path() / "movra-server")) {
            shipped = entry.path();
        }
    }
    ASSERT_FALSE(shipped.empty()) << "no sub-build with a launcher in " << tree;
    const std::string launcher = test::read_file(shipped / "movra-server");
#ifdef MOVRA_SHIPPED_CONFIGURATION
    EXPECT_TRUE(launcher == test::read_file(test::launcher_binary())) << "a fresh root gives another launcher";
#endif
    const fs::path root = fs::canonical(tree / "build-root");

    // A header changed, its time put back. The programs are compiled again whatever the build
    // decides, so that the line would show in the launcher had it reached the compiler.
    const fs::path header = root / "usr/include/unistd.h";
    edit_keeping_time(header, [](std::string text) { return text + tampering; });
    const Finished cleaned = run_host({MOVRA_CMAKE_COMMAND, "--build", shipped.string(), "--target", "clean"});
    ASSERT_TRUE(cleaned.succeeded()) << cleaned.describe();
    const Finished tampered = build();
    ASSERT_TRUE(tampered.succeeded()) << tampered.describe();
    EXPECT_NE(tampered.err.find("package.py: the build root " + root.string() +
                                ": usr/include/unistd.h has other contents; unpacking it again\n"),
              std::string::npos)
        << tampered.err;
    EXPECT_EQ(test::read_file(header).find("movra: not the locked toolchain"), std::string::npos);
    EXPECT_TRUE(test::read_file(shipped / "movra-server") == launcher) << "the changed header reached the launcher";

    // Every root of the cache removed, and its manifest with it.
    fs::remove_all(cache / "build-roots");
    const Finished removed = build();
    ASSERT_TRUE(removed.succeeded()) << removed.describe();
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(test::read_file(shipped / "movra-server") == launcher);
}

} // namespace
} // namespace movra::package_test
