// The package in roots unlike the build machine: Debian 11 (an older C library), Debian 13 (a
// newer one), this machine's C library alone, musl alone, and nothing at all. In each it must run
// on the expected C library (the host's where it is new enough, else its own), hand on the exit
// status, import the server's modules from its own files, serve and stop on SIGTERM, and start
// itself again as CPython programs do.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "contract/contract.h"
#include "shipped_package.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/files.h"
#include "support/package.h"
#include "support/sanitized.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

// Where the mapped C library comes from: host means the root's own, package means the copy shipped
// beside the runtime's loader. The choice also decides which file the kernel starts, the loader in
// package mode and the interpreter in host mode.
enum class CLibrary { host, package };

// Where the package must run: fixed for the roots whose C library is older or newer than every
// runtime's, as readelf finds it for this machine's own.
struct RootCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold no
    // character that GoogleTest refuses there, such as a space or a dash.
    const char* name;
    RootKind kind;
    // Empty where the answer depends on the machine. A value here is not what the tests act on:
    // they act on expected(), and the first test asserts that the two agree.
    std::optional<CLibrary> fixed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in RootCase's namespace;
// without it a failure would print the struct as raw bytes.
void PrintTo(const RootCase& c, std::ostream* os)
{
    *os << c.name;
}

// Passed as arguments to the "imports" command and then looked up one by one in its output, so a
// module added here is both imported and checked.
const Strings server_modules = {"json",    "http.server", "socket", "ssl",    "hashlib",
                                "sqlite3", "zlib",        "ctypes", "decimal"};

// Goes by file name, because glibc and musl name their libraries differently:
// "/lib/ld-musl-x86_64.so.1" counts, "/usr/lib/musl/lib/libc.so" counts for the "musl" in its
// path, while glibc's loader "ld-linux-x86-64.so.2" does not. A glibc process therefore yields one
// match rather than two.
bool is_c_library(const std::string& path)
{
    const std::string name = fs::path{path}.filename().string();
    return name == "libc.so.6" || name.starts_with("ld-musl") ||
           (name.starts_with("libc.so") && path.find("musl") != std::string::npos);
}

// The second test catches versioned names: "libz.so.1" does not end in ".so" but contains ".so.".
// Data such as "locale-archive" or "gconv-modules.cache" matches neither, which lets the caller
// allow it from the host.
bool is_shared_object(const std::string& path)
{
    const std::string name = fs::path{path}.filename().string();
    return name.ends_with(".so") || name.find(".so.") != std::string::npos;
}

class InRoot : public ::testing::TestWithParam<RootCase> {
  protected:
    // The skip has to come before the root is made, since making one is what a machine without the
    // means cannot do. A skip in SetUp also keeps the test's body from running, so the bodies can
    // dereference root_ without checking it.
    void SetUp() override
    {
        SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
        root_.emplace(GetParam().kind);
    }

    // Asks about the root as it stands instead of reading the parameter, so it also answers for
    // the cases whose fixed is empty.
    [[nodiscard]] CLibrary expected() const
    {
        return host_c_library_serves(*root_) ? CLibrary::host : CLibrary::package;
    }

    // The path as a process inside the root sees it. To reach the same file from the test itself,
    // pass it through root_->outside().
    [[nodiscard]] std::string runtime() const { return root_->package() + "/" + test::runtime_relative_dir(); }

    // Puts argv[0] in front of the arguments and the two default variables behind the caller's.
    // The caller should not pass PATH or the home variable as well, or the name would stand in the
    // environment twice.
    [[nodiscard]] Child::Options start(Strings arguments, Strings env = {}) const
    {
        arguments.insert(arguments.begin(), "movra-server");
        env.insert(env.end(), {"PATH=/usr/local/bin:/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent")});
        return root_->spawn(
            {.program = root_->package() + "/movra-server", .argv = arguments, .env = env, .cwd = "/srv"});
    }

    // For commands that end by themselves. A server, which runs until it is signalled, goes
    // through start() so that the test keeps the Child.
    [[nodiscard]] Finished run(Strings arguments, Strings env = {}) const
    {
        Child child{start(std::move(arguments), std::move(env))};
        return child.finish(120s);
    }

    // Optional because the kind of root is known only from GetParam(), and because a skipped test
    // leaves it empty.
    std::optional<IsolatedRoot> root_;
};

