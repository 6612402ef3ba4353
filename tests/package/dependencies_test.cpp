// A package with its application's dependencies: a pure wheel, a binary wheel whose extension
// links a library that the wheel carries, and Debian's python3-yaml, whose extension links
// libyaml. It serves from all three in roots where it runs on its own C library and on the
// host's; its SBOM and licences name them; and the builder refuses what it must, leaving nothing
// half-built.
#include <csignal>
#include <gtest/gtest.h>

#include <string>

#include "contract/contract.h"
#include "shipped_package.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/files.h"
#include "support/package.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

// The directory and the tarball of the dependency package, both made by the build beforehand: the
// roots take the tarball, and the SBOM and licence checks read the directory.
const fs::path dependency_package = MOVRA_DEPENDENCY_PACKAGE;
const fs::path dependency_tarball = MOVRA_DEPENDENCY_TARBALL;

// builder/package.py build as the package's build runs it, with `arguments` after.
Finished build_package(const Strings& arguments)
{
    // Python's -I leaves PYTHON variables and the user's site-packages out of the builder, so the
    // machine's settings do not change what it builds.
    Strings command = {MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py", "build",
                       "@" MOVRA_PACKAGE_BUILD_ARGUMENTS};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_host(command, {}, 600s);
}

// The builder's arguments for a package of the test application with the wheels of `wheels`
// and python3-yaml, written into `out`.
Strings dependency_arguments(const std::string& wheels, const fs::path& out)
{
    // The three outputs all lie under `out`, which lets the refusal test look for leftovers in one
    // place. `wheels` is a directory's name below the test wheels: "good" for the build that must
    // succeed, "missing-library" for the one that must fail.
    return {"--lock",           MOVRA_DEPENDENCY_LOCK,
            "--app-dir",        MOVRA_DEPENDENCY_APP,
            "--wheel-dir",      std::string{MOVRA_DEPENDENCY_WHEELS} + "/" + wheels,
            "--debian-package", "python3-yaml",
            "--package-dir",    (out / package_name()).string(),
            "--tarball",        (out / "package.tar.gz").string(),
            "--sbom",           (out / "sbom.spdx.json").string()};
}

enum class CLibrary { host, package };

// Unlike the C library test's cases, these have a fixed answer for every root, so the expectation
// is a plain value and is not worked out from the root.
struct DependencyRoot {
    const char* name;
    RootKind kind;
    CLibrary expected;
};

void PrintTo(const DependencyRoot& c, std::ostream* os)
{
    *os << c.name;
}

// Holds nothing: the test makes its own root, because it needs one with the dependency tarball.
class WithDependencies : public ::testing::TestWithParam<DependencyRoot> {};

TEST_P(WithDependencies, AnswersWithSomethingOfEachDependencyFoundInsideThePackage)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    SKIP_WHERE_NOT_MADE(MOVRA_DEPENDENCY_SKIP);
    const IsolatedRoot root{GetParam().kind, dependency_tarball};
    Child child{root.spawn({.program = root.package() + "/movra-server",
                            .argv = {"movra-server", "serve"},
                            .env = {"PATH=/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent")},
                            .cwd = "/srv"})};
    const std::optional<std::string> listening = child.wait_for_line(test::listening_announcement, 120s);
    // GoogleTest evaluates the message only when the assertion fails, so finish() does not wait on
    // a server that started well; on failure it collects the output that says why.
    ASSERT_TRUE(listening.has_value()) << child.finish(5s).describe();
    const std::string response = test::http_get(test::announced_port(*listening), "/deps");
    EXPECT_TRUE(response.starts_with("HTTP/1.0 200 ")) << response;
    EXPECT_NE(response.find(R"("pure": "pure greeting")"), std::string::npos) << response;
    EXPECT_NE(response.find(R"("binary": "binary greeting")"), std::string::npos) << response;
    EXPECT_NE(response.find(R"("yaml": "from: yaml")"), std::string::npos) << response;
    // PyYAML also works in plain Python, so the right "yaml" answer alone would not show that the
    // C extension and libyaml were loaded.
    EXPECT_NE(response.find(R"("yaml_c": true)"), std::string::npos) << response;

    // Each dependency's own library is mapped from the package, on the expected C library.
    const std::string runtime = root.package() + "/" + test::runtime_relative_dir();
    // The wheel's library stays in the wheel's own .libs directory beside its package, whereas
    // Debian's libyaml, checked next, sits among the runtime's libraries.
    EXPECT_NE(response.find(runtime + "/lib/python3/dist-packages/movra_binary.libs/libmovragreet.so.1"),
              std::string::npos)
        << response;
    EXPECT_NE(response.find(runtime + "/lib/libyaml-0.so.2"), std::string::npos) << response;
    const std::string_view started =
        GetParam().expected == CLibrary::package ? runtime_loader_relative_path : runtime_interpreter_relative_path;
    // The quotes around the path make this a comparison of the whole value. As the root's C
    // library decides the mode, the loader is expected in package mode and the interpreter in host
    // mode.
    EXPECT_NE(response.find(R"("exe": ")" + runtime + "/" + std::string{started} + "\""), std::string::npos)
        << response;

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const Finished finished = child.finish(30s);
    EXPECT_TRUE(finished.succeeded()) << finished.describe();
    // Status 0 alone could also come from a server that ended by itself; the line ties the end to
    // the signal.
    EXPECT_NE(finished.out.find("stopped by SIGTERM"), std::string::npos) << finished.describe();
}

