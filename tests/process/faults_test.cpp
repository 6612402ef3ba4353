// The built launcher under faults of its surroundings: no process file system, an empty root,
// broken output, failing exec calls, exhausted memory, odd signal states and executable paths
// that the kernel reports oddly.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/c_strings.h"
#include "support/contract_words.h"
#include "support/isolation.h"
#include "support/spawn.h"

namespace movra::test {
namespace {

const std::string no_proc_line = error_line(no_proc_text);

// A child that cannot set up its case exits with the set-up status of its step (spawn.h), so that
// the failure message says which step it was.
enum ChildStep : int {
    step_isolation = first_setup_status, // the steps of run_isolation come first and number themselves
    step_rlimit = first_setup_status + 6,
    step_open,
    step_remove,
    step_memfd,
    step_exec,
    step_chdir,
};
static_assert(step_chdir <= last_setup_status);

[[noreturn]] void child_exit(int step)
{
    ::_exit(step);
}

#define SKIP_WITHOUT_ISOLATION()                                                                                       \
    if (const std::string refused = isolation_refused(); !refused.empty()) {                                           \
        GTEST_SKIP() << refused;                                                                                       \
    }

using Faults = ProbePackageTest;

const std::string home_name{server_home_directory_name};

std::string home_entry(std::string_view home)
{
    return entry(user_home_variable, home);
}

// The launcher's path in a package whose bundle root is `bundle_root`.
std::string launcher_in(std::string_view bundle_root)
{
    std::string path{bundle_root};
    if (!path.ends_with('/')) {
        path += '/';
    }
    return path.append(launcher_file_name);
}

// --- no process file system --------------------------------------------------------------------

TEST_F(Faults, WithoutAProcessFileSystemReportsItAndStillAnswersTheVersionRequest)
{
    SKIP_UNDER_EMULATION("it answers the launcher's readlink of /proc/self/exe itself, without /proc");
    SKIP_WITHOUT_ISOLATION();
    SKIP_IN_SANITIZED_BUILD("the sanitizer runtime needs /proc: LeakSanitizer aborts at exit without "
                            "/proc/<pid>/task");
    const std::vector<IsolationStep> steps{
        private_mounts(), mount_file_system("tmpfs", "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k")};
    const auto hide_proc = [steps] { return run_isolation(steps); };

    Launch failing = launch({"serve"});
    failing.setup = hide_proc;
    const Outcome failed = run(failing);
    EXPECT_TRUE(failed.exited_with(failure_status)) << failed.describe();
    EXPECT_EQ(failed.err, no_proc_line);
    EXPECT_EQ(failed.out, "");
    EXPECT_FALSE(failed.probe);

    Launch version = launch({"serve", std::string{version_option}});
    version.setup = hide_proc;
    const Outcome answered = run(version);
    EXPECT_TRUE(answered.exited_with(version_status)) << answered.describe();
    EXPECT_EQ(answered.out, version_line);
    EXPECT_EQ(answered.err, "");

    // The error line is written like any other, so a broken pipe there still ends with the status
    // of a failed write.
    Launch broken = launch({});
    broken.setup = hide_proc;
    broken.stderr_mode = Stream::broken_pipe;
    const Outcome dropped = run(broken);
    EXPECT_TRUE(dropped.exited_with(output_failure_status)) << dropped.describe();
    EXPECT_EQ(dropped.out, "");
}

// --- a minimal root ----------------------------------------------------------------------------

// A root directory holding nothing but what a case puts there, entered by the launch's child in
// its own mount namespace with a process file system mounted inside.
class MinimalRoot : public ::testing::Test {
  protected:
    TempDir temp;
    std::string root = temp.path() + "/root";

    void SetUp() override
    {
        SKIP_WITHOUT_ISOLATION();
        SKIP_IN_SANITIZED_BUILD("the launcher is linked dynamically there and needs the system's loader and libraries");
        SKIP_UNDER_EMULATION("it is no file of the minimal root, so it cannot start the launcher there");
        make_directories(root + "/proc");
    }

    // The launcher and the probe as the package at `bundle` ("/" or "/dir/...") inside the root.
    [[nodiscard]] TestPackage install_package(const std::string& bundle) const
    {
        return TestPackage{bundle == "/" ? root : root + bundle};
    }

    // Everything below the root, as relative paths, to show how little the root holds.
    [[nodiscard]] Strings contents() const
    {
        Strings names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            names.push_back(std::filesystem::relative(entry.path(), root).string());
        }
        std::ranges::sort(names);
        return names;
    }