TEST_P(InRoot, RunsOnTheExpectedCLibraryWithNothingFromOutsideThePackageInItsOwnMode)
{
    Strings arguments = server_modules;
    arguments.insert(arguments.begin(), "imports");
    const Finished finished = run(arguments);
    ASSERT_TRUE(finished.succeeded()) << finished.describe();
    // The trailing slash makes this a directory prefix: without it a sibling whose name merely
    // begins with the package's would pass as inside.
    const std::string inside = root_->package() + "/";
    for (const std::string& module : server_modules) {
        // Asserted to be one line before front() is read, which on an empty list would be
        // undefined.
        const Strings from = values_of(finished.out, "module " + module);
        ASSERT_EQ(from.size(), 1U) << module << " was not imported";
        // A module compiled into the interpreter has no file to name, so "(built in)" is accepted
        // in place of a path.
        EXPECT_TRUE(from.front().starts_with(inside) || from.front() == "(built in)") << module << ": " << from.front();
    }
    const Strings mapped = values_of(finished.out, "mapped");
    Strings c_libraries;
    std::ranges::copy_if(mapped, std::back_inserter(c_libraries), is_c_library);
    // Two C libraries in one process would mean that the package's and the host's were mixed; none
    // would mean that is_c_library no longer knows the name. Either stops the test before front()
    // is used.
    ASSERT_EQ(c_libraries.size(), 1U) << "C libraries mapped: " << ::testing::PrintToString(c_libraries);
    // The package keeps its libc.so.6 in the loader's directory, so the path is derived from the
    // loader's.
    const std::string own_c_library =
        runtime() + "/" + fs::path{runtime_loader_relative_path}.parent_path().string() + "/libc.so.6";
    // Checked before the mapped paths are judged, so that a wrong reading of the root is reported
    // as such and not as the package's wrong choice.
    if (GetParam().fixed) {
        ASSERT_EQ(expected(), *GetParam().fixed) << "readelf's view of the root's C library is not the one expected";
    }
    if (expected() == CLibrary::package) {
        EXPECT_EQ(c_libraries.front(), own_c_library);
        // The host's data may be mapped (its locale archive, the C library's converter cache),
        // never its code.
        for (const std::string& path : mapped) {
            EXPECT_TRUE(path.starts_with(inside) || !is_shared_object(path))
                << "a shared object from outside the package: " << path;
        }
    } else {
        // In host mode the exact path varies between roots, so the test asks only that the library
        // lies outside the package.
        EXPECT_FALSE(c_libraries.front().starts_with(inside)) << c_libraries.front();
    }
}

TEST_P(InRoot, TheUsersLibraryPathReplacesNoneOfThePackagesLibraries)
{
    // Libraries of the package's names that are other libraries: taken, they would fail the imports.
    const std::string own = runtime() + "/lib/";
    // outside() gives the path on this machine, where the test writes; the process is told of the
    // same directory as /srv/lib, its path within the root.
    test::make_directories(root_->outside("/srv/lib"));
    // The copies are real libraries under wrong names: zlib's file as libssl.so.3 and libffi's as
    // libz.so.1. They load without complaint but lack the symbols that the ssl and zlib modules
    // need, so picking one up shows as a failed import.
    for (const auto& [name, other] : {std::pair{"libssl.so.3", "libz.so.1"}, std::pair{"libz.so.1", "libffi.so.8"}}) {
        fs::copy_file(root_->outside(own + other), root_->outside("/srv/lib/" + std::string{name}));
    }
    Strings arguments = server_modules;
    arguments.insert(arguments.begin(), "imports");
    const Finished finished = run(arguments, {"LD_LIBRARY_PATH=/srv/lib"});
    ASSERT_TRUE(finished.succeeded()) << finished.describe();
    // A successful import is not quite enough: a wrong library could be mapped beside the right
    // one, which this catches.
    for (const std::string& path : values_of(finished.out, "mapped")) {
        EXPECT_FALSE(path.starts_with("/srv/lib/")) << "a library of the user's directory: " << path;
    }
}

