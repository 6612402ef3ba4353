// The tarball unpacked into a root that holds only the C library's files, /proc and /dev/null:
// no Python, no shell. The package must run there from its own runtime alone, started through a
// link elsewhere and from another directory, moved, and as an unprivileged user on a read-only
// tree that it leaves as it was.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "contract/contract.h"
#include "shipped_package.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/package.h"
#include "support/sanitized.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

// The standard modules that a server uses, extension modules and their libraries among them.
const Strings server_modules = {"json",    "http.server", "socket", "ssl",    "hashlib",
                                "sqlite3", "zlib",        "ctypes", "decimal"};

constexpr uid_t nobody = 65534;

// The interpreter and its prefix, relative to the package.
const fs::path interpreter_path = interpreter_relative_path;
const std::string runtime_path = test::runtime_relative_dir();

class WithoutPython : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
        if (c_library_files().empty()) {
            GTEST_SKIP() << "no dpkg record of the C library's package (libc6) to fill the root from";
        }
        root_.emplace();
    }

    // The launcher through a link in /usr/local/bin, as an install there would place it.
    void link_launcher() const
    {
        const fs::path link = root_->outside("/usr/local/bin/movra-server");
        fs::remove(link);
        fs::create_symlink(root_->package() + "/movra-server", link);
    }

    [[nodiscard]] Child::Options start(Strings arguments, IsolatedRoot::Options options = {}) const
    {
        link_launcher();
        options.program = "/usr/local/bin/movra-server";
        arguments.insert(arguments.begin(), "movra-server");
        options.argv = std::move(arguments);
        options.env.insert(options.env.end(),
                           {"PATH=/usr/local/bin:/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent")});
        if (options.cwd == "/") {
            options.cwd = "/srv";
        }
        return root_->spawn(options);
    }

    // The C library modes that the root can serve, each forced: the package's always, the host's
    // where its C library is new enough.
    [[nodiscard]] std::vector<std::string_view> modes() const
    {
        std::vector<std::string_view> served{package_c_library_value};
        if (host_c_library_serves(*root_)) {
            served.push_back(host_c_library_value);
        }
        return served;
    }

    Finished run(Strings arguments, IsolatedRoot::Options options = {}) const
    {
        Child child{start(std::move(arguments), std::move(options))};
        return child.finish(60s);
    }

    // Every module and every mapped file of a run of `imports` is the package's own or, for the
    // mapped files, the C library's. (In a root without anything else the run gets this far
    // only with the package's runtime, so this also names the culprit when it does not.)
    void expect_modules_from_package(const Finished& finished) const
    {
        ASSERT_TRUE(finished.succeeded()) << finished.describe();
        const std::string inside = root_->package() + "/";
        for (const std::string& module : server_modules) {
            EXPECT_FALSE(values_of(finished.out, "module " + module).empty()) << module << " was not imported";
        }
        std::istringstream lines{finished.out};
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("module ")) {
                const std::string path = line.substr(line.find(": ") + 2);
                EXPECT_TRUE(path.starts_with(inside) || path == "(built in)") << line;
            }
        }
        const auto from_c_library = [&](const std::string& path) {
            return std::ranges::any_of(c_library_files(), [&](const std::string& file) {
                std::error_code ignored;
                return fs::equivalent(root_->outside(path), root_->outside(file), ignored);
            });
        };
        const Strings mapped = values_of(finished.out, "mapped");
        EXPECT_TRUE(std::ranges::any_of(mapped, [&](const std::string& path) {
            return path == inside + runtime_path + "/" + std::string{runtime_interpreter_relative_path};
        })) << finished.out;
        for (const std::string& path : mapped) {
            EXPECT_TRUE(path.starts_with(inside) || from_c_library(path))
                << "mapped from outside the package: " << path;
        }
    }

    // The interpreter that ran is the package's, and it looks for modules only inside it.
    void expect_own_interpreter(const Finished& report) const
    {
        ASSERT_TRUE(report.succeeded()) << report.describe();
        const std::string package = root_->package();
        EXPECT_EQ(values_of(report.out, "sys.executable"), Strings{package + "/" + interpreter_path.string()});
        EXPECT_EQ(values_of(report.out, "sys.prefix"), Strings{package + "/" + runtime_path});
        EXPECT_EQ(values_of(report.out, "sys.base_prefix"), Strings{package + "/" + runtime_path});
        EXPECT_EQ(values_of(report.out, std::string{bundle_root_variable}), Strings{package});
        int entries = 0;
        std::istringstream lines{report.out};
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("sys.path[")) {
                ++entries;
                EXPECT_TRUE(line.substr(line.find(": ") + 2).starts_with(package + "/")) << line;
            }
        }
        EXPECT_GE(entries, 3) << report.out;
    }

    // With PYTHONVERBOSE the interpreter names the source of every code object: the bytecode
    // shipped with the package, never a module compiled at this start.
    static void expect_no_module_compiled(const Finished& finished)
    {
        std::size_t from_bytecode = 0;
        std::istringstream lines{finished.err};
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("# code object from ")) {
                EXPECT_TRUE(line.ends_with(".pyc'")) << "compiled at start-up: " << line;
                ++from_bytecode;
            }
        }
        EXPECT_GT(from_bytecode, 20U) << finished.err;
    }

    std::optional<IsolatedRoot> root_;
};