    // The child's last steps: a private namespace, /proc (and /dev/null when asked) inside the
    // root, then the root itself.
    [[nodiscard]] std::function<int()> enter(bool with_dev_null) const
    {
        std::vector<IsolationStep> steps{private_mounts(),
                                         mount_file_system("proc", root + "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)};
        if (with_dev_null) {
            steps.push_back(bind_mount("/dev/null", root + "/dev/null"));
        }
        steps.push_back(enter_root(root));
        return [steps = std::move(steps)] { return run_isolation(steps); };
    }
};

struct RootCase {
    const char* name;
    std::string bundle;   // where the package lies inside the root
    std::string launcher; // the launcher's path inside the root
};

void PrintTo(const RootCase& c, std::ostream* os)
{
    *os << c.name;
}

class MinimalRootPackage : public MinimalRoot, public ::testing::WithParamInterface<RootCase> {};

TEST_P(MinimalRootPackage, LaunchesWithNoLibraryLoaderOrSystemFile)
{
    const RootCase& c = GetParam();
    static_cast<void>(install_package(c.bundle));
    Launch request;
    request.program = c.launcher;
    request.argv = {"movra-server", "serve", "--port", "8080"};
    request.env = {home_entry("/home/user")};
    request.setup = enter(false);
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    ASSERT_TRUE(outcome.probe);
    EXPECT_EQ(outcome.probe->argv,
              (Strings{in_package(c.bundle, interpreter_relative_path),
                       in_package(c.bundle, server_script_relative_path), "serve", "--port", "8080"}));
    EXPECT_EQ(outcome.probe->env, handed_on_block(c.bundle, "/home/user/" + home_name, {home_entry("/home/user")}));
    EXPECT_EQ(outcome.probe->pid, outcome.pid);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, MinimalRootPackage,
                         ::testing::Values(RootCase{"BundleRootIsTheRoot", "/", launcher_in("/")},
                                           RootCase{"PackageInADirectory", "/opt/pkg", launcher_in("/opt/pkg")}),
                         [](const auto& test_param) { return std::string{test_param.param.name}; });

TEST_F(MinimalRoot, HoldsOnlyThePackageAndAnswersTheVersionAndErrorsThere)
{
    static_cast<void>(install_package("/"));
    // The launcher, the two package files with the directories that lead to them, and /proc.
    Strings expected{std::string{launcher_file_name}, "proc"};
    for (const std::string_view file : {interpreter_relative_path, server_script_relative_path}) {
        for (std::filesystem::path path{file}; !path.empty(); path = path.parent_path()) {
            expected.push_back(path.string());
        }
    }
    std::ranges::sort(expected);
    EXPECT_EQ(contents(), expected);

    Launch version;
    version.program = launcher_in("/");
    version.argv = {"movra-server", std::string{version_option}};
    version.setup = enter(false);
    const Outcome answered = run(version);
    EXPECT_TRUE(answered.exited_with(version_status)) << answered.describe();
    EXPECT_EQ(answered.out, version_line);
    EXPECT_EQ(answered.err, "");

    Launch homeless;
    homeless.program = launcher_in("/");
    homeless.argv = {"movra-server"};
    homeless.setup = enter(false);
    const Outcome failed = run(homeless);
    EXPECT_TRUE(failed.exited_with(failure_status)) << failed.describe();
    EXPECT_EQ(failed.err, error_line(no_home_text));
    EXPECT_FALSE(failed.probe);
}

TEST_F(MinimalRoot, NeedsDevNullOnlyForAClosedStandardDescriptor)
{
    static_cast<void>(install_package("/"));
    Launch request;
    request.program = launcher_in("/");
    request.argv = {"movra-server"};
    request.env = {home_entry("/h")};

    // Without /dev/null a closed descriptor cannot be filled: the launcher aborts before it
    // does anything else.
    request.stdin_mode = Stream::closed;
    request.setup = enter(false);
    const Outcome aborted = run(request);
    EXPECT_TRUE(aborted.killed_by(SIGABRT)) << aborted.describe();
    EXPECT_EQ(aborted.out, "");
    EXPECT_EQ(aborted.err, "");
    EXPECT_FALSE(aborted.probe);

    make_directories(root + "/dev");
    write_file(root + "/dev/null", "");
    request.setup = enter(true);
    const Outcome filled = run(request);
    ASSERT_TRUE(filled.exited_with(0)) << filled.describe();
    ASSERT_TRUE(filled.probe);
    EXPECT_EQ(filled.probe->fds[0], "rdwr /dev/null");
}

// With no /bin/sh in the root, the C library's fall-back for a file that is no binary fails too,
// and the errno that remains is that of the shell's exec.
TEST_F(MinimalRoot, AnExecutableWithoutInterpreterLineFailsWithoutAShell)
{
    const TestPackage package = install_package("/");
    write_file(package.interpreter(), "echo not a binary\n", 0755);
    Launch request;
    request.program = launcher_in("/");
    request.argv = {"movra-server"};
    request.env = {home_entry("/h")};
    request.setup = enter(false);
    const Outcome outcome = run(request);
    EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, error_line(os_error_text(ENOENT)));
    EXPECT_EQ(outcome.out, "");
}

// An executable that is no file of any directory: the kernel names it "/memfd:<name> (deleted)",
// whose parent is the root.
TEST_F(MinimalRoot, AnExecutableWithoutADirectoryHasTheRootAsBundleRoot)
{
    std::filesystem::remove(install_package("/").launcher());
    const Strings argv{"movra-server", "serve"};
    const Strings env{home_entry("/h")};
    const CStringArray argv_pointers{argv};
    const CStringArray env_pointers{env};
    const std::string launcher_path = launcher_binary();

    Launch request;
    request.program = "/nonexistent"; // never reached: the hook executes the memory file
    request.setup = [&, enter_root = enter(false)] {
        const int source = ::open(launcher_path.c_str(), O_RDONLY | O_CLOEXEC);
        const int image = ::memfd_create("movra-server", MFD_CLOEXEC);
        if (source < 0 || image < 0) {
            return int{step_memfd};
        }
        char buffer[65536];
        for (ssize_t got = 0; (got = ::read(source, buffer, sizeof buffer)) != 0;) {
            if (got < 0 || ::write(image, buffer, static_cast<std::size_t>(got)) != got) {
                return int{step_memfd};
            }
        }
        if (const int failed = enter_root(); failed != 0) {
            return failed;
        }
        ::syscall(SYS_execveat, image, "", argv_pointers.data(), env_pointers.data(), AT_EMPTY_PATH);
        return int{step_exec};
    };
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    ASSERT_TRUE(outcome.probe);
    EXPECT_EQ(outcome.probe->argv, (Strings{in_package("/", interpreter_relative_path),
                                            in_package("/", server_script_relative_path), "serve"}));
    EXPECT_EQ(outcome.probe->env, handed_on_block("/", "/h/" + home_name, {home_entry("/h")}));
}

// --- output that cannot be written or is not read --------------------------------------------------

// What a run is asked to do, and so which line it writes: the version line on standard output, or
// an error line on standard error from the package check, the server home or the failed exec.
enum class Request { version, package_error, no_home, failed_exec };

struct StreamCase {
    const char* name;
    Request request;
    Stream stdout_mode = Stream::capture;
    Stream stderr_mode = Stream::capture;
    std::vector<int> ignored_signals = {};
    std::vector<int> blocked_signals = {};
    int status = 0;                // exit status, or -signal
    std::string expected_out = {}; // checked when stdout is captured
    std::string expected_err = {}; // checked when stderr is captured
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class Streams : public ProbePackageTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, EndAsTheWritingPathDictates)
{
    const StreamCase& c = GetParam();
    Launch request = launch({});
    switch (c.request) {
    case Request::version:
        request = launch({std::string{version_option}}, {});
        break;
    case Request::package_error:
        std::filesystem::remove(package.script());
        break;
    case Request::no_home:
        request = launch({}, {});
        break;
    case Request::failed_exec:
        std::filesystem::permissions(package.interpreter(), std::filesystem::perms{0644});
        break;
    }
    request.stdout_mode = c.stdout_mode;
    request.stderr_mode = c.stderr_mode;
    request.ignored_signals = c.ignored_signals;
    request.blocked_signals = c.blocked_signals;
    const Outcome outcome = run(request);
    if (c.status >= 0) {
        EXPECT_TRUE(outcome.exited_with(c.status)) << outcome.describe();
    } else {
        EXPECT_TRUE(outcome.killed_by(-c.status)) << outcome.describe();
    }
    if (c.stdout_mode == Stream::capture) {
        EXPECT_EQ(outcome.out, c.expected_out);
    }
    if (c.stderr_mode == Stream::capture) {
        EXPECT_EQ(outcome.err, c.expected_err);
    }
    EXPECT_FALSE(outcome.probe);
}

const std::string permission_denied_line = error_line(os_error_text(EACCES));

INSTANTIATE_TEST_SUITE_P(
    ModesByRequest, Streams,
    ::testing::Values(
        // A closed stream is on /dev/null by the time the line is written.
        StreamCase{.name = "VersionWithStdoutClosed",
                   .request = Request::version,
                   .stdout_mode = Stream::closed,
                   .status = version_status},
        StreamCase{.name = "PackageErrorWithStderrClosed",
                   .request = Request::package_error,
                   .stderr_mode = Stream::closed,
                   .status = failure_status},
        // A write refused as a bad descriptor counts as written.
        StreamCase{.name = "VersionWithStdoutReadOnly",
                   .request = Request::version,
                   .stdout_mode = Stream::read_only,
                   .status = version_status},
        StreamCase{.name = "PackageErrorWithStderrReadOnly",
                   .request = Request::package_error,
                   .stderr_mode = Stream::read_only,
                   .status = failure_status},
        // Any other failed write ends with the fatal output report, naming the stream and the errno.
        StreamCase{.name = "VersionWithStdoutBroken",
                   .request = Request::version,
                   .stdout_mode = Stream::broken_pipe,
                   .status = output_failure_status,
                   .expected_err = output_failure_report(stdout_name, os_error_text(EPIPE))},
        StreamCase{.name = "VersionWithStdoutFull",
                   .request = Request::version,
                   .stdout_mode = Stream::full,
                   .status = output_failure_status,
                   .expected_err = output_failure_report(stdout_name, os_error_text(ENOSPC))},
        StreamCase{.name = "VersionWithStderrBroken",
                   .request = Request::version,
                   .stderr_mode = Stream::broken_pipe,
                   .status = version_status,
                   .expected_out = std::string{version_line}},
        StreamCase{.name = "VersionWithBothBroken",
                   .request = Request::version,
                   .stdout_mode = Stream::broken_pipe,
                   .stderr_mode = Stream::broken_pipe,
                   .status = output_failure_status},
        StreamCase{.name = "PackageErrorWithStdoutBroken",
                   .request = Request::package_error,
                   .stdout_mode = Stream::broken_pipe,
                   .status = failure_status,
                   .expected_err = incomplete_line},
        StreamCase{.name = "PackageErrorWithStderrBroken",
                   .request = Request::package_error,
                   .stderr_mode = Stream::broken_pipe,
                   .status = output_failure_status},
        StreamCase{.name = "PackageErrorWithStderrFull",
                   .request = Request::package_error,
                   .stderr_mode = Stream::full,
                   .status = output_failure_status},
        StreamCase{.name = "PackageErrorWithBothBroken",
                   .request = Request::package_error,
                   .stdout_mode = Stream::broken_pipe,
                   .stderr_mode = Stream::broken_pipe,
                   .status = output_failure_status},
        StreamCase{.name = "NoHomeWithStdoutBroken",
                   .request = Request::no_home,
                   .stdout_mode = Stream::broken_pipe,
                   .status = failure_status,
                   .expected_err = error_line(no_home_text)},
        StreamCase{.name = "NoHomeWithStderrBroken",
                   .request = Request::no_home,
                   .stderr_mode = Stream::broken_pipe,
                   .status = output_failure_status},
        StreamCase{.name = "FailedExecWithStdoutBroken",
                   .request = Request::failed_exec,
                   .stdout_mode = Stream::broken_pipe,
                   .status = failure_status,
                   .expected_err = permission_denied_line},
        // After a failed exec SIGPIPE is back at its default, so the error line dies by it, also when
        // the launcher was started with it ignored.
        StreamCase{.name = "FailedExecWithStderrBrokenAndSigpipeIgnored",
                   .request = Request::failed_exec,
                   .stderr_mode = Stream::broken_pipe,
                   .ignored_signals = {SIGPIPE},
                   .status = -SIGPIPE},
        StreamCase{.name = "FailedExecWithBothBroken",
                   .request = Request::failed_exec,
                   .stdout_mode = Stream::broken_pipe,
                   .stderr_mode = Stream::broken_pipe,
                   .status = -SIGPIPE},
        // SIGPIPE is back at its default but blocked: the write fails with EPIPE instead, and so
        // does the report about it.
        StreamCase{.name = "FailedExecWithStderrBrokenAndSigpipeBlocked",
                   .request = Request::failed_exec,
                   .stderr_mode = Stream::broken_pipe,
                   .blocked_signals = {SIGPIPE},
                   .status = output_failure_status}),
    [](const auto& test_param) { return std::string{test_param.param.name}; });

// --- exec failures -----------------------------------------------------------------------------

// An executable file that is no binary and has no "#!" line: the C library's execvp hands it to
// /bin/sh as [/bin/sh, file, argv[1]...], so the interpreter path becomes $0 and the script path
// and forwarded arguments the positional parameters, with the environment block as it is.
TEST_F(Faults, RunsAnExecutableWithoutInterpreterLineThroughTheShell)
{
    ASSERT_TRUE(std::filesystem::exists("/bin/sh"));
    write_file(package.interpreter(), "exec '" + probe_binary() + "' \"$0\" \"$@\"\n", 0755);
    // The shell exports PWD; handing it in with the true directory keeps the block unchanged.
    Launch request = launch({"serve", "a b", "--port"}, {home_entry("/home/user"), "PWD=" + temp.path()});
    request.cwd = temp.path();
    request.probe_status = 7;
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.exited_with(7)) << outcome.describe();
    ASSERT_TRUE(outcome.probe);
    EXPECT_EQ(outcome.probe->argv,
              (Strings{probe_binary(), package.interpreter(), package.script(), "serve", "a b", "--port"}));
    Strings env = outcome.probe->env;
    std::ranges::sort(env);
    EXPECT_EQ(env, handed_on_block(package.root(), "/home/user/" + home_name,
                                   {home_entry("/home/user"), "PWD=" + temp.path()}));
    EXPECT_EQ(outcome.probe->pid, outcome.pid);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

// Bytes that exec counts for a program: its path, every string with its NUL and one pointer each.
std::size_t exec_bytes(const std::string& program, const Strings& argv, const Strings& env)
{
    std::size_t total = program.size() + 1;
    for (const Strings* list : {&argv, &env}) {
        for (const std::string& text : *list) {
            total += text.size() + 1 + sizeof(char*);
        }
    }
    return total;
}

// One environment entry that fits the kernel's limit for a single string (32 pages with its NUL)
// when the launcher starts, made longer than that by the launcher: the server home is the home
// and the directory name under a longer variable name.
TEST_F(Faults, ReportsAnEnvironmentEntryOverTheKernelsStringLimit)
{
    constexpr std::size_t string_limit = 32 * 4096;
    const std::string home = home_entry("/" + std::string(string_limit - home_entry("/").size() - 1, 'h'));
    ASSERT_EQ(home.size() + 1, string_limit);
    const Outcome outcome = run(launch({"serve"}, {home}));
    EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, error_line(os_error_text(E2BIG)));
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.probe);
}