TEST_P(InRoot, HandsOnTheInterpretersExitStatus)
{
    // A value other than 0 and 1 shows that the number itself is handed on, not just success or
    // failure. exited() sets a normal end apart from a death by signal.
    const Finished finished = run({"exit", "7"});
    EXPECT_TRUE(finished.exited() && finished.exit_status() == 7) << finished.describe();
}

TEST_P(InRoot, StartsItselfAgainAsCPythonProgramsDo)
{
    Strings arguments{"runtime"};
    // The extra argument makes the report carry an "account" line, which the end of the test
    // compares with that account's uid. The two conditions on the kind must stay alike.
    if (GetParam().kind == RootKind::debian13) {
        arguments.emplace_back(root_account);
    }
    const Finished report = run(arguments);
    ASSERT_TRUE(report.succeeded()) << report.describe();
    // This path is relative to the package, while the one compared with "exe" below is relative to
    // the runtime. Programs start Python again through sys.executable, so it must name this entry
    // and not the file that the kernel is running.
    const std::string entry = root_->package() + "/" + std::string{interpreter_relative_path};
    EXPECT_EQ(values_of(report.out, "sys.executable"), Strings{entry});
    EXPECT_EQ(values_of(report.out, "sys.prefix"), Strings{runtime()});
    EXPECT_EQ(values_of(report.out, "comm"), Strings{"python3"});
    // In package mode the kernel runs the loader, which maps the interpreter, so "exe" names the
    // loader while sys.executable and comm still have to look like an ordinary python3.
    const std::string_view started =
        expected() == CLibrary::package ? runtime_loader_relative_path : runtime_interpreter_relative_path;
    EXPECT_EQ(values_of(report.out, "exe"), Strings{runtime() + "/" + std::string{started}});
    EXPECT_EQ(values_of(report.out, "subprocess"), Strings{entry});
    EXPECT_EQ(values_of(report.out, "multiprocessing spawn"), Strings{"ok"}) << report.out;
    EXPECT_EQ(values_of(report.out, "multiprocessing forkserver"), Strings{"ok"}) << report.out;
    for (const char* kind : {"links", "copies"}) {
        const Strings venv = values_of(report.out, std::string{"venv "} + kind);
        ASSERT_EQ(venv.size(), 1U) << report.out;
        // "<venv>/bin/python <venv> <runtime>", the venv being a directory under /tmp.
        const std::string& line = venv.front();
        // For "/tmp/v/bin/python /tmp/v /p/rt" this gives "/tmp/v", from which the whole line is
        // rebuilt and compared. If the marker is absent, find returns npos, the directory becomes
        // the whole line, and the comparison fails.
        const std::string directory = line.substr(0, line.find("/bin/python "));
        EXPECT_TRUE(directory.starts_with("/tmp/")) << kind << ": " << line;
        EXPECT_EQ(line, directory + "/bin/python " + directory + " " + runtime()) << kind;
    }
    if (GetParam().kind == RootKind::debian13) {
        EXPECT_EQ(values_of(report.out, "account"), Strings{std::to_string(root_account_uid)}) << report.out;
    }
}

TEST_P(InRoot, ServesHealthAndStopsWithStatusZeroOnSigterm)
{
    // Port 0 lets the kernel pick a free port, so the test does not depend on a fixed one being
    // unused.
    Child child{start({"serve", "--port", "0"})};
    expect_serves_health_and_stops_on_sigterm(child);
}

