// The package loads no code of the host. A server built from Debian's own cryptography, requests,
// numpy and lxml works in every root the package claims, on either C library, with nothing from
// outside the package mapped in package mode and none of the host's OpenSSL in either; the host
// programs that it starts still work. A library missing from the package fails the start instead
// of coming from the host, and the package's verifier finds what changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "certificates.h"
#include "contract/contract.h"
#include "shipped_package.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/expected_output.h"
#include "support/files.h"
#include "support/package.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

const fs::path stack_tarball = MOVRA_STACK_TARBALL;

struct StackRoot {
    const char* name;
    RootKind kind;
    std::string trust_store; // where the root keeps its authorities
    std::string users_store; // where SSL_CERT_FILE names the test's authority, if anywhere
};

void PrintTo(const StackRoot& c, std::ostream* os)
{
    *os << c.name;
}

class Stack : public ::testing::TestWithParam<StackRoot> {};

// "ebcdic" in EBCDIC, as the root's own iconv writes it.
constexpr std::string_view ebcdic_hex = "858283848983";

TEST_P(Stack, EveryCheckPassesWithNothingOfTheHostsCodeMapped)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    SKIP_WHERE_NOT_MADE(MOVRA_STACK_SKIP);
    const Certificates certificates;
    const TlsServer server{certificates};
    const IsolatedRoot root{GetParam().kind, stack_tarball};
    const std::string& users_store = GetParam().users_store;
    // With the user's store named, the root's own holds only an authority that signed nothing.
    test::make_directories(root.outside(GetParam().trust_store).parent_path());
    test::write_file(root.outside(GetParam().trust_store),
                     test::read_file(certificates.file(users_store.empty() ? "ca.pem" : "other.pem")));
    Strings env = {"PATH=/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent"), "LC_ALL=C.UTF-8"};
    if (!users_store.empty()) {
        test::make_directories(root.outside(users_store).parent_path());
        test::write_file(root.outside(users_store), test::read_file(certificates.file("ca.pem")));
        env.push_back("SSL_CERT_FILE=" + users_store);
    }
    const bool host_mode = host_c_library_serves(root);

    Child child{root.spawn({.program = root.package() + "/movra-server",
                            .argv = {"movra-server", "check", server.url()},
                            .env = env,
                            .cwd = "/srv"})};
    const Finished finished = child.finish(180s);
    ASSERT_TRUE(finished.succeeded()) << finished.describe();
    const test::Report report = test::parse_report(finished.out);

    EXPECT_EQ(report.value("cryptography.fernet"), "secret");
    EXPECT_EQ(report.value("cryptography.ed25519"), "64");
    EXPECT_EQ(report.value("cryptography.blowfish"), "8"); // the legacy provider's
    EXPECT_EQ(report.value("numpy.solve"), "[2.0, 3.0]");
    EXPECT_EQ(report.value("lxml.xpath"), "['a', 'b']");
    EXPECT_EQ(report.value("lxml.ebcdic"), "ebcdic"); // an iconv module's
    EXPECT_EQ(report.value("requests.status"), "200");
    EXPECT_EQ(report.value("requests.certifi"), users_store.empty() ? GetParam().trust_store : users_store);
    EXPECT_EQ(report.value("urllib3.status"), "200"); // a pool's own default trust, no store given
    // The host's locale data serves, of whichever C library made it; a root without any has none.
    const bool has_locales =
        fs::exists(root.outside("/usr/lib/locale/C.UTF-8")) || fs::exists(root.outside("/usr/lib/locale/C.utf8"));
    EXPECT_EQ(report.value("locale"), has_locales ? "C.UTF-8 UTF-8" : "unavailable: unsupported locale setting");

    const std::string runtime = root.package() + "/" + test::runtime_relative_dir() + "/";
    EXPECT_EQ(report.value("exe"),
              runtime + std::string{host_mode ? runtime_interpreter_relative_path : runtime_loader_relative_path});
    for (const std::string& mapped : report.values("mapped")) {
        if (!host_mode) {
            EXPECT_TRUE(mapped.starts_with(root.package() + "/")) << mapped;
        }
        if (!mapped.starts_with(root.package() + "/")) {
            for (const char* openssl : {"libssl", "libcrypto", "ossl-modules", "engines-"}) {
                EXPECT_EQ(mapped.find(openssl), std::string::npos) << mapped;
            }
        }
    }
    // The roots' own programs, started by the server with its environment.
    if (fs::exists(root.outside("/usr/bin/iconv"))) {
        EXPECT_EQ(report.value("host.iconv.status"), "0") << report.value("host.iconv.errors");
        EXPECT_EQ(report.value("host.iconv.output"), ebcdic_hex);
    }
    if (fs::exists(root.outside("/usr/bin/openssl"))) {
        EXPECT_EQ(report.value("host.openssl.status"), "0") << report.value("host.openssl.errors");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roots, Stack,
    ::testing::Values(
        // Debian 11 with its own OpenSSL 1.1 and openssl.cnf, whose C library is too old: package mode.
        StackRoot{"Debian11", RootKind::debian11, "/etc/ssl/certs/ca-certificates.crt", ""},
        // Debian 13 with OpenSSL 3.5: the host's C library serves.
        StackRoot{"Debian13", RootKind::debian13, "/etc/ssl/certs/ca-certificates.crt", ""},
        StackRoot{"Empty", RootKind::empty, "/etc/ssl/certs/ca-certificates.crt", ""},
        // This machine's C library alone, with the trust store where Fedora and RHEL keep it.
        StackRoot{"RhelTrustStore", RootKind::machine_c_library, "/etc/pki/tls/certs/ca-bundle.crt", ""},
        // No C library at all (package mode), the store where RHEL keeps it.
        StackRoot{"EmptyRhelTrustStore", RootKind::empty, "/etc/pki/tls/certs/ca-bundle.crt", ""},
        // The user's authority in SSL_CERT_FILE wins over the root's store, in either mode.
        StackRoot{"EmptyUsersStore", RootKind::empty, "/etc/ssl/certs/ca-certificates.crt", "/srv/users-ca.pem"},
        StackRoot{"MachineUsersStore", RootKind::machine_c_library, "/etc/pki/tls/certs/ca-bundle.crt",
                  "/srv/users-ca.pem"}),
    [](const ::testing::TestParamInfo<StackRoot>& root) { return std::string{root.param.name}; });