// Arguments that just fit the kernel's limit for the whole list when the launcher starts, while
// the interpreter's list (longer program path, the script path, the five set variables) does not.
// With a 1 MiB stack the limit is a quarter of it.
TEST_F(Faults, ReportsAnArgumentListOverTheKernelsLimit)
{
    constexpr rlim_t stack_size = 1024 * 1024;
    constexpr std::size_t limit = stack_size / 4;
    const Strings env{home_entry("/h")};
    const Strings interpreter_env = handed_on_block(package.root(), "/h/" + home_name, env);
    const std::size_t growth = exec_bytes(package.interpreter(), interpreter_argv({}), interpreter_env) -
                               exec_bytes(package.launcher(), {package.launcher()}, env);
    ASSERT_GT(growth, 200U);

    // Fill to half the growth below the limit, so that small differences in the kernel's count
    // cannot move either exec to the other side.
    Strings forwarded;
    std::size_t launcher_bytes = exec_bytes(package.launcher(), {package.launcher()}, env);
    const std::size_t target = limit - growth / 2;
    constexpr std::size_t per_argument = 1 + sizeof(char*);
    while (launcher_bytes < target) {
        const std::size_t room = target - launcher_bytes - per_argument;
        // Never leave less than one empty argument's worth to fill.
        const std::size_t size = room <= 60000 ? room : (room - 60000 < per_argument ? 50000 : 60000);
        forwarded.emplace_back(size, 'a');
        launcher_bytes += size + per_argument;
    }
    Launch request = launch(forwarded, env);
    ASSERT_EQ(exec_bytes(request.program, request.argv, request.env), target);
    ASSERT_GT(exec_bytes(package.interpreter(), interpreter_argv(forwarded), interpreter_env), limit + growth / 4);
    request.setup = [] {
        const rlimit stack{.rlim_cur = stack_size, .rlim_max = RLIM_INFINITY};
        return ::setrlimit(RLIMIT_STACK, &stack) == 0 ? 0 : int{step_rlimit};
    };
    const Outcome outcome = run(request);
    EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, error_line(os_error_text(E2BIG)));
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.probe);
}