#ifndef MOVRA_FOREIGN_PACKAGE
// A C library on the user's library path is the one that host mode would load, so the choice
// judges that one: Debian 11's in a Debian 13 root leads to package mode, which runs.
TEST(UsersLibraryPath, AnOlderCLibraryThereLeadsToPackageMode)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    // Serves only as the source of the old library. It stays alive to the end of the test, so the
    // path found in it is still there when the file is copied.
    const IsolatedRoot older{RootKind::debian11};
    std::optional<fs::path> old_c_library;
    for (const auto& entry : fs::recursive_directory_iterator(older.outside("/lib"))) {
        if (entry.path().filename() == "libc.so.6" && !old_c_library) {
            // libc.so.6 can be a symbolic link to a file with another name, so the link is
            // resolved and the first match is kept.
            old_c_library = fs::canonical(entry.path());
        }
    }
    ASSERT_TRUE(old_c_library) << "Debian 11's root holds no libc.so.6";
    const IsolatedRoot root{RootKind::debian13};
    test::make_directories(root.outside("/srv/old"));
    // Copied under the name libc.so.6 whatever the resolved file was called, because that is the
    // name the loader searches for.
    fs::copy_file(*old_c_library, root.outside("/srv/old/libc.so.6"));
    Child child{root.spawn(
        {.program = root.package() + "/movra-server",
         .argv = {"movra-server", "imports", "ssl"},
         .env = {"PATH=/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent"), "LD_LIBRARY_PATH=/srv/old"}})};
    const Finished finished = child.finish(120s);
    ASSERT_TRUE(finished.succeeded()) << finished.describe();
    const std::string own_c_library = root.package() + "/" + test::runtime_relative_dir() + "/" +
                                      fs::path{runtime_loader_relative_path}.parent_path().string() + "/libc.so.6";
    Strings c_libraries;
    std::ranges::copy_if(values_of(finished.out, "mapped"), std::back_inserter(c_libraries), is_c_library);
    // Comparing the whole list checks two things at once: which C library was mapped, and that
    // there was no second one.
    EXPECT_EQ(c_libraries, Strings{own_c_library});
}
#endif

TEST(RuntimeEntryInAnEmptyRoot, SaysSoWhenThereIsNoProc)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
#ifdef MOVRA_FOREIGN_PACKAGE
    GTEST_SKIP() << "the emulator answers the entry program's readlink of /proc/self/exe itself, without /proc";
#endif
    const IsolatedRoot root{RootKind::empty};
    const std::string entry = root.package() + "/" + std::string{interpreter_relative_path};
    // Starts the interpreter's entry directly, not movra-server. "-c pass" would end with status 0
    // if Python ran, so the failure status has to come from before that.
    Child child{root.spawn({.program = entry, .argv = {entry, "-c", "pass"}, .proc = false})};
    const Finished finished = child.finish(30s);
    EXPECT_TRUE(finished.exited() && finished.exit_status() == runtime_failure_status) << finished.describe();
    // Compared whole, so a further line on stderr, such as a loader's own message, fails the test
    // too.
    EXPECT_EQ(finished.err, std::string{runtime_error_prefix} + std::string{no_proc_text} + "\n");
}

#ifdef MOVRA_FOREIGN_PACKAGE
// A package of another architecture runs under the emulator, in roots of its architecture.
INSTANTIATE_TEST_SUITE_P(Roots, InRoot,
                         ::testing::Values(RootCase{"Debian12", RootKind::debian12, std::nullopt},
                                           RootCase{"Empty", RootKind::empty, CLibrary::package}),
                         [](const ::testing::TestParamInfo<RootCase>& root) { return std::string{root.param.name}; });
#else
// Runs each InRoot test once for each root. Only this machine's own C library has no fixed answer,
// since its version depends on where the tests run.
INSTANTIATE_TEST_SUITE_P(Roots, InRoot,
                         ::testing::Values(RootCase{"Debian11", RootKind::debian11, CLibrary::package},
                                           RootCase{"Debian13", RootKind::debian13, CLibrary::host},
                                           RootCase{"MachineCLibrary", RootKind::machine_c_library, std::nullopt},
                                           RootCase{"MuslOnly", RootKind::musl_only, CLibrary::package},
                                           RootCase{"Empty", RootKind::empty, CLibrary::package}),
                         [](const ::testing::TestParamInfo<RootCase>& root) { return std::string{root.param.name}; });
#endif

} // namespace
} // namespace movra::package_test