TEST_F(WithoutPython, TheRootHoldsNoPythonAndNoShell)
{
    // The proof below means something only if the root has nothing but the package to run.
    for (const char* absent :
         {"/bin/sh", "/usr/bin/sh", "/usr/bin/python3", "/usr/lib/python3", "/usr/lib/python3.11", "/usr/local/lib"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_->outside(absent)))) << absent;
    }
    const std::string package = root_->package();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{root_->path()}) {
        const std::string inside = "/" + fs::relative(entry.path(), root_->path()).string();
        if (inside.starts_with(package + "/") || inside == package) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with("python") || name.starts_with("libpython") || name == "sh") << inside;
    }
    EXPECT_TRUE(fs::is_regular_file(root_->outside(package + "/" + interpreter_path.string())));
}

TEST_F(WithoutPython, RunsItsOwnInterpreterThroughALinkFromAnotherDirectory)
{
    const Finished report = run({"report", "a b"});
    expect_own_interpreter(report);
    EXPECT_EQ(values_of(report.out, "cwd"), Strings{"/srv"});
    const Strings argv = test::parse_report(report.out).argv;
    ASSERT_EQ(argv.size(), 3U) << report.out;
    EXPECT_EQ(argv[2], "a b");
}

TEST_F(WithoutPython, ImportsTheServersStandardModulesFromShippedBytecode)
{
    Strings arguments = server_modules;
    arguments.insert(arguments.begin(), "imports");
    const Finished finished = run(arguments, {.env = {"PYTHONVERBOSE=1"}});
    expect_modules_from_package(finished);
    expect_no_module_compiled(finished);
}

TEST_F(WithoutPython, ServesHealthOnLoopbackAndStopsWithStatusZeroOnSigterm)
{
    Child child{start({"serve", "--port", "0"})};
    expect_serves_health_and_stops_on_sigterm(child);
}

// CPython 3.13 encodes an extension module's path as strict UTF-8 when it loads the module, so
// there the path's other bytes are valid UTF-8; CPython 3.11 takes any bytes.
TEST_F(WithoutPython, StillRunsWhenMovedToAPathWithASpaceAndBytesBeyondAscii)
{
    const bool any_bytes = std::string_view{MOVRA_RUNTIME_PYTHON_VERSION} == "3.11";
    const std::string moved = std::string{"/srv/moved package "} + (any_bytes ? "\xff\xfe" : "\xc3\xa9\xe2\x82\xac");
    fs::rename(root_->outside(root_->package()), root_->outside(moved));
    root_->set_package(moved);
    expect_own_interpreter(run({"report"}));

    Strings arguments = server_modules;
    arguments.insert(arguments.begin(), "imports");
    expect_modules_from_package(run(arguments));
}

TEST_F(WithoutPython, RunsAsAnUnprivilegedUserOnAReadOnlyTreeAndLeavesItUnchanged)
{
    const std::map<std::string, std::string> before = snapshot(root_->outside(root_->package()));
    Strings arguments = server_modules;
    arguments.insert(arguments.begin(), "imports");
    const IsolatedRoot::Options options{.env = {"PYTHONVERBOSE=1"}, .user = nobody, .read_only = root_->package()};
    const Finished imported = run(arguments, options);
    expect_modules_from_package(imported);
    expect_no_module_compiled(imported);
    expect_own_interpreter(run({"report"}, {.user = nobody, .read_only = root_->package()}));
    EXPECT_EQ(snapshot(root_->outside(root_->package())), before);
}