// Covers both modes: Debian 11 and the empty root make the package use its own C library, Debian
// 13 makes it use the host's.
INSTANTIATE_TEST_SUITE_P(Roots, WithDependencies,
                         ::testing::Values(DependencyRoot{"Debian11", RootKind::debian11, CLibrary::package},
                                           DependencyRoot{"Debian13", RootKind::debian13, CLibrary::host},
                                           DependencyRoot{"Empty", RootKind::empty, CLibrary::package}),
                         [](const ::testing::TestParamInfo<DependencyRoot>& root) {
                             return std::string{root.param.name};
                         });

TEST(Dependencies, AreInTheSbomAndTheLicencesWithBytecodeAndTheSameBytesAgain)
{
    SKIP_WHERE_NOT_MADE(MOVRA_DEPENDENCY_SKIP);
    // Checks the SBOM that lies beside the package directory, while the searches below read the
    // copy inside it, so both places have to hold one.
    const Finished checked = check_sbom(dependency_package, dependency_package.parent_path() / "sbom.spdx.json");
    EXPECT_TRUE(checked.succeeded()) << checked.describe();
    const std::string sbom = test::read_file(dependency_package / "sbom.spdx.json");
    // The wheels are the tests' own and have a fixed version. The Debian names stop at "@" because
    // their versions depend on the distribution the package was built from.
    for (const char* purl : {"pkg:pypi/movra-pure@1.0", "pkg:pypi/movra-binary@1.0", "pkg:deb/debian/python3-yaml@",
                             "pkg:deb/debian/libyaml-0-2@"}) {
        EXPECT_NE(sbom.find(purl), std::string::npos) << purl;
    }
    for (const char* file : {"movra_pure/__init__.py", "movra_binary.libs/libmovragreet.so.1", "yaml/__init__.py"}) {
        // Names are searched for with their quotes and the leading "./", so a longer path that
        // merely contains the file's name does not count.
        EXPECT_NE(sbom.find("\"./" + test::runtime_relative_dir() + "/lib/python3/dist-packages/" + file + "\""),
                  std::string::npos)
            << file;
    }
    for (const char* licence :
         {"pypi-movra-pure/LICENSE", "pypi-movra-binary/LICENSE", "python3-yaml/copyright", "libyaml-0-2/copyright"}) {
        EXPECT_TRUE(fs::is_regular_file(dependency_package / "licenses" / licence)) << licence;
    }
    const fs::path site = dependency_package / test::runtime_relative_dir() / "lib/python3/dist-packages";
    for (const char* module : {"movra_pure/__pycache__/__init__", "yaml/__pycache__/__init__"}) {
        // The tag digits complete CPython's cache name: with 313 the file is
        // __init__.cpython-313.pyc.
        EXPECT_TRUE(fs::is_regular_file(site / (std::string{module} + ".cpython-" MOVRA_PYTHON_TAG_DIGITS ".pyc")))
            << module;
    }

    // Built again elsewhere: the same bytes.
    const TempDir temp;
    // Built into a different directory on purpose: an output path or a build time that found its
    // way into the archive would make the bytes differ.
    const Finished again = build_package(dependency_arguments("good", temp.path()));
    ASSERT_TRUE(again.succeeded()) << again.describe();
    // A plain comparison inside EXPECT_TRUE, since EXPECT_EQ would print both archives when they
    // differ.
    EXPECT_TRUE(test::read_file(fs::path{temp.path()} / "package.tar.gz") == test::read_file(dependency_tarball))
        << "the dependency package differs when built again";
}

// The builder's refusals of wheels are tables of dependency_rules_test.py; this one fails late, once
// the runtime is staged, and leaves nothing half-built.
TEST(RefusedDependency, ALibraryFoundNowhereFailsWithItsErrorAndLeavesNothingBehind)
{
    SKIP_WHERE_NOT_MADE(MOVRA_DEPENDENCY_SKIP);
    const TempDir temp;
    const Finished built = build_package(dependency_arguments("missing-library", temp.path()));
    EXPECT_FALSE(built.succeeded()) << built.describe();
    // The message must name the wheel, the extension within it and the library it lacks. It is
    // searched for rather than compared whole, so other output on stderr does not matter.
    EXPECT_NE(built.err.find("package.py: movra_binary-1.0-cp" MOVRA_PYTHON_TAG_DIGITS "-cp" MOVRA_PYTHON_TAG_DIGITS
                             "-linux_" MOVRA_MACHINE ".whl: movra_binary/_greet.cpython-" MOVRA_PYTHON_TAG_DIGITS
                             "-" MOVRA_MACHINE "-linux-gnu.so needs libmovragreet.so.1, which neither its own RUNPATH "
                             "nor the runtime's libraries provide"),
              std::string::npos)
        << built.err;
    // The directory existed before the build and was empty, so whatever is found here was written
    // by the failed build: an output, or a staging directory that it did not remove.
    EXPECT_TRUE(fs::is_empty(temp.path())) << "the failed build left files in " << temp.path();
}

} // namespace
} // namespace movra::package_test
