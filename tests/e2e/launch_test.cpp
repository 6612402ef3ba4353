// The launcher in a real package: the package's own CPython (made from Debian's packages) and the
// demo server script, started from outside as a user would start it.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "demo_package.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/spawn.h"

namespace movra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::entry;

// In the C locale the interpreter turns UTF-8 mode on by itself; under a UTF-8 locale the mode is
// on only when asked for, so the flag shows what the launcher did.
constexpr std::string_view utf8_locale = "LC_ALL=C.UTF-8";

// Names a parameterised case after the table entry's own name.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case>& param)
{
    return param.param.name;
}

// A complete package in a fresh directory, and a plain environment to start it with.
class DemoPackageTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (demo_package_dir().empty()) {
            GTEST_SKIP() << "no package was built (it needs a python3 and patchelf at configure time), so there is "
                            "no Python runtime to put in a package";
        }
        root_ = fs::canonical(fs::path{temp_.path()}) / "pkg";
        make_package(root_);
        home_ = fs::path{temp_.path()} / "home";
        fs::create_directory(home_);
    }

    [[nodiscard]] std::vector<std::string> plain_env() const
    {
        return {"PATH=/usr/bin:/bin", entry(user_home_variable, home_.string()), std::string{utf8_locale}};
    }

    // The launcher at `program` with `arguments`, as a caller's argv would hold them.
    static Child::Options launch(const fs::path& program, std::vector<std::string> arguments,
                                 std::vector<std::string> env, std::string cwd = {})
    {
        arguments.insert(arguments.begin(), program.string());
        return {
            .program = program.string(), .argv = std::move(arguments), .env = std::move(env), .cwd = std::move(cwd)};
    }

    [[nodiscard]] fs::path launcher() const { return root_ / launcher_file_name; }
    [[nodiscard]] std::string script() const { return (root_ / server_script_relative_path).string(); }

    TempDir temp_;
    fs::path root_;
    fs::path home_;
};