// The stack's urllib3 named Debian's trust store for its pools; the list of host paths says what
// became of it, with the file that named it.
TEST(Sealed, TheHostPathsListUrllib3sTrustStoreWithItsRule)
{
    SKIP_WHERE_NOT_MADE(MOVRA_STACK_SKIP);
    const std::string listed = test::read_file(MOVRA_STACK_HOST_PATHS);
    std::size_t found = 0;
    for (std::string_view rest = listed; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with("/etc/ssl/certs/ca-certificates.crt\t") &&
            line.find("/urllib3/connectionpool.py") != std::string_view::npos) {
            ++found;
            EXPECT_NE(line.find("\turllib3's default trust store for HTTPS pools: rewritten"), std::string_view::npos)
                << line;
        }
    }
    // Debian 13's urllib3 (2.x) names no store of its own: there is nothing to rewrite.
    const std::size_t expected = std::string_view{MOVRA_RUNTIME_RELEASE} == "bookworm" ? 1U : 0U;
    EXPECT_EQ(found, expected) << listed;
}

// The package's OpenSSL finds its providers beside itself, but the user's OPENSSL_MODULES still
// decides: a directory without them makes cryptography's load of the legacy provider fail (the
// C library cannot load it), one that holds a copy serves.
TEST(Sealed, TheUsersOpenSslModulesDirectoryWins)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    SKIP_WHERE_NOT_MADE(MOVRA_STACK_SKIP);
    const IsolatedRoot root{RootKind::empty, stack_tarball};
    const fs::path modules = root.outside(root.package()) / test::runtime_relative_dir() / "lib/ossl-modules";
    test::make_directories(root.outside("/srv/modules"));
    test::make_directories(root.outside("/srv/empty"));
    fs::copy_file(modules / "legacy.so", root.outside("/srv/modules/legacy.so"));
    const auto import_with = [&](const std::string& directory) {
        Child child{root.spawn({.program = root.package() + "/" + std::string{interpreter_relative_path},
                                .argv = {"python3", "-c",
                                         "import cryptography.hazmat.bindings.openssl.binding as b; "
                                         "b.Binding()"},
                                .env = {"PATH=/usr/bin:/bin", "OPENSSL_MODULES=" + directory}})};
        return child.finish(60s);
    };
    const Finished refused = import_with("/srv/empty");
    EXPECT_FALSE(refused.succeeded()) << refused.describe();
    // cryptography 38 (Debian 12) passes on OpenSSL's own error; 43 (Debian 13) words it itself.
    EXPECT_TRUE(refused.err.find("DSO support routines::could not load the shared library") != std::string::npos ||
                refused.err.find("legacy provider failed to load") != std::string::npos)
        << refused.err;
    const Finished served = import_with("/srv/modules");
    EXPECT_TRUE(served.succeeded()) << served.describe();
}