// CPython finds its prefix by searching upward from its executable's directory, and the first
// lib/python3X.zip on the way would become sys.prefix and run at every start. Unpacked under /tmp,
// whose lib/ any user may make, and below another such zip, the package takes nothing from
// either: through the launcher in each C library mode, its interpreter itself, a venv of it and
// the verifier.
TEST_F(WithoutPython, NoDirectoryAboveThePackageDecidesItsPrefix)
{
    const std::string unpacked = "/tmp/unpacked/" + package_name();
    fs::create_directories(root_->outside("/tmp/unpacked"));
    fs::rename(root_->outside(root_->package()), root_->outside(unpacked));
    root_->set_package(unpacked);
    const std::string markers = "/tmp/markers";
    fs::create_directories(root_->outside(markers));
    for (const std::string above : {"/tmp/", "/tmp/unpacked/"}) {
        write_hostile_standard_library(root_->outside(above + standard_library_zip()), markers);
    }

    for (const std::string_view mode : modes()) {
        SCOPED_TRACE("c library mode: " + std::string{mode});
        expect_own_interpreter(run({"report"}, {.env = {test::entry(c_library_variable, mode)}}));
    }
    const std::string python = root_->package() + "/" + interpreter_path.string();
    const auto run_python = [&](const std::string& program, Strings arguments) {
        arguments.insert(arguments.begin(), program);
        Child child{
            root_->spawn({.program = program, .argv = arguments, .env = {"PATH=/usr/bin:/bin"}, .cwd = "/tmp"})};
        return child.finish(60s);
    };
    const std::string prefixes = "import sys; print(sys.prefix); print(sys.base_prefix); print(sys.path[1])";
    const std::string prefix = root_->package() + "/" + runtime_path;
    const std::string zip = prefix + "/" + standard_library_zip();
    const Finished own = run_python(python, {"-c", prefixes});
    ASSERT_TRUE(own.succeeded()) << own.describe();
    EXPECT_EQ(own.out, prefix + "\n" + prefix + "\n" + zip + "\n");

    const Finished made = run_python(python, {"-m", "venv", "--without-pip", "/tmp/venv"});
    ASSERT_TRUE(made.succeeded()) << made.describe();
    const Finished in_venv = run_python("/tmp/venv/bin/python3", {"-c", prefixes});
    ASSERT_TRUE(in_venv.succeeded()) << in_venv.describe();
    EXPECT_EQ(in_venv.out, "/tmp/venv\n" + prefix + "\n" + zip + "\n");

    const Finished verified = run_python(python, {"-I", root_->package() + "/verify-package.py"});
    EXPECT_TRUE(verified.succeeded()) << verified.describe();
    EXPECT_EQ(verified.out + verified.err, "");

    EXPECT_TRUE(fs::is_empty(root_->outside(markers))) << "a module of a zip above the package ran";
}

// A port below 1024 on 127.0.0.1 that nothing holds now.
int free_privileged_port()
{
    for (int port = 1000; port > 512; --port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (free) {
            return port;
        }
    }
    throw std::runtime_error("no free port below 1024 on 127.0.0.1");
}

// The ways the docs give a server of the package a port below 1024 without root, each as an
// unprivileged user in either C library mode: the capability handed down as an ambient one, as
// a service manager hands it, and the kernel's unprivileged port range of the server's network
// namespace. Without either the same start is refused. The capability is the server process's,
// not a file's: while the server holds it, another user who starts the package's loader on its
// interpreter binds nothing below 1024.
TEST_F(WithoutPython, ServesOnAPrivilegedPortAsAnUnprivilegedUserTheDocumentedWays)
{
    const std::string runtime = root_->package() + "/" + runtime_path + "/";
    const std::string loader = runtime + std::string{runtime_loader_relative_path};
    for (const std::string_view mode : modes()) {
        SCOPED_TRACE("c library mode: " + std::string{mode});
        const Strings env = {test::entry(c_library_variable, mode)};
        const std::string port = std::to_string(free_privileged_port());

        const Finished refused = run({"serve", "--port", port}, {.env = env, .user = nobody});
        EXPECT_FALSE(refused.succeeded()) << refused.describe();
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.describe();

        Child granted{
            start({"serve", "--port", port}, {.env = env, .user = nobody, .ambient_capability = CAP_NET_BIND_SERVICE})};
        const std::optional<std::string> listening = granted.wait_for_line(test::listening_announcement, 60s);
        ASSERT_TRUE(listening.has_value()) << granted.finish(5s).describe();
        EXPECT_EQ(test::announced_port(*listening), std::stoi(port)) << *listening;
        Child other{root_->spawn({.program = loader,
                                  .argv = {loader, std::string{loader_library_path_option}, runtime + "libc",
                                           runtime + std::string{runtime_interpreter_relative_path}, "-c",
                                           "import socket; socket.create_server(('127.0.0.1', " +
                                               std::to_string(free_privileged_port()) + "))"},
                                  .user = nobody})};
        const Finished taken = other.finish(60s);
        EXPECT_FALSE(taken.succeeded()) << taken.describe();
        EXPECT_NE(taken.err.find("PermissionError"), std::string::npos) << taken.describe();
        EXPECT_TRUE(test::http_get(std::stoi(port), "/health").starts_with("HTTP/1.0 200 "));
        ASSERT_EQ(::kill(granted.pid(), SIGTERM), 0);
        const Finished served = granted.finish(30s);
        EXPECT_TRUE(served.succeeded()) << served.describe();

        Child in_namespace{start({"serve", "--port", "80"}, {.env = env, .user = nobody, .private_network = "80"})};
        const std::optional<std::string> bound = in_namespace.wait_for_line(test::listening_announcement, 60s);
        ASSERT_TRUE(bound.has_value()) << in_namespace.finish(5s).describe();
        EXPECT_EQ(test::announced_port(*bound), 80) << *bound;
        ASSERT_EQ(::kill(in_namespace.pid(), SIGTERM), 0);
        const Finished stopped = in_namespace.finish(30s);
        EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    }
}

} // namespace
} // namespace movra::package_test
