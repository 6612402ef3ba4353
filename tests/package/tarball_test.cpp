// The tarball as it ships: its entries, owners, modes and times, its checksum file, the shared
// library search paths inside it, and that a second and third build in other directories at
// other times give the same bytes.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>

#include "contract/contract.h"
#include "shipped_package.h"
#include "support/files.h"
#include "support/package.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

struct Entry {
    std::string name;
    char type = '0';
    unsigned mode = 0;
    unsigned long uid = 0;
    unsigned long gid = 0;
    std::string uname;
    std::string gname;
    long long mtime = 0;
    std::string contents;
};

unsigned long long octal(std::string_view field)
{
    unsigned long long value = 0;
    for (const char digit : field) {
        if (digit >= '0' && digit <= '7') {
            value = value * 8 + static_cast<unsigned long long>(digit - '0');
        } else if (digit != ' ' || value != 0) {
            break;
        }
    }
    return value;
}

std::string field(std::string_view block, std::size_t offset, std::size_t size)
{
    const std::string_view text = block.substr(offset, size);
    return std::string{text.substr(0, std::min(text.find('\0'), text.size()))};
}

// The entries of a (GNU or ustar) tar stream, long names folded into the entry they name.
std::vector<Entry> read_tar(std::string_view data)
{
    std::vector<Entry> entries;
    std::string long_name;
    for (std::size_t at = 0; at + 512 <= data.size();) {
        const std::string_view block = data.substr(at, 512);
        if (block.find_first_not_of('\0') == std::string_view::npos) {
            break;
        }
        Entry entry;
        entry.name = field(block, 0, 100);
        entry.mode = static_cast<unsigned>(octal(block.substr(100, 8)));
        entry.uid = octal(block.substr(108, 8));
        entry.gid = octal(block.substr(116, 8));
        const std::size_t size = octal(block.substr(124, 12));
        entry.mtime = static_cast<long long>(octal(block.substr(136, 12)));
        entry.type = block[156];
        entry.uname = field(block, 265, 32);
        entry.gname = field(block, 297, 32);
        entry.contents = std::string{data.substr(at + 512, size)};
        at += 512 + (size + 511) / 512 * 512;
        if (entry.type == 'L') {
            long_name = field(entry.contents, 0, entry.contents.size());
            continue;
        }
        if (!long_name.empty()) {
            entry.name = std::exchange(long_name, {});
        }
        if (entry.type == '5' && entry.name.ends_with('/')) {
            entry.name.pop_back();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<Entry> read_tarball(const fs::path& path)
{
    const Finished unzipped = run_host({"gzip", "-dc", path.string()});
    if (!unzipped.succeeded()) {
        throw std::runtime_error("gzip -dc " + path.string() + ": " + unzipped.describe());
    }
    return read_tar(unzipped.out);
}

std::string sha256_of(const std::string& bytes)
{
    const TempDir temp;
    const fs::path file = fs::path{temp.path()} / "bytes";
    test::write_file(file, bytes);
    const Finished summed = run_host({"sha256sum", file.string()});
    if (!summed.succeeded()) {
        throw std::runtime_error("sha256sum: " + summed.describe());
    }
    return summed.out.substr(0, 64);
}

// The time the package's files carry: the one that the build dated the package from. Which time
// that is (SOURCE_DATE_EPOCH, else the last commit's) is SourceDateEpoch's test below.
long long expected_epoch()
{
    return std::stoll(test::read_file(MOVRA_PACKAGE_EPOCH_FILE));
}

using test::runtime_relative_dir;
const std::string runtime_path = runtime_relative_dir();

// The package's programs, relative to it: the launcher, the init, the runtime's entry program at
// the interpreter's place, the real interpreter and the package's loader.
const Strings& executables()
{
    static const Strings paths = {std::string{launcher_file_name}, std::string{init_relative_path},
                                  std::string{interpreter_relative_path},
                                  runtime_path + "/" + std::string{runtime_interpreter_relative_path},
                                  runtime_path + "/" + std::string{runtime_loader_relative_path}};
    return paths;
}

bool is_elf(const std::string& contents)
{
    return contents.starts_with("\x7f"
                                "ELF");
}

class Tarball : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { entries_ = new std::vector<Entry>(read_tarball(tarball())); }
    static void TearDownTestSuite()
    {
        delete entries_;
        entries_ = nullptr;
    }
    static const std::vector<Entry>& entries() { return *entries_; }
    static const Entry* find(const std::string& relative)
    {
        const std::string name = package_name() + "/" + relative;
        const auto found = std::ranges::find(entries(), name, &Entry::name);
        return found == entries().end() ? nullptr : &*found;
    }

  private:
    static inline std::vector<Entry>* entries_ = nullptr;
};

TEST_F(Tarball, EntriesAreSortedOwnedByZeroAndDatedFromTheSource)
{
    ASSERT_FALSE(entries().empty());
    EXPECT_EQ(entries().front().name, package_name());
    const long long epoch = expected_epoch();
    for (std::size_t i = 0; i < entries().size(); ++i) {
        const Entry& entry = entries()[i];
        EXPECT_TRUE(entry.name == package_name() || entry.name.starts_with(package_name() + "/")) << entry.name;
        if (i > 0) {
            EXPECT_LT(entries()[i - 1].name, entry.name);
        }
        EXPECT_EQ(entry.uid, 0U) << entry.name;
        EXPECT_EQ(entry.gid, 0U) << entry.name;
        EXPECT_EQ(entry.uname, "") << entry.name;
        EXPECT_EQ(entry.gname, "") << entry.name;
        EXPECT_EQ(entry.mtime, epoch) << entry.name;
        EXPECT_TRUE(entry.type == '0' || entry.type == '5') << entry.name << " is neither a file nor a directory";
    }
}

TEST_F(Tarball, DirectoriesAndExecutablesAre0755AndEverythingElse0644)
{
    for (const Entry& entry : entries()) {
        const bool executable = std::ranges::any_of(
            executables(), [&](const std::string& path) { return entry.name == package_name() + "/" + path; });
        EXPECT_EQ(entry.mode, entry.type == '5' || executable ? 0755U : 0644U) << entry.name;
    }
    ASSERT_NE(find("movra-server"), nullptr);
    EXPECT_EQ(find("movra-server")->contents, test::read_file(test::launcher_binary())) << "not the built launcher";
    ASSERT_NE(find(std::string{init_relative_path}), nullptr);
    EXPECT_EQ(find(std::string{init_relative_path})->contents, test::read_file(test::init_binary()))
        << "not the built init";
    ASSERT_NE(find(std::string{server_script_relative_path}), nullptr);
}

TEST_F(Tarball, ChecksumFileMatchesTheTarball)
{
    // The line that `sha256sum -c` checks, run beside the tarball.
    const std::string line = test::read_file(tarball().string() + ".sha256");
    EXPECT_EQ(line, sha256_of(test::read_file(tarball())) + "  " + tarball().filename().string() + "\n");
    const Finished check = run_host({"sh", "-c", "cd \"$1\" && sha256sum -c \"$2\"", "sh",
                                     tarball().parent_path().string(), tarball().filename().string() + ".sha256"});
    EXPECT_TRUE(check.succeeded()) << check.describe();
}

TEST_F(Tarball, NoFileHoldsAPathOfTheBuild)
{
    // Build or source directories inside a file would make the bytes depend on where the build
    // ran, and would point the runtime at this machine.
    Strings paths = {MOVRA_BUILD_DIR};
    // A short directory name such as /src may occur in any text by chance; longer ones do not.
    for (const std::string& path : {std::string{MOVRA_SOURCE_DIR}, fs::path{MOVRA_BUILD_DIR}.parent_path().string()}) {
        if (path.size() >= 12) {
            paths.push_back(path);
        }
    }
    for (const Entry& entry : entries()) {
#ifndef MOVRA_SHIPPED_CONFIGURATION
        if (entry.name == package_name() + "/" + std::string{launcher_file_name} ||
            entry.name == package_name() + "/" + std::string{init_relative_path} ||
            entry.name == package_name() + "/" + std::string{interpreter_relative_path}) {
            continue; // the shipped programs are built with debug information, which names them
        }
#endif
        for (const std::string& path : paths) {
            EXPECT_EQ(entry.contents.find(path), std::string::npos) << entry.name << " holds " << path;
        }
    }
}

TEST_F(Tarball, SharedObjectsFindTheirLibrariesInsideThePackageOnly)
{
    // Each ELF object's search path is relative to its own place, and what it needs is shipped:
    // the C library family in its own directory, which no search path leads to (only the
    // package's loader looks there), everything else under runtime/lib.
    const fs::path family =
        fs::path{package_name()} / runtime_path / fs::path{runtime_loader_relative_path}.parent_path();
    const std::string static_programs[] = {package_name() + "/" + std::string{launcher_file_name},
                                           package_name() + "/" + std::string{init_relative_path},
                                           package_name() + "/" + std::string{interpreter_relative_path}};
    std::size_t checked = 0;
    for (const Entry& entry : entries()) {
        if (entry.type != '0' || !is_elf(entry.contents) || std::ranges::count(static_programs, entry.name) != 0) {
            continue;
        }
        ++checked;
        const bool in_family = fs::path{entry.name}.parent_path() == family;
        const TempDir temp;
        const fs::path copy = fs::path{temp.path()} / "object";
        test::write_file(copy, entry.contents);
        const Finished read = run_host({"readelf", "-d", "-W", copy.string()});
        ASSERT_TRUE(read.succeeded()) << read.describe();
        std::istringstream lines{read.out};
        for (std::string line; std::getline(lines, line);) {
            const std::size_t open = line.find('[');
            const std::string value =
                open == std::string::npos ? "" : line.substr(open + 1, line.rfind(']') - open - 1);
            if (line.find("(RPATH)") != std::string::npos || line.find("(RUNPATH)") != std::string::npos) {
                EXPECT_FALSE(in_family) << entry.name << ": " << line;
                ASSERT_TRUE(value.starts_with("$ORIGIN")) << entry.name << ": " << line;
                const fs::path reached =
                    (fs::path{entry.name}.parent_path() / ("." + value.substr(std::string_view{"$ORIGIN"}.size())))
                        .lexically_normal();
                EXPECT_NE(reached, family) << entry.name << " leads the host's loader to the package's C library";
            }
            if (line.find("(NEEDED)") != std::string::npos) {
                const bool from_family = find((family / value).lexically_relative(package_name()).string()) != nullptr;
                // The loader itself, which every object of the family names, is the package's loader
                // under the interpreter's name.
                const bool loader = value.starts_with("ld-linux") &&
                                    find(runtime_path + "/" + std::string{runtime_loader_relative_path}) != nullptr;
                EXPECT_TRUE(from_family || loader || (!in_family && find(runtime_path + "/lib/" + value) != nullptr))
                    << entry.name << " needs " << value;
            }
        }
    }
    EXPECT_GT(checked, 20U);
}

TEST_F(Tarball, TheSbomDescribesEveryFileWithItsPackageAndHashes)
{
    const Finished checked = check_sbom(package_dir(), MOVRA_PACKAGE_SBOM);
    EXPECT_TRUE(checked.succeeded()) << checked.describe();
    EXPECT_EQ(test::read_file(MOVRA_PACKAGE_SBOM), find("sbom.spdx.json")->contents);

    // The check must be able to fail: a copy of the package with one library changed.
    const TempDir temp;
    const fs::path copy = fs::path{temp.path()} / package_name();
    ASSERT_TRUE(run_host({"cp", "-a", package_dir().string(), copy.string()}).succeeded());
    const fs::path changed = copy / runtime_path / "lib/libz.so.1";
    test::write_file(changed, "not the library\n");
    // And the modes that the SBOM records, of a file and of a directory.
    fs::permissions(copy / "movra-server", fs::perms{0644});
    fs::permissions(copy / "licenses", fs::perms{0700});
    const Finished tampered = check_sbom(copy, MOVRA_PACKAGE_SBOM);
    EXPECT_FALSE(tampered.succeeded()) << tampered.describe();
    EXPECT_NE(tampered.out.find("./" + runtime_path + "/lib/libz.so.1: SHA-256 does not match"), std::string::npos)
        << tampered.out;
    EXPECT_NE(tampered.out.find("./movra-server: mode annotations ['0755'], the file's mode 0644"), std::string::npos)
        << tampered.out;
    EXPECT_NE(tampered.out.find("directory ./licenses: annotated 0755, in the package 0700"), std::string::npos)
        << tampered.out;
}

// A rebuild is checked against the toolchain that the SBOM names: another version of one of its
// packages shows.
TEST_F(Tarball, TheSbomNamesTheToolchainThatBuiltTheShippedPrograms)
{
    if (std::string{MOVRA_BUILD_TOOLS}.empty()) {
        GTEST_SKIP() << "this build's shipped programs come from the machine's compiler (MOVRA_LOCKED_TOOLCHAIN=OFF)";
    }
    // The first package of the toolchain, said to be of another version.
    const std::string as_built = test::read_file(MOVRA_BUILD_TOOLS);
    const std::size_t line = as_built.find("\npackage ");
    ASSERT_NE(line, std::string::npos) << as_built;
    const std::size_t name = line + std::string_view{"\npackage "}.size();
    const std::size_t version = as_built.find(' ', name) + 1;
    const TempDir temp;
    const fs::path other = fs::path{temp.path()} / "other-toolchain.lock";
    test::write_file(other, as_built.substr(0, version) + "0:" + as_built.substr(version));
    const Finished rebuilt_otherwise = check_sbom(package_dir(), MOVRA_PACKAGE_SBOM, other.string());
    EXPECT_FALSE(rebuilt_otherwise.succeeded()) << rebuilt_otherwise.describe();
    EXPECT_NE(rebuilt_otherwise.out.find("build tool " + as_built.substr(name, version - name) + "0:"),
              std::string::npos)
        << rebuilt_otherwise.out;
}

TEST_F(Tarball, CarriesTheProjectsLicenceAndEachPackagesCopyright)
{
    const Entry* licence = find("licenses/movra-server/LICENSE");
    ASSERT_NE(licence, nullptr);
    EXPECT_EQ(licence->contents, test::read_file(std::string{MOVRA_SOURCE_DIR} + "/LICENSE"));
    // Each package's directory holds its copyright file, and the packages that give the most
    // are there (OpenSSL's library package is named after its ABI, libssl3 or libssl3t64).
    Strings packages;
    const std::string licences = package_name() + "/licenses/";
    for (const Entry& entry : entries()) {
        if (entry.name.starts_with(licences) && entry.name.ends_with("/copyright")) {
            packages.push_back(entry.name.substr(licences.size(), entry.name.size() - licences.size() - 10));
            EXPECT_GT(entry.contents.size(), 100U) << entry.name;
        }
    }
    for (const char* package : {"libc6", "libpython" MOVRA_RUNTIME_PYTHON_VERSION "-stdlib", "tzdata", "libgcc-s1"}) {
        EXPECT_NE(std::ranges::find(packages, package), packages.end()) << package;
    }
    EXPECT_TRUE(std::ranges::any_of(packages, [](const std::string& p) { return p.starts_with("libssl3"); }));
    // Berkeley DB and the module that links it stay out.
    for (const Entry& entry : entries()) {
        EXPECT_EQ(entry.name.find("libdb-"), std::string::npos) << entry.name;
        EXPECT_EQ(entry.name.find("/_dbm."), std::string::npos) << entry.name;
    }
}

TEST_F(Tarball, LeavesOutTestSuitesIdeAndToolkitAndKeepsTheInstallerOfVenvs)
{
    // The standard library is the directory of os.py under the runtime's lib/.
    const std::string lib = package_name() + "/" + runtime_path + "/lib/";
    const auto os_module = std::ranges::find_if(entries(), [&](const Entry& entry) {
        return entry.name.starts_with(lib) && entry.name.ends_with("/os.py") &&
               entry.name.find('/', lib.size()) == entry.name.size() - std::string_view{"/os.py"}.size();
    });
    ASSERT_NE(os_module, entries().end());
    const std::string stdlib = fs::path{os_module->name}.parent_path().string() + "/";
    for (const Entry& entry : entries()) {
        if (!entry.name.starts_with(stdlib)) {
            continue;
        }
        for (const char* part : {"/test/", "/tests/", "/idlelib/", "/tkinter/", "/lib2to3/", "/_test"}) {
            EXPECT_EQ((entry.name + "/").find(part), std::string::npos) << entry.name;
        }
    }
    // ... and keeps what a server imports, with its bytecode.
    const auto has = [&](std::string_view prefix, std::string_view suffix) {
        return std::ranges::any_of(entries(), [&](const Entry& entry) {
            return entry.name.starts_with(stdlib + std::string{prefix}) && entry.name.ends_with(suffix);
        });
    };
    EXPECT_TRUE(has("json/__init__.py", ""));
    EXPECT_TRUE(has("json/__pycache__/__init__.", ".pyc"));
    EXPECT_TRUE(has("http/server.py", ""));
    EXPECT_TRUE(has("lib-dynload/_ssl.", ".so"));
    // ensurepip, for venvs with pip, and the wheels it installs there.
    EXPECT_TRUE(has("ensurepip/__init__.py", ""));
    const std::string wheels = package_name() + "/" + runtime_path + "/share/python-wheels/";
    for (const char* wheel : {"pip-", "setuptools-"}) {
        EXPECT_TRUE(std::ranges::any_of(entries(), [&](const Entry& entry) {
            return entry.name.starts_with(wheels + wheel) && entry.name.ends_with(".whl");
        })) << wheel;
    }
}

// The time written for the package's files: SOURCE_DATE_EPOCH wins over the commit's time.
TEST(SourceDateEpoch, IsTheVariableWhenSetElseTheLastCommitsTime)
{
    const TempDir temp;
    const fs::path output = fs::path{temp.path()} / "epoch";
    const Strings epoch = {MOVRA_PACKAGE_BUILDER_PYTHON,
                           "-I",
                           MOVRA_SOURCE_DIR "/builder/package.py",
                           "epoch",
                           "--source-dir",
                           MOVRA_SOURCE_DIR,
                           "--output",
                           output.string()};
    const Finished commit = run_host({"git", "-C", MOVRA_SOURCE_DIR, "log", "-1", "--format=%ct"});
    ASSERT_TRUE(commit.succeeded()) << commit.describe();
    struct Case {
        Strings env;
        std::string expected;
    };
    for (const Case& test_case :
         {Case{{"SOURCE_DATE_EPOCH=1234567890"}, "1234567890\n"}, Case{{"SOURCE_DATE_EPOCH="}, commit.out}}) {
        const Finished written = run_host(epoch, test_case.env);
        ASSERT_TRUE(written.succeeded()) << written.describe();
        EXPECT_EQ(test::read_file(output), test_case.expected) << test_case.env.front();
    }
}

// What tells two tarballs apart: the first member that differs and in what, and diffoscope's
// account where the machine has it.
std::string first_difference(const fs::path& a, const fs::path& b)
{
    const std::vector<Entry> left = read_tarball(a);
    const std::vector<Entry> right = read_tarball(b);
    std::string difference;
    for (std::size_t i = 0; i < std::max(left.size(), right.size()) && difference.empty(); ++i) {
        if (i >= left.size() || i >= right.size()) {
            difference = "one tarball ends at member " + std::to_string(i);
        } else if (left[i].name != right[i].name) {
            difference =
                "member " + std::to_string(i) + " is " + left[i].name + " in one, " + right[i].name + " in the other";
        } else if (left[i].mode != right[i].mode || left[i].type != right[i].type || left[i].mtime != right[i].mtime ||
                   left[i].uid != right[i].uid || left[i].gid != right[i].gid) {
            difference = left[i].name + ": type, mode, time or owner differ";
        } else if (left[i].contents != right[i].contents) {
            difference = left[i].name + ": contents differ";
        }
    }
    if (difference.empty()) {
        difference = "the members are equal: the compression differs";
    }
    const Finished diffoscope =
        run_host({"sh", "-c", "command -v diffoscope >/dev/null && diffoscope \"$1\" \"$2\" | head -n 80", "sh", a, b},
                 {}, 600s);
    return difference + (diffoscope.out.empty() ? "" : "\ndiffoscope:\n" + diffoscope.out);
}

// Two build machines, as far as one machine can stand for two: build directories with other
// names (one not valid UTF-8), download caches of their own, other builder Pythons (the second is
// this package's own runtime, no Python of this machine's packages), other times, umasks, time
// zones, locales and job counts. Both give the same bytes, and the same as this build's when it is
// of the shipped configuration too. The directory above both, and the second's TMPDIR, where the
// build runs the staged interpreter from, hold a zip that would be CPython's standard library if
// the interpreter searched that far: nothing of it runs.
TEST(Reproducible, TwoBuildMachinesGiveTheSameTarball)
{
    struct Build {
        std::string directory;
        std::string builder_python;
        std::string umask;
        Strings env;
        std::string jobs;
    };
    const TempDir temp;
    const fs::path markers = fs::path{temp.path()} / "markers";
    const fs::path hostile_temp = fs::path{temp.path()} / "temporary files";
    const Build builds[] = {
        {.directory = "first build",
         .builder_python = MOVRA_PACKAGE_BUILDER_PYTHON,
         .umask = "022",
         .env = {"TZ=UTC", "LC_ALL=C"},
         .jobs = "4"},
        {.directory = "second build \xff",
         .builder_python = (package_dir() / interpreter_relative_path).string(),
         .umask = "077",
         .env = {"TZ=Asia/Tokyo", "LC_ALL=C.UTF-8", "TMPDIR=" + hostile_temp.string()},
         .jobs = "1"},
    };
    fs::create_directories(markers);
    for (const fs::path& above : {fs::path{temp.path()}, hostile_temp}) {
        write_hostile_standard_library(above / standard_library_zip(), markers.string());
    }
    std::vector<fs::path> tarballs;
    for (const Build& build_case : builds) {
        const fs::path build = fs::path{temp.path()} / build_case.directory;
        const Strings umask = {"sh", "-c", "umask \"$1\"; shift; exec \"$@\"", "sh", build_case.umask};
        Strings configure = umask;
        configure.insert(configure.end(),
                         {MOVRA_CMAKE_COMMAND, "-S", MOVRA_SOURCE_DIR, "-B", build.string(),
                          "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_COMPILER=" MOVRA_CXX, "-DBUILD_TESTING=OFF",
                          "-DMOVRA_PACKAGE_BUILDER_PYTHON=" + build_case.builder_python,
                          "-DMOVRA_PACKAGE_CACHE=" + (build / "inputs").string(),
                          "-DMOVRA_RUNTIME_RELEASE=" MOVRA_RUNTIME_RELEASE, MOVRA_LOCKED_TOOLCHAIN_OPTION});
        const Finished configured = run_host(configure, build_case.env, 300s);
        ASSERT_TRUE(configured.succeeded()) << configured.describe();
        Strings make = umask;
        make.insert(make.end(), {MOVRA_CMAKE_COMMAND, "--build", build.string(), "--target", "package", "--parallel",
                                 build_case.jobs});
        const Finished built = run_host(make, build_case.env, 600s);
        ASSERT_TRUE(built.succeeded()) << built.describe();
        tarballs.push_back(build / "package" / tarball().filename());
        EXPECT_EQ(test::read_file(tarballs.back().string() + ".sha256").substr(0, 64),
                  sha256_of(test::read_file(tarballs.back())));
        // The next build starts in a later second, so that any time that leaks in shows.
        std::this_thread::sleep_for(1100ms);
    }
    EXPECT_TRUE(fs::is_empty(markers)) << "a module of a zip above the build ran";
    const std::string first = test::read_file(tarballs.front());
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == test::read_file(tarballs.back()))
        << "the two builds' tarballs differ: " << first_difference(tarballs.front(), tarballs.back());
#ifdef MOVRA_SHIPPED_CONFIGURATION
    EXPECT_TRUE(first == test::read_file(tarball()))
        << "this build's tarball differs from another build's: " << first_difference(tarball(), tarballs.front());
#endif
}

// Another build machine indeed: a Debian 13 root, whose compiler, C library, CMake and Python are
// all other than this machine's, builds the package from this tree with a download cache of its
// own (tools/build-elsewhere); for aarch64 it cross-builds with its own cross compiler and
// emulator. The locked toolchain makes the same bytes there.
TEST(Reproducible, ADebian13BuildMachineGivesTheSameTarball)
{
#if !defined(MOVRA_SHIPPED_CONFIGURATION) && !defined(MOVRA_FOREIGN_PACKAGE)
    GTEST_SKIP() << "this build is not of the shipped configuration";
#endif
    if (!MOVRA_LOCKED_TOOLCHAIN) {
        GTEST_SKIP() << "this build's shipped programs come from the machine's compiler (MOVRA_LOCKED_TOOLCHAIN=OFF)";
    }
    if (const std::string refused = isolation_refused(); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    const TempDir temp;
    const std::string epoch = test::read_file(MOVRA_PACKAGE_EPOCH_FILE);
    Strings command = {std::string{MOVRA_SOURCE_DIR} + "/tools/build-elsewhere"};
#ifdef MOVRA_FOREIGN_PACKAGE
    command.insert(command.end(), {"--with", "g++-aarch64-linux-gnu,qemu-user-static"});
#endif
    command.insert(command.end(), {"trixie", temp.path(), "-DMOVRA_RUNTIME_RELEASE=" MOVRA_RUNTIME_RELEASE});
#ifdef MOVRA_FOREIGN_PACKAGE
    command.push_back("-DCMAKE_TOOLCHAIN_FILE=" MOVRA_SOURCE_DIR "/cmake/toolchains/aarch64-linux-gnu.cmake");
#endif
    const Finished built = run_host(command, {"SOURCE_DATE_EPOCH=" + epoch.substr(0, epoch.find('\n'))}, 840s);
    ASSERT_TRUE(built.succeeded()) << built.describe();
    const fs::path elsewhere = fs::path{temp.path()} / tarball().filename();
    EXPECT_TRUE(test::read_file(elsewhere) == test::read_file(tarball()))
        << "the Debian 13 machine's tarball differs from this one's: " << first_difference(tarball(), elsewhere);
#ifndef MOVRA_FOREIGN_PACKAGE
    // The container image of that tarball has the same digests as this build's.
    const fs::path digests = fs::path{MOVRA_IMAGE_DIGEST_FILE};
    EXPECT_EQ(test::read_file(fs::path{temp.path()} / digests.filename()), test::read_file(digests));
#endif
    // What it says of itself: another compiler built the rest of that machine's tree.
    EXPECT_NE(built.out.find("gcc version 14."), std::string::npos) << built.out;
}

} // namespace
} // namespace movra::package_test