// A library that the package lacks is not taken from the host's directories, though the host
// has it there, nor from a /sys that is a plain directory (a root without sysfs): the start, or
// the import that needs it, fails with a line naming it, and the loader tries no file outside the
// package but under /proc/0/, where procfs lets nobody create one.
TEST(Sealed, ALibraryMissingFromThePackageIsNotTakenFromTheHost)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    struct Case {
        const char* library;
        Strings arguments; // for the package's interpreter
        const char* message;
    };
    const Case cases[] = {
        // The interpreter's own: the package's loader refuses to start it.
        {"libexpat.so.1", {"-c", "pass"}, "error while loading shared libraries: libexpat.so.1"},
        // An extension module's: its import fails.
        {"libsqlite3.so.0", {"-c", "import sqlite3"}, "libsqlite3.so.0: cannot open shared object file"},
    };
    for (const Case& c : cases) {
        IsolatedRoot root;
        const fs::path lib = root.outside(root.package()) / test::runtime_relative_dir() / "lib" / c.library;
        // The host has the library in every default directory of its loader, and in /sys.
        for (const char* directory : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib",
                                      "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/sys"}) {
            test::make_directories(root.outside(directory));
            fs::copy_file(lib, root.outside(directory) / c.library, fs::copy_options::overwrite_existing);
        }
        fs::remove(lib);
        Strings argv = {"python3"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Child child{
            root.spawn({.program = root.package() + "/" + std::string{interpreter_relative_path},
                        .argv = argv,
                        .env = {"PATH=/usr/bin:/bin", "LD_DEBUG=libs",
                                std::string{c_library_variable} + "=" + std::string{package_c_library_value}}})};
        const Finished finished = child.finish(60s);
        EXPECT_FALSE(finished.succeeded()) << c.library << ": " << finished.describe();
        EXPECT_NE(finished.err.find(c.message), std::string::npos) << c.library << ": " << finished.err;
        std::size_t defaults_tried = 0;
        const std::string_view trying = "trying file=";
        for (std::string_view rest = finished.err; !rest.empty();) {
            const std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            if (const std::size_t at = line.find(trying); at != std::string_view::npos) {
                const std::string_view file = line.substr(at + trying.size());
                if (file.starts_with("/proc/0/")) {
                    ++defaults_tried;
                }
                EXPECT_TRUE(file.starts_with("/proc/0/") || file.starts_with(root.package() + "/"))
                    << c.library << ": " << file;
            }
        }
        EXPECT_GT(defaults_tried, 0U) << c.library << ": " << finished.err;
    }
}