// A copy of a dynamically linked program (this test binary) whose PT_INTERP names a loader that
// does not exist, with a path of the same length.
void install_program_without_loader(const std::string& path)
{
    copy_file("/proc/self/exe", path, 0755);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Elf64_Ehdr header{};
    ASSERT_EQ(::pread(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    bool patched = false;
    for (std::size_t index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment{};
        const auto offset = static_cast<off_t>(header.e_phoff + index * header.e_phentsize);
        ASSERT_EQ(::pread(fd, &segment, sizeof segment, offset), static_cast<ssize_t>(sizeof segment));
        if (segment.p_type != PT_INTERP) {
            continue;
        }
        std::string loader(segment.p_filesz, '\0');
        ASSERT_EQ(::pread(fd, loader.data(), loader.size(), static_cast<off_t>(segment.p_offset)),
                  static_cast<ssize_t>(loader.size()));
        ASSERT_GT(loader.size(), 12U);
        ASSERT_EQ(loader.back(), '\0');
        std::string missing = "/nonexistent";
        missing += std::string(loader.size() - 1 - missing.size(), 'x');
        missing += '\0';
        ASSERT_FALSE(std::filesystem::exists(missing.c_str()));
        ASSERT_EQ(::pwrite(fd, missing.data(), missing.size(), static_cast<off_t>(segment.p_offset)),
                  static_cast<ssize_t>(missing.size()));
        patched = true;
    }
    ::close(fd);
    ASSERT_TRUE(patched) << "the test binary has no PT_INTERP";
}

TEST_F(Faults, ReportsAMissingProgramLoader)
{
    install_program_without_loader(package.interpreter());
    const Outcome outcome = run(launch({"serve"}));
    EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, error_line(os_error_text(ENOENT)));
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.probe);
}

