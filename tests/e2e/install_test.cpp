// What `cmake --install` lays down: the launcher alone at the prefix, able to run a package with
// nothing else installed; the manual page only with the docs component.
#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "demo_package.h"
#include "support/spawn.h"

namespace movra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Finished cmake_install(const fs::path& prefix, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv{"cmake", "--install", MOVRA_BUILD_DIR, "--prefix", prefix.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run({.program = MOVRA_CMAKE_COMMAND, .argv = argv, .env = {"PATH=/usr/bin:/bin"}}, 120s);
}

std::set<std::string> tree(const fs::path& root)
{
    std::set<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        entries.insert(entry.path().lexically_relative(root).string());
    }
    return entries;
}

// Reads a loaded image's program headers: whether it names a program interpreter, and the
// shared libraries its dynamic section asks for.
struct LoadNeeds {
    bool is_elf64 = false;
    bool has_interpreter = false;
    int needed_libraries = 0;
};

LoadNeeds load_needs(const fs::path& path)
{
    const std::string image = read_file(path);
    LoadNeeds needs;
    Elf64_Ehdr header{};
    if (image.size() < sizeof header) {
        return needs;
    }
    std::memcpy(&header, image.data(), sizeof header);
    needs.is_elf64 = std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64;
    for (std::size_t index = 0; needs.is_elf64 && index < header.e_phnum; ++index) {
        Elf64_Phdr program{};
        const std::size_t at = header.e_phoff + index * header.e_phentsize;
        if (at + sizeof program > image.size()) {
            break;
        }
        std::memcpy(&program, image.data() + at, sizeof program);
        if (program.p_type == PT_INTERP) {
            needs.has_interpreter = true;
        }
        if (program.p_type != PT_DYNAMIC) {
            continue;
        }
        for (std::size_t offset = program.p_offset; offset + sizeof(Elf64_Dyn) <= program.p_offset + program.p_filesz &&
                                                    offset + sizeof(Elf64_Dyn) <= image.size();
             offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, image.data() + offset, sizeof entry);
            if (entry.d_tag == DT_NULL) {
                break;
            }
            needs.needed_libraries += entry.d_tag == DT_NEEDED ? 1 : 0;
        }
    }
    return needs;
}

TEST(Install, PutsTheLauncherAloneAtThePrefixReadyToRunAPackage)
{
    const TempDir temp;
    const fs::path prefix = fs::canonical(fs::path{temp.path()}) / "pkg root";
    const Finished installed = cmake_install(prefix, {});
    ASSERT_TRUE(installed.exited() && installed.exit_status() == 0) << installed.describe();

    EXPECT_EQ(tree(prefix), std::set<std::string>{std::string{launcher_file_name}});
    const fs::path launcher = prefix / launcher_file_name;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(launcher)));
    const fs::perms mode = fs::status(launcher).permissions();
    EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(mode & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(read_file(launcher), read_file(launcher_path())) << "the installed launcher is the built one";

    // Nothing else is needed at run time: no program interpreter, no shared libraries.
    const LoadNeeds needs = load_needs(launcher);
    EXPECT_TRUE(needs.is_elf64);
    if (!test::sanitized_build) { // the sanitizer runtimes are shared libraries, so that build links dynamically
        EXPECT_FALSE(needs.has_interpreter);
        EXPECT_EQ(needs.needed_libraries, 0);
    }
    const Finished version = run({.program = launcher.string(), .argv = {launcher.string(), "--version"}, .env = {}});
    EXPECT_TRUE(version.exited() && version.exit_status() == 0) << version.describe();
    EXPECT_EQ(version.out, version_line);

    if (demo_package_dir().empty()) {
        GTEST_SKIP() << "no package was built (it needs a python3 and patchelf at configure time), so the "
                        "installed launcher is not run with a runtime";
    }
    // The package's other parts put beside the installed launcher make a working package.
    add_demo_runtime_and_script(prefix);
    const Finished launched = run({.program = launcher.string(),
                                   .argv = {launcher.string(), "report"},
                                   .env = {"PATH=/usr/bin:/bin", "HOME=" + fs::path{temp.path()}.string()}});
    ASSERT_TRUE(launched.exited() && launched.exit_status() == 0) << launched.describe();
    const Report report = parse_report(launched.out);
    EXPECT_EQ(report.value("MOVRA_BUNDLE_ROOT"), prefix.string());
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
    for (fs::path parent = man_dir; !parent.empty(); parent = parent.parent_path()) {
        expected.insert(parent.string());
    }
    EXPECT_EQ(tree(prefix), expected);
    EXPECT_EQ(read_file(prefix / page), read_file(MOVRA_MANUAL_PAGE));
}

} // namespace
} // namespace movra::e2e