// The verifier, run by the package's own interpreter: silent and 0 for the package as built, and
// a line for each missing, changed and extra file and each file that carries file capabilities,
// with status 1.
TEST(Sealed, TheVerifierFindsMissingChangedAndExtraFiles)
{
    const TempDir temp;
    const fs::path copy = fs::path{temp.path()} / package_name();
    copy_package(copy);
    const Strings verify = {(copy / std::string{interpreter_relative_path}).string(), "-I",
                            (copy / "verify-package.py").string()};

    const Finished whole = run_host(verify);
    EXPECT_TRUE(whole.succeeded()) << whole.describe();
    EXPECT_EQ(whole.out, "");

    const std::string library = test::runtime_relative_dir() + "/lib/libsqlite3.so.0";
    const std::string module =
        test::runtime_relative_dir() + "/lib/python" MOVRA_RUNTIME_PYTHON_VERSION "/json/__init__.py";
    fs::remove(copy / library);
    test::write_file(copy / module, "# changed\n");
    test::write_file(copy / "app/extra.py", "");
    // On the launcher, which the verifier's own start does not execute.
    const std::string launcher{launcher_file_name};
    const int refused = test::give_file_capability(copy / launcher);
    const Finished damaged = run_host(verify);
    ASSERT_TRUE(damaged.exited()) << damaged.describe();
    EXPECT_EQ(damaged.exit_status(), 1) << damaged.describe();
    Strings lines;
    for (std::string_view rest = damaged.out; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    Strings expected{"extra app/extra.py", "missing " + library, "changed " + module};
    // Without CAP_SETFCAP, or on a file system without such attributes, that case is not tried.
    if (refused == 0) {
        expected.insert(expected.begin() + 1, "capabilities " + launcher);
    }
    EXPECT_EQ(lines, expected) << (refused == 0 ? "" : "file capabilities not tried: " + test::os_error_text(refused));
}

// A venv of the package's runtime comes with pip (from the locked Debian wheels), which installs a
// wheel without an index, on either C library.
class VenvWithPip : public ::testing::TestWithParam<StackRoot> {};

TEST_P(VenvWithPip, InstallsAWheelThatTheVenvThenImports)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    if (const std::string_view skip = MOVRA_DEPENDENCY_SKIP; !skip.empty()) {
        GTEST_SKIP() << "no wheel to install: " << skip;
    }
    const IsolatedRoot root{GetParam().kind};
    const std::string wheel = "movra_pure-1.0-py3-none-any.whl";
    test::write_file(root.outside("/srv/" + wheel),
                     test::read_file(std::string{MOVRA_DEPENDENCY_WHEELS} + "/good/" + wheel));
    const auto run = [&](const std::string& program, const Strings& argv) {
        Child child{root.spawn({.program = program,
                                .argv = argv,
                                .env = {"PATH=/usr/bin:/bin", test::entry(user_home_variable, "/tmp")}})};
        return child.finish(180s);
    };
    const Finished made =
        run(root.package() + "/" + std::string{interpreter_relative_path}, {"python3", "-m", "venv", "/tmp/venv"});
    ASSERT_TRUE(made.succeeded()) << made.describe();
    const Finished installed =
        run("/tmp/venv/bin/pip", {"/tmp/venv/bin/pip", "install", "--no-index", "--no-deps", "--no-cache-dir",
                                  "--disable-pip-version-check", "/srv/" + wheel});
    ASSERT_TRUE(installed.succeeded()) << installed.describe();
    const Finished imported = run("/tmp/venv/bin/python", {"/tmp/venv/bin/python", "-c",
                                                           "import movra_pure, sys; "
                                                           "print(movra_pure.greeting(), sys.prefix)"});
    ASSERT_TRUE(imported.succeeded()) << imported.describe();
    EXPECT_EQ(imported.out, "pure greeting /tmp/venv\n");
}

INSTANTIATE_TEST_SUITE_P(Roots, VenvWithPip,
                         ::testing::Values(StackRoot{"Debian11", RootKind::debian11, "", ""},
                                           StackRoot{"Debian13", RootKind::debian13, "", ""},
                                           StackRoot{"Empty", RootKind::empty, "", ""}),
                         [](const ::testing::TestParamInfo<StackRoot>& root) { return std::string{root.param.name}; });