// The interpreter's own view of the hand-over: flags, argv, the environment and the process.
void expect_handed_over(const Report& report, const fs::path& root, pid_t pid)
{
    EXPECT_EQ(report.value("implementation").substr(0, 8), "cpython ");
    EXPECT_EQ(report.value("sys.executable"), (root / interpreter_relative_path).string());
    // The package's own runtime, not an environment over the machine's Python.
    EXPECT_EQ(report.value("sys.prefix"), (root / runtime_relative_dir()).string());
    EXPECT_EQ(report.value("sys.base_prefix"), (root / runtime_relative_dir()).string());
    EXPECT_EQ(report.value("pid"), std::to_string(pid));
    EXPECT_EQ(report.value("sys.flags.utf8_mode"), "1");
    EXPECT_EQ(report.value("sys.flags.no_user_site"), "1");
    EXPECT_EQ(report.value("sys.dont_write_bytecode"), "True");
    EXPECT_EQ(report.value(bundle_root_variable), root.string());
    EXPECT_TRUE(report.unset.contains(std::string{python_home_variable}));
    EXPECT_TRUE(report.unset.contains(std::string{python_path_variable}));
}

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const ArgumentsCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class ForwardedArgumentsTest : public DemoPackageTest, public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(ForwardedArgumentsTest, InterpreterSeesScriptPathThenTheArgumentsUnchanged)
{
    const std::vector<std::string>& arguments = GetParam().arguments;
    Child child{launch(launcher(), arguments, plain_env())};
    const pid_t pid = child.pid();
    const Finished finished = child.finish(60s);
    ASSERT_TRUE(finished.exited() && finished.exit_status() == 0) << finished.describe();
    EXPECT_EQ(finished.err, "");

    const Report report = parse_report(finished.out);
    std::vector<std::string> expected_argv{script()};
    expected_argv.insert(expected_argv.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(report.argv, expected_argv);
    expect_handed_over(report, root_, pid);
    EXPECT_EQ(report.value(server_home_variable), (home_ / server_home_directory_name).string());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ForwardedArgumentsTest,
    // What a real CPython makes of arguments; where each goes is the process tests' business.
    ::testing::Values(ArgumentsCase{"None", {}},
                      ArgumentsCase{"OddBytes", {"report", "two words", "", "\xff\xfe-not-utf8", "caf\xc3\xa9"}},
                      // Options that only look like the launcher's or the interpreter's.
                      ArgumentsCase{"OptionLookalikes",
                                    {"--", "-V", std::string{version_option} + "=2", "-c", "import sys", "-E", "-I"}}),
    case_name<ArgumentsCase>);

// Stands for the test's own home directory in a case's environment.
constexpr std::string_view test_home = "@test-home@";

struct EnvironmentCase {
    const char* name;
    std::vector<std::string> caller_env; // added to a plain PATH
    std::optional<std::string> expected_home;
    std::string expected_home_suffix; // appended to the test's home when expected_home is empty
};

void PrintTo(const EnvironmentCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class EnvironmentTest : public DemoPackageTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(EnvironmentTest, ServerHomeAndPythonVariablesAsTheLauncherSetsThem)
{
    const EnvironmentCase& test_case = GetParam();
    std::vector<std::string> env{"PATH=/usr/bin:/bin", std::string{utf8_locale}};
    for (const std::string& entry : test_case.caller_env) {
        std::string expanded = entry;
        if (const std::size_t at = expanded.find(test_home); at != std::string::npos) {
            expanded.replace(at, test_home.size(), home_.string());
        }
        env.push_back(expanded);
    }

    Child child{launch(launcher(), {"report"}, env)};
    const pid_t pid = child.pid();
    const Finished finished = child.finish(60s);
    ASSERT_TRUE(finished.exited() && finished.exit_status() == 0) << finished.describe();

    const Report report = parse_report(finished.out);
    expect_handed_over(report, root_, pid);
    const std::string expected_home =
        test_case.expected_home ? *test_case.expected_home : home_.string() + test_case.expected_home_suffix;
    EXPECT_EQ(report.value(server_home_variable), expected_home);
    EXPECT_EQ(report.value(std::string{utf8_mode_variable}), isolation_value);
    EXPECT_EQ(report.value(no_user_site_variable), isolation_value);
    EXPECT_EQ(report.value(no_bytecode_variable), isolation_value);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, EnvironmentTest,
    // The server home's rules are the process tests'; here, what a real CPython sees.
    ::testing::Values(EnvironmentCase{"HomeOnly",
                                      {entry(user_home_variable, test_home)},
                                      std::nullopt,
                                      "/" + std::string{server_home_directory_name}},
                      // A bundle root or Python settings from the caller give way to the launcher's; an
                      // interpreter home that does not exist would stop the interpreter from starting at all.
                      EnvironmentCase{"CallerSettingsReplaced",
                                      {entry(user_home_variable, test_home), entry(bundle_root_variable, "/elsewhere"),
                                       entry(python_home_variable, "/nonexistent/python-home"),
                                       entry(python_path_variable, "/nonexistent/python-path"),
                                       entry(utf8_mode_variable, "0"), entry(no_user_site_variable, ""),
                                       entry(no_bytecode_variable, "")},
                                      std::nullopt,
                                      "/" + std::string{server_home_directory_name}}),
    case_name<EnvironmentCase>);

TEST_F(DemoPackageTest, CallersPythonPathDoesNotShadowTheScriptsModules)
{
    // The demo script imports argparse; a module of that name first on the path would replace it.
    const fs::path shadow = fs::path{temp_.path()} / "shadow";
    fs::create_directory(shadow);
    write_file(shadow / "argparse.py", "import sys\nprint('shadowing module loaded')\nsys.exit(97)\n");
    std::vector<std::string> env = plain_env();
    env.push_back(entry(python_path_variable, shadow.string()));

    // The same interpreter started without the launcher does load it, so the probe is live.
    const fs::path python = root_ / interpreter_relative_path;
    const Finished direct = run({.program = python.string(), .argv = {python.string(), script()}, .env = env});
    ASSERT_TRUE(direct.exited() && direct.exit_status() == 97) << direct.describe();
    ASSERT_NE(direct.out.find("shadowing module loaded"), std::string::npos) << direct.describe();

    const Finished launched = run(launch(launcher(), {"report"}, env));
    ASSERT_TRUE(launched.exited() && launched.exit_status() == 0) << launched.describe();
    EXPECT_EQ(launched.out.find("shadowing module loaded"), std::string::npos);
    const Report report = parse_report(launched.out);
    EXPECT_TRUE(report.unset.contains(std::string{python_path_variable}));
    for (const std::string& entry : report.sys_path) {
        EXPECT_NE(entry, shadow.string());
    }
}

class ExitStatusTest : public DemoPackageTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitStatusTest, ScriptsStatusReachesTheCallerUnchanged)
{
    const Finished finished = run(launch(launcher(), {"exit", std::to_string(GetParam())}, plain_env()));
    ASSERT_TRUE(finished.exited()) << finished.describe();
    EXPECT_EQ(finished.exit_status(), GetParam()) << finished.describe();
    EXPECT_EQ(finished.err, "");
}

INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatusTest, ::testing::Values(0, 3, 42, 101, 255));

// A port that was free a moment ago: bound to port 0 on loopback, then released.
int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a loopback socket");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

struct ServeCase {
    const char* name;
    int stop_signal;
    bool pick_port; // pass a free port with --port, else let the server take one
};