// --- exhausted memory --------------------------------------------------------------------------

// The data limit counts heap and private writable mappings but not the stack, so a large
// inherited environment arrives whole while the block built from it cannot be allocated. What
// failed is a request for a table with a record for each inherited entry, whatever its layout:
// at least a byte each.
class ExhaustedMemory : public ProbePackageTest {
  protected:
    // The size that the launcher reports when the block for `entry_count` entries cannot be had.
    std::size_t reported_size(std::size_t entry_count)
    {
        constexpr rlim_t data_limit = 512 * 1024;
        Strings env{home_entry("/h")};
        char text[32];
        for (std::size_t index = 1; index < entry_count; ++index) {
            std::snprintf(text, sizeof text, "E%06zu=", index);
            env.emplace_back(text);
        }
        Launch request = launch({"serve"}, env);
        request.setup = [] {
            const rlimit data{.rlim_cur = data_limit, .rlim_max = data_limit};
            const rlimit stack{.rlim_cur = 32 * 1024 * 1024, .rlim_max = RLIM_INFINITY};
            const rlimit core{.rlim_cur = 0, .rlim_max = 0};
            const bool limited = ::setrlimit(RLIMIT_STACK, &stack) == 0 && ::setrlimit(RLIMIT_DATA, &data) == 0 &&
                                 ::setrlimit(RLIMIT_CORE, &core) == 0;
            return limited ? 0 : int{step_rlimit};
        };
        const Outcome outcome = run(request);
        EXPECT_TRUE(outcome.killed_by(SIGABRT)) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(outcome.probe);
        // The prefix, the size in decimal, the suffix with its newline (the contract's pieces hold
        // no character that a regular expression treats specially).
        const std::regex form{std::string{exhausted_memory_prefix} + "([0-9]+)" + std::string{exhausted_memory_suffix}};
        std::smatch match;
        if (!std::regex_match(outcome.err, match, form)) {
            ADD_FAILURE() << "not the exhausted-memory report: " << outcome.err;
            return 0;
        }
        return std::stoull(match[1].str());
    }
};

