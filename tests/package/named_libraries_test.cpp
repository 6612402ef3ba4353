// Libraries that shipped Python code loads by name come from the package. A server on Debian's
// python3-magic, which finds libmagic through ctypes.util.find_library, identifies a PDF with the
// package's own libmagic and database: in an empty root (package mode) with nothing from outside
// the package mapped, and on this machine in host mode (where its C library serves the runtime)
// with none of the host's libmagic mapped, though the machine may have one. In package mode a name
// that the package cannot answer is answered by nothing of the host, with a line naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "contract/contract.h"
#include "shipped_package.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/files.h"
#include "support/package.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

const fs::path named_tarball = MOVRA_NAMED_TARBALL;

// The smallest file that libmagic takes for a PDF: its header and its end.
constexpr std::string_view tiny_pdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";

Strings lines_starting(std::string_view text, std::string_view prefix)
{
    Strings found;
    while (!text.empty()) {
        const std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(std::min(text.size(), line.size() + 1));
        if (line.starts_with(prefix)) {
            found.emplace_back(line);
        }
    }
    return found;
}

// What every run of the server says about python-magic, whichever C library serves it.
void expect_the_packages_own_libmagic(const test::Report& report, const std::string& package)
{
    const std::string runtime = package + "/" + test::runtime_relative_dir();
    EXPECT_EQ(report.value("magic.mime"), "application/pdf");
    EXPECT_TRUE(report.value("magic.description").starts_with("PDF document, version 1.4"))
        << report.value("magic.description");
    EXPECT_EQ(report.value("magic.library"), runtime + "/lib/libmagic.so.1");
    // libmagic's own answer: the host's local additions, then the package's database.
    EXPECT_EQ(report.value("magic.database"), "/etc/magic:" + runtime + "/share/misc/magic");
}

TEST(NamedLibraries, PythonMagicRunsOnThePackagesLibmagicInAnEmptyRoot)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    SKIP_WHERE_NOT_MADE(MOVRA_NAMED_SKIP);
    const IsolatedRoot root{RootKind::empty, named_tarball};
    test::write_file(root.outside("/srv/tiny.pdf"), tiny_pdf);
    ASSERT_FALSE(host_c_library_serves(root));

    Child child{root.spawn({.program = root.package() + "/movra-server",
                            .argv = {"movra-server", "check", "/srv/tiny.pdf"},
                            .env = {"PATH=/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent")},
                            .cwd = "/srv"})};
    const Finished finished = child.finish(120s);
    ASSERT_TRUE(finished.succeeded()) << finished.describe();
    const test::Report report = test::parse_report(finished.out);
    expect_the_packages_own_libmagic(report, root.package());
    const std::string runtime = root.package() + "/" + test::runtime_relative_dir() + "/";
    EXPECT_EQ(report.value("exe"), runtime + std::string{runtime_loader_relative_path});
    EXPECT_EQ(report.value("find_library.c"), "libc.so.6");
    const std::vector<std::string> mapped = report.values("mapped");
    EXPECT_NE(std::ranges::find(mapped, runtime + "lib/libmagic.so.1"), mapped.end()) << finished.out;
    for (const std::string& path : mapped) {
        EXPECT_TRUE(path.starts_with(root.package() + "/")) << path;
    }
}

TEST(NamedLibraries, PythonMagicRunsOnThePackagesLibmagicOnThisMachineInHostMode)
{
    SKIP_WHERE_NOT_MADE(MOVRA_NAMED_SKIP);
    const TempDir unpacked;
    ASSERT_TRUE(run_host({"tar", "-xzf", named_tarball.string(), "-C", unpacked.path()}).succeeded());
    const std::string package = unpacked.path() + "/" + package_name();
    const std::string pdf = unpacked.path() + "/tiny.pdf";
    test::write_file(pdf, tiny_pdf);

    const Finished finished =
        test::run({.program = package + "/movra-server",
                   .argv = {"movra-server", "check", pdf},
                   .env = {"PATH=/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent")}},
                  120s);
    ASSERT_TRUE(finished.succeeded()) << finished.describe();
    const test::Report report = test::parse_report(finished.out);
    const std::string runtime = package + "/" + test::runtime_relative_dir() + "/";
    if (report.value("exe") == runtime + std::string{runtime_loader_relative_path}) {
        GTEST_SKIP() << "this machine's C library is older than the runtime's: no host mode here";
    }
    expect_the_packages_own_libmagic(report, package);
    EXPECT_EQ(report.value("exe"), runtime + std::string{runtime_interpreter_relative_path});
    const std::vector<std::string> mapped = report.values("mapped");
    EXPECT_NE(std::ranges::find(mapped, runtime + "lib/libmagic.so.1"), mapped.end()) << finished.out;
    for (const std::string& path : mapped) {
        if (!path.starts_with(package + "/")) {
            EXPECT_EQ(path.find("libmagic"), std::string::npos) << path;
            EXPECT_EQ(path.find("magic.mgc"), std::string::npos) << path;
        }
    }
}