// The package builds no C extension: a build that includes Python.h from sysconfig's include
// directory, as setuptools' does, stops at a line that says so instead of a missing file.
TEST(VenvWithPip, ACExtensionsBuildIsRefusedPlainly)
{
    if (std::string_view{MOVRA_CC}.ends_with("NOTFOUND")) {
        GTEST_SKIP() << "no C compiler (tools/install-deps)";
    }
    const TempDir temp;
    const std::string python = (package_dir() / interpreter_relative_path).string();
    const Finished include = run_host({python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"});
    ASSERT_TRUE(include.succeeded()) << include.describe();
    const std::string directory = include.out.substr(0, include.out.find('\n'));
    test::write_file(temp.path() + "/extension.c", "#include <Python.h>\n");
    const Finished compiled = run_host({MOVRA_CC, "-fsyntax-only", "-I" + directory, temp.path() + "/extension.c"});
    EXPECT_FALSE(compiled.succeeded()) << compiled.describe();
    EXPECT_NE(compiled.err.find("this runtime builds no C extensions (it carries no CPython headers): install a "
                                "wheel built for it instead"),
              std::string::npos)
        << compiled.err;
}

// Every directory that a build variable names is the package's own: a build that takes its flags
// from sysconfig, in the runtime or in a venv of it, meets the package's refusing headers and never
// the host's. What stays of the host: the programs that a build runs, and zoneinfo's search path.
TEST(VenvWithPip, BuildVariablesNameThePackagesOwnDirectories)
{
    const TempDir temp;
    const std::string runtime = (package_dir() / test::runtime_relative_dir()).string();
    const std::string python = (package_dir() / interpreter_relative_path).string();
    const std::string venv = temp.path() + "/venv";
    const Finished made = run_host({python, "-m", "venv", "--without-pip", venv});
    ASSERT_TRUE(made.succeeded()) << made.describe();
    // Each absolute path in each variable, as "NAME PATH". The package's and the venv's own
    // directories may hold a space (a checkout's path does), so they are found whole first.
    const std::string script = R"(import re, sys, sysconfig
own = sys.argv[1:]
for name, value in sorted(sysconfig.get_config_vars().items()):
    text = str(value)
    for index, directory in enumerate(own):
        text = text.replace(directory, f"/OWN{index}")
    for path in re.findall(r'(?:^|(?<=[\s\'"=:])|(?<=-[IL]))/\w[^\s\'":]*', text):
        for index, directory in enumerate(own):
            path = path.replace(f"/OWN{index}", directory, 1) if path.startswith(f"/OWN{index}") else path
        print(name, path)
)";
    for (const std::string& interpreter : {python, venv + "/bin/python3"}) {
        const Finished listed = run_host({interpreter, "-c", script, runtime, venv});
        ASSERT_TRUE(listed.succeeded()) << listed.describe();
        std::map<std::string, std::string> named;
        std::size_t paths = 0;
        for (std::string_view rest = listed.out; !rest.empty();) {
            const std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            const std::string name{line.substr(0, line.find(' '))};
            const std::string path{line.substr(line.find(' ') + 1)};
            named.emplace(name, path);
            ++paths;
            const fs::path parent = fs::path{path}.parent_path();
            const bool own = path == runtime || path.starts_with(runtime + "/") || path.starts_with(venv);
            const bool program = parent == "/usr/bin" || parent == "/bin";
            // The user's own directory, and the multiarch name as a path's last part.
            const bool not_the_hosts = name == "userbase" || name == "multiarchsubdir";
            EXPECT_TRUE(own || program || not_the_hosts || name == "TZPATH")
                << interpreter << ": " << name << " names " << path;
        }
        EXPECT_GT(paths, 20U) << listed.out;
        EXPECT_EQ(named["INCLUDEPY"], runtime + "/include/python" MOVRA_RUNTIME_PYTHON_VERSION) << interpreter;
        EXPECT_EQ(named["CONFINCLUDEPY"], runtime + "/include/python" MOVRA_RUNTIME_PYTHON_VERSION) << interpreter;
        EXPECT_EQ(named["LIBDIR"], runtime + "/lib") << interpreter;
        EXPECT_TRUE(named["LIBPL"].starts_with(runtime + "/lib/python" MOVRA_RUNTIME_PYTHON_VERSION "/config-"))
            << interpreter << ": " << named["LIBPL"];
    }
    if (std::string_view{MOVRA_CC}.ends_with("NOTFOUND")) {
        return;
    }
    // The include flags as a build in the venv takes them, one word a line (a directory may hold a
    // space; CFLAGS is split as a shell would).
    const Finished flags =
        run_host({venv + "/bin/python3", "-c",
                  "import shlex, sysconfig; v = sysconfig.get_config_var; "
                  "print('\\n'.join(['-I' + v('INCLUDEPY'), '-I' + v('CONFINCLUDEPY'), *shlex.split(v('CFLAGS'))]))"});
    ASSERT_TRUE(flags.succeeded()) << flags.describe();
    Strings compile = {MOVRA_CC, "-fsyntax-only"};
    for (const std::string& word : lines_of(flags.out)) {
        if (!word.empty()) {
            compile.push_back(word);
        }
    }
    test::write_file(temp.path() + "/extension.c", "#include <Python.h>\n");
    compile.push_back(temp.path() + "/extension.c");
    const Finished compiled = run_host(compile);
    EXPECT_FALSE(compiled.succeeded()) << compiled.describe();
    EXPECT_NE(compiled.err.find("this runtime builds no C extensions"), std::string::npos) << compiled.err;
}

// A runtime whose lock lacks the wheels refuses a venv with pip in one line, before it makes
// anything, and makes one without.
TEST(VenvWithoutWheels, RefusesPipInOneLineAndLeavesNothingBehind)
{
    if (const std::string_view skip = MOVRA_DEPENDENCY_SKIP; !skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const TempDir temp;
    const std::string python = (fs::path{MOVRA_DEPENDENCY_PACKAGE} / interpreter_relative_path).string();
    const std::string venv = temp.path() + "/venv";
    const Finished refused = run_host({python, "-m", "venv", venv});
    ASSERT_TRUE(refused.exited()) << refused.describe();
    EXPECT_EQ(refused.exit_status(), 1);
    EXPECT_EQ(refused.err, "venv: this runtime carries no pip; make the venv with --without-pip\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(venv)));
    const Finished without = run_host({python, "-m", "venv", "--without-pip", venv});
    EXPECT_TRUE(without.succeeded()) << without.describe();
    EXPECT_TRUE(fs::exists(venv + "/" + std::string{venv_config_name}));
}

} // namespace
} // namespace movra::package_test