void PrintTo(const ServeCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class ServeTest : public DemoPackageTest, public ::testing::WithParamInterface<ServeCase> {};

TEST_P(ServeTest, AnswersOnLoopbackAndStopsCleanlyOnSignalToTheSpawnedPid)
{
    const ServeCase& test_case = GetParam();
    std::vector<std::string> arguments{"serve"};
    const int picked = test_case.pick_port ? free_loopback_port() : 0;
    if (test_case.pick_port) {
        arguments.insert(arguments.end(), {"--port", std::to_string(picked)});
    }
    Child child{launch(launcher(), arguments, plain_env())};

    const std::optional<std::string> line = child.wait_for_line(test::listening_announcement, 60s);
    if (!line) {
        FAIL() << "the server never said where it listens\n" << child.finish(10s).describe();
    }
    const int port = test::announced_port(*line);
    if (test_case.pick_port) {
        EXPECT_EQ(port, picked);
    }

    const std::string health = test::http_get(port, "/health");
    EXPECT_TRUE(health.starts_with("HTTP/1.0 200")) << health;
    // The server is the process the caller spawned: the launcher became the interpreter.
    EXPECT_NE(health.find("\"pid\": " + std::to_string(child.pid()) + "}"), std::string::npos) << health;
    EXPECT_NE(health.find("\"status\": \"ok\""), std::string::npos) << health;
    EXPECT_TRUE(test::http_get(port, "/elsewhere").starts_with("HTTP/1.0 404")) << "unknown paths are refused";

    ASSERT_EQ(::kill(child.pid(), test_case.stop_signal), 0);
    const Finished finished = child.finish(60s);
    ASSERT_TRUE(finished.exited()) << finished.describe();
    EXPECT_EQ(finished.exit_status(), 0) << finished.describe();
    EXPECT_NE(finished.out.find("stopped by SIG" + std::string{sigabbrev_np(test_case.stop_signal)}), std::string::npos)
        << finished.describe();
    // Nothing listens once it has gone.
    EXPECT_EQ(test::http_get(port, "/health"), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeTest,
                         ::testing::Values(ServeCase{"TermOnChosenPort", SIGTERM, false},
                                           ServeCase{"IntOnChosenPort", SIGINT, false},
                                           ServeCase{"TermOnGivenPort", SIGTERM, true}),
                         case_name<ServeCase>);

struct LocationCase {
    const char* name;
    const char* package_name; // directory under the test's temporary directory
    bool through_symlink;     // started through a link to movra-server in another directory
    bool relative;            // started by a path relative to the working directory
    const char* cwd;          // under the temporary directory; "/" for the root
};

void PrintTo(const LocationCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, BundleRootIsTheDirectoryHoldingTheLauncher)
{
    if (demo_package_dir().empty()) {
        GTEST_SKIP() << "no package was built (it needs a python3 and patchelf at configure time)";
    }
    const LocationCase& test_case = GetParam();
    const TempDir temp;
    const fs::path base = fs::canonical(fs::path{temp.path()});
    const fs::path root = base / test_case.package_name;
    make_package(root);
    const fs::path cwd = std::string_view{test_case.cwd} == "/" ? fs::path{"/"} : base / test_case.cwd;
    fs::create_directories(cwd);

    fs::path program = root / launcher_file_name;
    if (test_case.through_symlink) {
        const fs::path links = base / "links dir";
        fs::create_directory(links);
        fs::create_symlink(program, links / launcher_file_name);
        program = links / launcher_file_name;
    }
    if (test_case.relative) {
        // Lexically: the link itself must stay in the path, not what it points at.
        program = program.lexically_relative(cwd);
        ASSERT_TRUE(program.is_relative());
        ASSERT_NE(program.string().find('/'), std::string::npos) << "execve needs a path, not a bare name";
    }

    Child child{{.program = program.string(),
                 .argv = {program.string(), "report", "from " + std::string{test_case.name}},
                 .env = {"PATH=/usr/bin:/bin", entry(user_home_variable, base.string()), std::string{utf8_locale}},
                 .cwd = cwd.string()}};
    const pid_t pid = child.pid();
    const Finished finished = child.finish(60s);
    ASSERT_TRUE(finished.exited() && finished.exit_status() == 0) << finished.describe();

    const Report report = parse_report(finished.out);
    expect_handed_over(report, root, pid);
    EXPECT_EQ(report.argv, (std::vector<std::string>{(root / server_script_relative_path).string(), "report",
                                                     "from " + std::string{test_case.name}}));
    EXPECT_EQ(report.value("cwd"), cwd.string());
    EXPECT_EQ(report.value(server_home_variable), (base / server_home_directory_name).string());
}

INSTANTIATE_TEST_SUITE_P(Locations, LocationTest,
                         // How the launcher finds its bundle root is the process tests' business; a real CPython must
                         // find its library from a package reached through a link, and under a path with spaces.
                         ::testing::Values(LocationCase{"RelativeSymlinkPath", "pkg", true, true, "elsewhere/deeper"},
                                           LocationCase{"SpacesInPackagePath", "my packages/movra server 2.0", false,
                                                        false, "/"}),
                         case_name<LocationCase>);

} // namespace
} // namespace movra::e2e