// The library and its database are in the SBOM as their Debian packages', with their licences, and
// the list of host paths says what became of the database's place compiled into libmagic.
TEST(NamedLibraries, LibmagicAndItsDatabaseAreInTheSbomAndTheHostPaths)
{
    SKIP_WHERE_NOT_MADE(MOVRA_NAMED_SKIP);
    const fs::path sbom_beside = MOVRA_NAMED_SBOM;
    const fs::path package = sbom_beside.parent_path() / package_name();
    const Finished checked = check_sbom(package, sbom_beside);
    EXPECT_TRUE(checked.succeeded()) << checked.describe();
    // The library's package by the lock's name for it (Debian 13's is libmagic1t64).
    const Strings library_lines = lines_starting(test::read_file(MOVRA_NAMED_LOCK), "package libmagic1");
    ASSERT_EQ(library_lines.size(), 1U);
    const std::string_view line = library_lines[0];
    const std::string library_package{line.substr(8, line.find(' ', 8) - 8)}; // after "package "
    const std::string sbom = test::read_file(sbom_beside);
    for (const std::string& name : {library_package, std::string{"libmagic-mgc"}, std::string{"python3-magic"}}) {
        EXPECT_NE(sbom.find("pkg:deb/debian/" + name + "@"), std::string::npos) << name;
    }
    for (const char* file :
         {"/lib/libmagic.so.1", "/share/misc/magic.mgc", "/lib/python3/dist-packages/magic/loader.py"}) {
        EXPECT_NE(sbom.find("\"./" + test::runtime_relative_dir() + file + "\""), std::string::npos) << file;
    }
    for (const std::string& name : {library_package, std::string{"libmagic-mgc"}}) {
        EXPECT_TRUE(fs::is_regular_file(package / "licenses" / name / "copyright")) << name;
    }
    const std::string host_paths = test::read_file(sbom_beside.parent_path() / "sbom.host-paths");
    EXPECT_NE(host_paths.find("/etc/magic:/usr/share/misc/magic\t"), std::string::npos) << host_paths;
    EXPECT_NE(host_paths.find("through _PKGM"), std::string::npos) << host_paths;
}

// find_library in package mode: the package's libraries and C library family answer, and a name
// that they cannot answer gets None and a line naming it, though the root holds that library
// where the host's own search would find it.
TEST(NamedLibraries, FindLibraryInPackageModeAnswersFromThePackageAlone)
{
    SKIP_WITHOUT_A_ROOT_OF_ITS_OWN();
    SKIP_WHERE_NOT_MADE(MOVRA_NAMED_SKIP);
    const IsolatedRoot root{RootKind::empty, named_tarball};
    const fs::path lib = root.outside(root.package()) / test::runtime_relative_dir() / "lib";
    for (const char* directory : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"}) {
        test::make_directories(root.outside(directory));
        fs::copy_file(lib / "libmagic.so.1", root.outside(directory) / "libhostonly.so.1");
    }
    const std::string program = "import ctypes.util as u; print(u.find_library('magic')); "
                                "print(u.find_library('m')); print(u.find_library('hostonly'))";
    Child child{root.spawn(
        {.program = root.package() + "/" + std::string{interpreter_relative_path},
         .argv = {"python3", "-c", program},
         .env = {"PATH=/usr/bin:/bin", std::string{c_library_variable} + "=" + std::string{package_c_library_value}}})};
    const Finished finished = child.finish(60s);
    ASSERT_TRUE(finished.succeeded()) << finished.describe();
    const std::string runtime = root.package() + "/" + test::runtime_relative_dir();
    EXPECT_EQ(finished.out, runtime + "/lib/libmagic.so.1\nlibm.so.6\nNone\n");
    EXPECT_EQ(finished.err, "find_library: no library hostonly (libhostonly.so) in the package or "
                            "LD_LIBRARY_PATH, and package mode loads none of the host's\n");
}

// A build whose shipped source loads libraries by names that none of the locked packages holds
// says so in one line, naming each with the file that loads it, and still builds.
TEST(NamedLibraries, ABuildSaysInOneLineWhichNamesThePackageCannotAnswer)
{
    SKIP_WHERE_NOT_MADE(MOVRA_NAMED_SKIP);
    const TempDir temp;
    const fs::path app = fs::path{temp.path()} / "app";
    fs::copy(MOVRA_NAMED_APP, app, fs::copy_options::recursive);
    test::write_file(app / "V2/scripts/optional.py", "import ctypes\nimport ctypes.util\n\n"
                                                     "ctypes.CDLL('libmovra-absent.so.1')\n"
                                                     "ctypes.util.find_library('movra-absent-too')\n");
    const fs::path out = fs::path{temp.path()} / "out";
    const Finished built = run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py",
                                     "build", "@" MOVRA_PACKAGE_BUILD_ARGUMENTS, "--lock", MOVRA_NAMED_LOCK,
                                     "--app-dir", app.string(), "--debian-package", "python3-magic", "--debian-package",
                                     "python3-requests", "--package-dir", (out / "package").string(), "--tarball",
                                     (out / "package.tar.gz").string(), "--sbom", (out / "package.spdx.json").string()},
                                    {}, 600s);
    ASSERT_TRUE(built.succeeded()) << built.describe();
    const Strings told = lines_starting(built.err, "package.py: shipped source loads libraries by name");
    ASSERT_EQ(told.size(), 1U) << built.err;
    EXPECT_TRUE(told[0].ends_with(": libmovra-absent-too.so (app/V2/scripts/optional.py), "
                                  "libmovra-absent.so.1 (app/V2/scripts/optional.py)"))
        << told[0];
    EXPECT_EQ(lines_starting(built.out, "package.py: shipped source loads").size(), 0U) << built.out;
}

} // namespace
} // namespace movra::package_test