TEST_F(ExhaustedMemory, AbortsWithTheSizeOfTheFailedRequestForTheEnvironmentBlock)
{
    SKIP_UNDER_EMULATION("its own memory does not fit under the data limit");
    SKIP_IN_SANITIZED_BUILD("the sanitizer runtime's shadow memory does not fit under a data limit");
    // A block of this many entries cannot fit under the limit; the request that failed is at least
    // a byte an entry.
    constexpr std::size_t entry_count = 50000;
    EXPECT_GE(reported_size(entry_count), entry_count);
}

// --- signals around the exec --------------------------------------------------------------------

TEST_F(Faults, HandsOnIgnoredAndBlockedSignalsIncludingChildAndRealTimeOnes)
{
    SKIP_UNDER_EMULATION(emulator_signals_reason);
    Launch request = launch({});
    request.ignored_signals = {SIGCHLD, SIGQUIT, SIGTSTP,  SIGTTIN,      SIGTTOU, SIGUSR2,
                               SIGALRM, SIGPIPE, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
    request.blocked_signals = {SIGCHLD, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX};
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    ASSERT_TRUE(outcome.probe);
    std::uint64_t ignored = 0;
    for (const int signal_number : request.ignored_signals) {
        ignored |= signal_number == SIGPIPE ? 0 : signal_bit(signal_number);
    }
    std::uint64_t blocked = 0;
    for (const int signal_number : request.blocked_signals) {
        blocked |= signal_bit(signal_number);
    }
    EXPECT_EQ(outcome.probe->ignored_signals, ignored);
    EXPECT_EQ(outcome.probe->blocked_signals, blocked);
}

// --- executable paths the kernel reports oddly ----------------------------------------------------

// Removes a tree whose paths may be longer than one call takes, descending by descriptors.
void remove_tree_at(int parent, const char* name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    Strings children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd/" + std::to_string(fd))) {
        children.push_back(entry.path().filename().string());
    }
    for (const std::string& child : children) {
        remove_tree_at(fd, child.c_str());
    }
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

struct LongPathCase {
    std::size_t launcher_length;
    std::string expected_err; // empty: launches
};

void PrintTo(const LongPathCase& c, std::ostream* os)
{
    *os << c.launcher_length;
}

class LongExecutablePath : public ::testing::TestWithParam<LongPathCase> {};

// The kernel names the executable with at most 4095 bytes; beyond that reading the link fails
// with ENAMETOOLONG. Below it, the package files may still be too long to look at, which makes
// the package incomplete.
TEST_P(LongExecutablePath, LaunchesOrReportsWhatTheKernelAllows)
{
    const LongPathCase& c = GetParam();
    TempDir temp;
    const Strings components = nested_components(temp.path().size(), c.launcher_length - 1 - launcher_file_name.size());
    int dir = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (const std::string& component : components) {
        ASSERT_EQ(::mkdirat(dir, component.c_str(), 0755), 0);
        const int next = ::openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    // The package goes in through the descriptor, never by its full path.
    const std::string here = "/proc/self/fd/" + std::to_string(dir);
    const TestPackage package{here};
    std::string bundle_root = temp.path();
    for (const std::string& component : components) {
        bundle_root += "/" + component;
    }
    ASSERT_EQ(bundle_root.size() + 1 + launcher_file_name.size(), c.launcher_length);

    Launch request;
    request.program = "./" + std::string{launcher_file_name};
    request.argv = {"movra-server", "serve"};
    request.env = {home_entry("/h")};
    request.setup = [&] {
        if (::chdir(temp.path().c_str()) != 0) {
            return int{step_chdir};
        }
        for (const std::string& component : components) {
            if (::chdir(component.c_str()) != 0) {
                return int{step_chdir};
            }
        }
        return 0;
    };
    const Outcome outcome = run(request);
    ::close(dir);
    remove_tree_at(AT_FDCWD, (temp.path() + "/" + components.front()).c_str());

    if (c.expected_err.empty()) {
        ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
        ASSERT_TRUE(outcome.probe);
        EXPECT_EQ(outcome.probe->argv, (Strings{in_package(bundle_root, interpreter_relative_path),
                                                in_package(bundle_root, server_script_relative_path), "serve"}));
        EXPECT_EQ(outcome.probe->env[1], entry(bundle_root_variable, bundle_root));
    } else {
        EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
        std::string err = outcome.err;
        if (sanitized_build) {
            // The sanitizer runtime reads the link too, before main, and says so when it fails.
            constexpr std::string_view warning =
                "==WARNING: reading executable name failed with errno 36, some stack frames may not be symbolized\n";
            const std::size_t line_end = err.find('\n');
            if (err.starts_with("==") && line_end != std::string::npos &&
                std::string_view{err}.substr(0, line_end + 1).ends_with(warning)) {
                err.erase(0, line_end + 1);
            }
        }
        EXPECT_EQ(err, c.expected_err);
        EXPECT_FALSE(outcome.probe);
    }
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongExecutablePath,
    ::testing::Values(
        // The script path, 16 bytes longer than the launcher's, has 4095 bytes: the most a path may.
        LongPathCase{4079, ""},
        // Now the script path has 4096 bytes and cannot be looked at.
        LongPathCase{4080, std::string{incomplete_line}}, LongPathCase{4095, std::string{incomplete_line}},
        LongPathCase{4096, error_line(os_error_text(ENAMETOOLONG))},
        LongPathCase{5000, error_line(os_error_text(ENAMETOOLONG))}),
    [](const auto& test_param) { return std::to_string(test_param.param.launcher_length); });

// The paths that a child changes, all formed before the fork: the child makes only system calls on
// them (unlink, link, rename, rmdir), which are async-signal-safe, and allocates nothing.
struct DeletedPaths {
    std::string root;
    std::string moved;
    std::string launcher;
    std::string fresh;       // a new file's name beside the launcher
    std::string interpreter; // a file to link in the launcher's place
    // The package's entries, deepest first, each with whether it is a directory.
    std::vector<std::pair<std::string, bool>> removal;
};

DeletedPaths deleted_paths(const std::string& root, const std::string& moved)
{
    DeletedPaths paths{.root = root,
                       .moved = moved,
                       .launcher = in_package(root, launcher_file_name),
                       .fresh = in_package(root, launcher_file_name) + ".new",
                       .interpreter = in_package(root, interpreter_relative_path),
                       .removal = {{root, true}}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        paths.removal.emplace_back(entry.path().string(), std::filesystem::is_directory(entry.symlink_status()));
    }
    // A path sorts after every one that is a prefix of it, its directories' among them.
    std::ranges::sort(paths.removal, std::ranges::greater{});
    return paths;
}

// A launcher file that is gone from its directory by the time it reads its own path: the kernel
// names it "<old path> (deleted)", and the bundle root is the directory it was in, as that
// directory is named now.
struct DeletedCase {
    const char* name;
    std::function<void(const DeletedPaths& paths)> change; // runs in the child
    bool moved;                                            // the package is found under moved_root
    bool launches;
};

void PrintTo(const DeletedCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeletedLauncher : public ::testing::TestWithParam<DeletedCase> {};

TEST_P(DeletedLauncher, UsesTheDirectoryTheKernelNames)
{
    SKIP_UNDER_EMULATION("it starts a launcher named by a path, not one executed from an open descriptor");
    const DeletedCase& c = GetParam();
    TempDir temp;
    const TestPackage package{temp.path() + "/pkg"};
    const std::string moved_root = temp.path() + "/moved";
    const Strings argv_strings{"movra-server"};
    const Strings env_strings{home_entry("/h")};
    const CStringArray argv{argv_strings};
    const CStringArray envp{env_strings};
    const DeletedPaths paths = deleted_paths(package.root(), moved_root);

    Launch request;
    request.program = "/nonexistent"; // never reached: the hook executes the open file
    request.setup = [&] {
        const int image = ::open(package.launcher().c_str(), O_RDONLY | O_CLOEXEC);
        if (image < 0) {
            return int{step_open};
        }
        c.change(paths); // ends the child itself when a change fails
        ::syscall(SYS_execveat, image, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        return int{step_exec};
    };
    const Outcome outcome = run(request);
    const std::string root = c.moved ? moved_root : package.root();
    if (c.launches) {
        ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
        ASSERT_TRUE(outcome.probe);
        EXPECT_EQ(outcome.probe->argv, (Strings{in_package(root, interpreter_relative_path),
                                                in_package(root, server_script_relative_path)}));
        EXPECT_EQ(outcome.probe->env[1], entry(bundle_root_variable, root));
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
        EXPECT_EQ(outcome.err, incomplete_line);
        EXPECT_FALSE(outcome.probe);
    }
    EXPECT_EQ(outcome.out, "");
}

void must(bool done)
{
    if (!done) {
        child_exit(step_remove);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DeletedLauncher,
    ::testing::Values(DeletedCase{"Unlinked", [](const DeletedPaths& p) { must(::unlink(p.launcher.c_str()) == 0); },
                                  false, true},
                      DeletedCase{"ReplacedByANewFile",
                                  [](const DeletedPaths& p) {
                                      must(::link(p.interpreter.c_str(), p.fresh.c_str()) == 0);
                                      must(::rename(p.fresh.c_str(), p.launcher.c_str()) == 0);
                                  },
                                  false, true},
                      DeletedCase{"UnlinkedAndPackageMoved",
                                  [](const DeletedPaths& p) {
                                      must(::unlink(p.launcher.c_str()) == 0);
                                      must(::rename(p.root.c_str(), p.moved.c_str()) == 0);
                                  },
                                  true, true},
                      DeletedCase{"PackageRemoved",
                                  [](const DeletedPaths& p) {
                                      for (const auto& [path, directory] : p.removal) {
                                          must((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0);
                                      }
                                  },
                                  false, false}),
    [](const auto& test_param) { return std::string{test_param.param.name}; });

} // namespace
} // namespace movra::test
