// The package's Debian inputs, as the builder fetches them (builder/package.py fetch does what a
// build does first): from the cache alone when it holds the lock's .debs; a .deb whose digest is
// not the lock's is refused in every mode; a directory in place of a cached .deb gives way to the
// .deb; a locked version that the archive no longer serves fails a strict build and is
// replaced, with a note, in a default one; and a lock that does not fit is refused by name: a
// .deb that is another version or architecture than its line says, a lock of another release,
// and (strict) roots that the application no longer names. Ctrl-C ends a build with one line,
// leaving nothing of it. A lock of the application's packages names in one line a package that the
// archive lacks, and says what they recommend and it leaves out, which a build no longer repeats.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "shipped_package.h"
#include "support/files.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

const fs::path lock_path = MOVRA_PACKAGE_LOCK;

Strings lines_starting(const std::string& text, std::string_view prefix)
{
    Strings found;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// The lock's header (release, architecture, roots) and the package lines that `keep` accepts,
// with `edit` applied to each of them.
std::string edited_lock(const std::function<bool(const std::string&)>& keep,
                        const std::function<std::string(const std::string&)>& edit)
{
    std::string lock;
    std::istringstream lines{test::read_file(lock_path)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("package ")) {
            lock += line + "\n";
        } else if (keep(line)) {
            lock += edit(line) + "\n";
        }
    }
    return lock;
}

std::string field(const std::string& package_line, std::size_t index)
{
    std::istringstream words{package_line};
    std::string word;
    for (std::size_t i = 0; i <= index; ++i) {
        words >> word;
    }
    return word;
}

class Inputs : public ::testing::Test {
  protected:
    [[nodiscard]] Finished fetch(const fs::path& lock, const fs::path& cache, bool strict = false) const
    {
        Strings command = {MOVRA_PACKAGE_BUILDER_PYTHON,
                           "-I",
                           MOVRA_SOURCE_DIR "/builder/package.py",
                           "fetch",
                           "--lock",
                           lock.string(),
                           "--cache",
                           cache.string()};
        if (strict) {
            command.emplace_back("--strict-lock");
        }
        return run_host(command, {}, 600s);
    }

    // builder/package.py build as the package's build runs it, from `lock`, with `extra` after
    // (the demo script as the application unless they name another).
    [[nodiscard]] Finished build(const fs::path& lock, const Strings& extra = {"--server-script", MOVRA_SOURCE_DIR
                                                                               "/demo/server_cli.py"}) const
    {
        const fs::path out = fs::path{temp_.path()} / "out";
        Strings command = {MOVRA_PACKAGE_BUILDER_PYTHON,
                           "-I",
                           MOVRA_SOURCE_DIR "/builder/package.py",
                           "build",
                           "@" MOVRA_PACKAGE_BUILD_ARGUMENTS,
                           "--lock",
                           lock.string(),
                           "--package-dir",
                           (out / package_name()).string(),
                           "--tarball",
                           (out / "package.tar.gz").string(),
                           "--sbom",
                           (out / "sbom.spdx.json").string()};
        command.insert(command.end(), extra.begin(), extra.end());
        return run_host(command, {}, 600s);
    }

    [[nodiscard]] fs::path seeded_cache() const { return seed_cache(fs::path{temp_.path()} / "cache"); }

    [[nodiscard]] fs::path write_lock(const std::string& contents) const
    {
        const fs::path lock = fs::path{temp_.path()} / "edited.lock";
        test::write_file(lock, contents);
        return lock;
    }

    TempDir temp_;
};

TEST_F(Inputs, TheBuildsCacheServesTheLockWithoutTheArchive)
{
    // The lock's packages that the build's cache holds: all of them, unless Debian has replaced
    // some since the lock was written and the build took the new ones.
    const fs::path cached = fs::path{MOVRA_PACKAGE_CACHE} / "debs";
    const auto in_cache = [&](const std::string& line) { return fs::exists(cached / (field(line, 4) + ".deb")); };
    const fs::path lock = write_lock(edited_lock(in_cache, [](const std::string& line) { return line; }));
    Strings expected;
    for (const std::string& line : lines_starting(test::read_file(lock), "package ")) {
        expected.push_back(line.substr(std::string_view{"package "}.size()));
    }
    ASSERT_GT(expected.size(), 10U) << "the build's cache holds few of the lock's packages";

    // No apt state of this cache is made or read: every .deb is there with the lock's digest.
    const fs::path cache = seeded_cache();
    const Finished fetched = fetch(lock, cache, true);
    ASSERT_TRUE(fetched.succeeded()) << fetched.describe();
    EXPECT_EQ(lines_starting(fetched.out, ""), expected);
    EXPECT_FALSE(fs::exists(cache / "apt"));
}

TEST_F(Inputs, ADebWhoseDigestIsNotTheLocksIsRefusedInEveryMode)
{
    // One small package with a digest that no .deb has.
    const std::string wrong(64, 'a');
    std::string name;
    const fs::path lock =
        write_lock(edited_lock([](const std::string& line) { return field(line, 1) == "media-types"; },
                               [&](const std::string& line) {
                                   name = field(line, 1) + "_" + field(line, 2) + "_" + field(line, 3) + ".deb";
                                   return line.substr(0, line.rfind(' ') + 1) + wrong;
                               }));
    ASSERT_FALSE(name.empty()) << "the lock has no media-types";
    for (const bool strict : {false, true}) {
        const Finished fetched = fetch(lock, fs::path{temp_.path()} / (strict ? "strict" : "default"), strict);
        EXPECT_FALSE(fetched.succeeded()) << fetched.describe();
        EXPECT_NE(fetched.err.find("package.py: " + name + " from the archive has SHA-256 "), std::string::npos)
            << fetched.err;
        EXPECT_NE(fetched.err.find(", but " + lock.string() + " says " + wrong + "\n"), std::string::npos)
            << fetched.err;
    }
}

// A directory where the cache should hold a .deb (a .deb unpacked in place, say) is no .deb: the
// fetch removes it, says so naming it, and files the .deb it fetches again in its place.
TEST_F(Inputs, ADirectoryInPlaceOfACachedDebIsReplacedByTheDeb)
{
    std::string digest;
    const fs::path lock =
        write_lock(edited_lock([](const std::string& line) { return field(line, 1) == "media-types"; },
                               [&](const std::string& line) {
                                   digest = field(line, 4);
                                   return line;
                               }));
    ASSERT_FALSE(digest.empty()) << "the lock has no media-types";
    const fs::path cache = seeded_cache();
    const fs::path entry = cache / "debs" / (digest + ".deb");
    fs::remove(entry);
    test::make_directories(entry / "usr/share");
    test::write_file(entry / "usr/share/mime.types", "text/plain txt\n");

    const Finished fetched = fetch(lock, cache, true);
    ASSERT_TRUE(fetched.succeeded()) << fetched.describe();
    EXPECT_NE(fetched.err.find("package.py: the cache entry " + entry.string() +
                               " was a directory, not a .deb: removed, to be fetched again\n"),
              std::string::npos)
        << fetched.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry))) << entry;
    EXPECT_EQ(lines_starting(fetched.out, "media-types ").size(), 1U) << fetched.out;
    // A second fetch finds the .deb there.
    const Finished again = fetch(lock, cache, true);
    ASSERT_TRUE(again.succeeded()) << again.describe();
    EXPECT_EQ(again.err.find("cache entry"), std::string::npos) << again.err;
}

// The day Debian replaces a version: here a version it never served stands for one it dropped.
TEST_F(Inputs, AVersionNoLongerServedFailsAStrictBuildAndIsReplacedInADefaultOne)
{
    std::string replaced;
    const fs::path lock =
        write_lock(edited_lock([](const std::string&) { return true; },
                               [&](const std::string& line) {
                                   if (field(line, 1) != "media-types") {
                                       return line;
                                   }
                                   replaced = field(line, 2);
                                   return "package media-types 0.0-gone " + field(line, 3) + " " + std::string(64, 'b');
                               }));
    ASSERT_FALSE(replaced.empty()) << "the lock has no media-types";

    const Finished strict = fetch(lock, seeded_cache(), true);
    EXPECT_FALSE(strict.succeeded()) << strict.describe();
    EXPECT_NE(strict.err.find("package.py: the archive no longer serves media-types 0.0-gone, which " + lock.string() +
                              " names and the cache lacks; refresh the lock"),
              std::string::npos)
        << strict.err;

    const Finished loose = fetch(lock, fs::path{temp_.path()} / "cache");
    ASSERT_TRUE(loose.succeeded()) << loose.describe();
    EXPECT_NE(loose.err.find("package.py: the archive no longer serves media-types 0.0-gone; this build takes the "
                             "versions it serves now:\n"),
              std::string::npos)
        << loose.err;
    EXPECT_NE(loose.err.find("package.py:   media-types: 0.0-gone -> "), std::string::npos) << loose.err;
    const Strings built = lines_starting(loose.out, "media-types ");
    ASSERT_EQ(built.size(), 1U) << loose.out;
    EXPECT_NE(field(built.front(), 1), "0.0-gone");
    // The rest is the release's packages resolved afresh: each of the lock's roots among them.
    const Strings roots = lines_starting(test::read_file(lock_path), "roots ");
    ASSERT_EQ(roots.size(), 1U);
    std::istringstream names{roots.front().substr(std::string_view{"roots "}.size())};
    for (std::string root; names >> root;) {
        EXPECT_EQ(lines_starting(loose.out, root + " ").size(), 1U) << root << " is not among\n" << loose.out;
    }
}

// The lock written anew from the archive: it names what changed and resolves the same roots.
TEST_F(Inputs, ARefreshedLockSaysWhatChanged)
{
    const std::string original = test::read_file(lock_path);
    const fs::path lock = write_lock(edited_lock(
        [](const std::string& line) { return field(line, 1) != "libc6"; },
        [](const std::string& line) {
            return field(line, 1) == "media-types" ? "package media-types 0.0-gone all " + std::string(64, 'b') : line;
        }));
    const Strings header = lines_starting(original, "release ");
    const Strings architecture = lines_starting(original, "architecture ");
    ASSERT_EQ(header.size(), 1U);
    ASSERT_EQ(architecture.size(), 1U);
    const Finished refreshed =
        run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py", "lock", "--lock",
                  lock.string(), "--cache", (fs::path{temp_.path()} / "cache").string(), "--release",
                  field(header[0], 1), "--architecture", field(architecture[0], 1)},
                 {}, 600s);
    ASSERT_TRUE(refreshed.succeeded()) << refreshed.describe();
    EXPECT_NE(refreshed.out.find("\n  media-types: 0.0-gone -> "), std::string::npos) << refreshed.out;
    EXPECT_NE(refreshed.out.find("\n  libc6 "), std::string::npos) << refreshed.out;
    EXPECT_NE(refreshed.out.find(": new\n"), std::string::npos) << refreshed.out;
    const std::string written = test::read_file(lock);
    EXPECT_EQ(lines_starting(written, "roots "), lines_starting(original, "roots "));
    EXPECT_EQ(written.find("0.0-gone"), std::string::npos) << written;
    EXPECT_EQ(lines_starting(written, "package libc6 ").size(), 1U) << written;
}

// A line whose digest is that of a .deb of another version or architecture: the digest ties the
// line to the file, and the file's own control fields must be what the line (and so the SBOM and
// the package URL) says.
TEST_F(Inputs, ADebThatIsNotTheVersionOrArchitectureOfItsLineIsRefusedByName)
{
    struct Lie {
        std::size_t field;
        std::string value;
    };
    const Lie lies[] = {{.field = 2, .value = "9.9-9"}, {.field = 3, .value = "arm64"}};
    const fs::path cache = seeded_cache();
    // A fetch of the true lock first, so that the cache has read and kept each .deb's control
    // fields: what it keeps must not stand in for what a lying line says.
    const Finished truthful = fetch(
        write_lock(edited_lock([](const std::string&) { return true; }, [](const std::string& line) { return line; })),
        cache, false);
    ASSERT_TRUE(truthful.succeeded()) << truthful.describe();
    for (const Lie& lie : lies) {
        std::string real;
        std::string told;
        std::string digest;
        const fs::path lock = write_lock(
            edited_lock([](const std::string&) { return true; },
                        [&](const std::string& line) {
                            if (field(line, 1) != "media-types") {
                                return line;
                            }
                            Strings words{"package", field(line, 1), field(line, 2), field(line, 3), field(line, 4)};
                            real = words[1] + " " + words[2] + " " + words[3];
                            words[lie.field] = lie.value;
                            told = words[1] + " " + words[2] + " " + words[3];
                            digest = words[4];
                            return words[0] + " " + told + " " + digest;
                        }));
        ASSERT_FALSE(real.empty()) << "the lock has no media-types";
        for (const bool strict : {false, true}) {
            const Finished fetched = fetch(lock, cache, strict);
            EXPECT_FALSE(fetched.succeeded()) << fetched.describe();
            EXPECT_EQ(fetched.err, "package.py: " + lock.string() + " says " + told +
                                       ", but the .deb with its SHA-256 " + digest + " is " + real +
                                       ": write the lock anew (cmake --build <build dir> --target package-lock)\n")
                << lie.value;
        }
    }
}

// The release of the lock is the build's (MOVRA_RUNTIME_RELEASE), or nothing is fetched.
TEST_F(Inputs, ALockOfAnotherReleaseIsRefusedInOneLine)
{
    const std::string release = MOVRA_RUNTIME_RELEASE;
    const std::string other = release == "bookworm" ? "trixie" : "bookworm";
    const Strings architecture = lines_starting(test::read_file(lock_path), "architecture ");
    ASSERT_EQ(architecture.size(), 1U);
    std::string text =
        edited_lock([](const std::string&) { return true; }, [](const std::string& line) { return line; });
    const std::size_t at = text.find("\nrelease " + release + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, release.size() + 10, "\nrelease " + other + "\n");
    const fs::path lock = write_lock(text);
    const std::string on = field(architecture.front(), 1);
    const Finished built = build(lock);
    EXPECT_FALSE(built.succeeded()) << built.describe();
    EXPECT_EQ(built.err, "package.py: " + lock.string() + " is a lock for " + other + " on " + on +
                             ", but the build is for " + release + " on " + on +
                             " (MOVRA_RUNTIME_RELEASE): write the lock anew (cmake --build <build dir> --target "
                             "package-lock) or name another (MOVRA_PACKAGE_LOCK)\n");
    EXPECT_FALSE(fs::exists(fs::path{temp_.path()} / "out" / "package.tar.gz"));
}

// Roots beyond the runtime's that the application's Debian packages no longer name, whose modules
// would still go into the package: a strict build refuses them by name once the inputs are read;
// a default one says so and goes on (here to the application, an empty directory, which ends the
// case). A root that brings no modules, the headers of the dependency tests' lock, is neither.
TEST_F(Inputs, RootsThatTheApplicationNoLongerNamesAreToldOrRefusedWhenStrict)
{
    if (const std::string_view skip = MOVRA_STACK_SKIP; !skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const fs::path empty = fs::path{temp_.path()} / "empty app";
    test::make_directories(empty);
    const std::string lock = MOVRA_STACK_LOCK;
    const Strings named{"--app-dir",        empty.string(),     "--debian-package", "python3-cryptography",
                        "--debian-package", "python3-requests", "--debian-package", "python3-numpy"};
    const std::string stale =
        "package.py: " + lock + " has the roots python3-lxml, which MOVRA_PACKAGE_DEBIAN_PACKAGES no longer names";

    Strings strict_options = named;
    strict_options.emplace_back("--strict-lock");
    const Finished strict = build(lock, strict_options);
    EXPECT_FALSE(strict.succeeded()) << strict.describe();
    EXPECT_TRUE(strict.err.ends_with(stale + " (their modules would go into the package): write the lock anew "
                                             "(cmake --build <build dir> --target package-lock) or name them again\n"))
        << strict.err;

    const Finished told = build(lock, named);
    EXPECT_FALSE(told.succeeded()) << told.describe();
    const std::size_t line = told.err.find(stale + "; their modules still go into the package: write the lock anew");
    EXPECT_NE(line, std::string::npos) << told.err;
    EXPECT_GT(told.err.find("package.py: MOVRA_PACKAGE_APP_DIR names " + empty.string() + ", which holds no "), line)
        << told.err;

    SKIP_WHERE_NOT_MADE(MOVRA_DEPENDENCY_SKIP);
    const Finished headers = build(MOVRA_DEPENDENCY_LOCK,
                                   {"--app-dir", empty.string(), "--debian-package", "python3-yaml", "--strict-lock"});
    EXPECT_FALSE(headers.succeeded()) << headers.describe();
    EXPECT_EQ(headers.err.find(" has the roots "), std::string::npos) << headers.err;
    EXPECT_NE(headers.err.find("package.py: MOVRA_PACKAGE_APP_DIR names " + empty.string() + ", which holds no "),
              std::string::npos)
        << headers.err;
}

// A lock of one's own from nothing, as a user's steps go: configured with a lock path that does not
// exist yet, the builder's cache variables are all used; package-lock writes the lock from the
// archive; and the package target then builds the package, with no second configure by hand.
TEST(LockFromNothing, PackageLockThenThePackageTargetWithNoSecondConfigure)
{
    const TempDir temp;
    const fs::path build = fs::path{temp.path()} / "build";
    const fs::path lock = fs::path{temp.path()} / "own.lock";
    const Finished configured = run_host(
        {MOVRA_CMAKE_COMMAND, "-S", MOVRA_SOURCE_DIR, "-B", build.string(), "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_COMPILER=" MOVRA_CXX, "-DBUILD_TESTING=OFF",
         "-DMOVRA_PACKAGE_BUILDER_PYTHON=" MOVRA_PACKAGE_BUILDER_PYTHON, "-DMOVRA_PACKAGE_CACHE=" MOVRA_PACKAGE_CACHE,
         "-DMOVRA_RUNTIME_RELEASE=" MOVRA_RUNTIME_RELEASE, MOVRA_LOCKED_TOOLCHAIN_OPTION,
         "-DMOVRA_PACKAGE_LOCK=" + lock.string(), "-DMOVRA_PACKAGE_NAME=ownsvc", "-DMOVRA_PACKAGE_VERSION=0.3.0"},
        {}, 300s);
    ASSERT_TRUE(configured.succeeded()) << configured.describe();
    EXPECT_NE(configured.out.find("package: no lock " + lock.string() + " yet"), std::string::npos) << configured.out;
    EXPECT_EQ((configured.out + configured.err).find("not used by the project"), std::string::npos)
        << configured.describe();

    const Finished locked =
        run_host({MOVRA_CMAKE_COMMAND, "--build", build.string(), "--target", "package-lock"}, {}, 600s);
    ASSERT_TRUE(locked.succeeded()) << locked.describe();
    ASSERT_TRUE(fs::is_regular_file(lock)) << locked.describe();
    const Finished built =
        run_host({MOVRA_CMAKE_COMMAND, "--build", build.string(), "--target", "package", "--parallel", "4"}, {}, 900s);
    ASSERT_TRUE(built.succeeded()) << built.describe();
    EXPECT_TRUE(fs::is_regular_file(build / "package" / ("ownsvc-0.3.0-linux-" MOVRA_MACHINE ".tar.gz"))) << built.out;
}

// Whether the child has ended, leaving it to be reaped.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Ctrl-C reaches the builder's whole process group, as a terminal sends it: the builder ends with
// one line and the status that a shell gives an interrupted program, and nothing half-built is
// left: no staging tree, no unpacked inputs, no package, no tarball.
TEST_F(Inputs, CtrlCEndsABuildWithOneLineAndNothingHalfBuilt)
{
    const fs::path out = fs::path{temp_.path()} / "out";
    fs::create_directories(out);
    const fs::path package = out / "movra-server";
    const fs::path tarball = out / "package.tar.gz";
    const Strings argv = {MOVRA_PACKAGE_BUILDER_PYTHON,
                          "-I",
                          MOVRA_SOURCE_DIR "/builder/package.py",
                          "build",
                          "@" MOVRA_PACKAGE_BUILD_ARGUMENTS,
                          "--lock",
                          lock_path.string(),
                          "--server-script",
                          MOVRA_SOURCE_DIR "/demo/server_cli.py",
                          "--package-dir",
                          package.string(),
                          "--tarball",
                          tarball.string(),
                          "--sbom",
                          (out / "package.spdx.json").string()};
    Strings env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    test::Child builder{{.program = argv.front(),
                         .argv = argv,
                         .env = env,
                         .setup = [] { return ::setpgid(0, 0) == 0 ? 0 : test::first_setup_status; },
                         .search_path = true}};
    // The launcher in the staging tree: the build is under way, its inputs unpacked.
    const fs::path staged = fs::path{package.string() + ".partial"} / "movra-server";
    while (!fs::exists(staged) && !has_ended(builder.pid())) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(staged)) << builder.finish(60s).describe();
    ASSERT_EQ(::kill(-builder.pid(), SIGINT), 0);
    const Finished finished = builder.finish(600s);
    ASSERT_TRUE(finished.exited()) << finished.describe();
    EXPECT_EQ(finished.exit_status(), 130) << finished.describe();
    EXPECT_TRUE(finished.err.ends_with("\npackage.py: interrupted\n") || finished.err == "package.py: interrupted\n")
        << finished.err;
    EXPECT_EQ(finished.err.find("Traceback"), std::string::npos) << finished.err;
    for (const fs::path& left : {fs::path{package.string() + ".partial"}, fs::path{package.string() + ".inputs"},
                                 package, tarball, fs::path{tarball.string() + ".partial"}}) {
        EXPECT_FALSE(fs::exists(left)) << left;
    }
}

// What a lock written from nothing says, for the release and architecture of the project's lock
// and the application's Debian packages `packages`.
Finished write_new_lock(const fs::path& directory, const Strings& packages)
{
    const Strings release = lines_starting(test::read_file(lock_path), "release ");
    const Strings architecture = lines_starting(test::read_file(lock_path), "architecture ");
    Strings command = {MOVRA_PACKAGE_BUILDER_PYTHON,
                       "-I",
                       MOVRA_SOURCE_DIR "/builder/package.py",
                       "lock",
                       "--lock",
                       (directory / "new.lock").string(),
                       "--cache",
                       (directory / "cache").string(),
                       "--release",
                       release.empty() ? "" : field(release[0], 1),
                       "--architecture",
                       architecture.empty() ? "" : field(architecture[0], 1)};
    for (const std::string& package : packages) {
        command.insert(command.end(), {"--debian-package", package});
    }
    return run_host(command, {}, 600s);
}

// A name that the archive lacks, or a list written with commas, is one line naming it; no lock
// is written.
TEST_F(Inputs, ALockOfAnUnknownDebianPackageSaysSoInOneLine)
{
    const struct {
        std::string package;
        std::string line;
    } cases[] = {
        {"python3-movra-no-such-package",
         "the archive has no package python3-movra-no-such-package (named in MOVRA_PACKAGE_DEBIAN_PACKAGES)"},
        {"python3-flask,python3-gunicorn",
         R"(package.py: MOVRA_PACKAGE_DEBIAN_PACKAGES holds "python3-flask,python3-gunicorn"; a CMake list is )"
         R"(written with ;: -DMOVRA_PACKAGE_DEBIAN_PACKAGES="python3-flask;python3-gunicorn")"},
    };
    for (const auto& [package, line] : cases) {
        SCOPED_TRACE(package);
        const fs::path directory = fs::path{temp_.path()} / package;
        fs::create_directories(directory);
        const Finished written = write_new_lock(directory, {package});
        ASSERT_TRUE(written.exited()) << written.describe();
        EXPECT_NE(written.exit_status(), 0) << written.describe();
        // Beside the lines of progress (the package lists read, the builder's libraries fetched),
        // one: the last, naming the package.
        const Strings said = lines_starting(written.err, "");
        ASSERT_FALSE(said.empty()) << written.describe();
        EXPECT_NE(said.back().find(line), std::string::npos) << written.err;
        for (const std::string& other : Strings{said.begin(), said.end() - 1}) {
            EXPECT_EQ(other.find(package), std::string::npos) << written.err;
        }
        EXPECT_EQ(written.err.find("E: "), std::string::npos) << written.err;
        EXPECT_FALSE(fs::exists(directory / "new.lock"));
    }
}

// Recommends are said once, when the lock is written; a build from the lock says nothing of them.
TEST_F(Inputs, RecommendsAreSaidWhenTheLockIsWrittenNotOnEveryBuild)
{
    if (const std::string_view skip = MOVRA_STACK_SKIP; !skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const Finished written = write_new_lock(temp_.path(), {"python3-lxml"});
    ASSERT_TRUE(written.succeeded()) << written.describe();
    // Each left-out recommendation once (how many there are is the release's).
    const Strings told = lines_starting(written.out, "python3-lxml recommends ");
    EXPECT_FALSE(told.empty()) << written.out;
    EXPECT_EQ(std::set<std::string>(told.begin(), told.end()).size(), told.size()) << written.out;
    EXPECT_NE(written.out.find("python3-lxml recommends python3-bs4, which the lock leaves out"), std::string::npos)
        << written.out;

    const fs::path out = fs::path{temp_.path()} / "out";
    const Finished built =
        run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py", "build",
                  "@" MOVRA_PACKAGE_BUILD_ARGUMENTS, "--lock", MOVRA_STACK_LOCK, "--app-dir", MOVRA_STACK_APP,
                  "--debian-package", "python3-lxml", "--package-dir", (out / "package").string(), "--tarball",
                  (out / "package.tar.gz").string(), "--sbom", (out / "package.spdx.json").string()},
                 {}, 600s);
    ASSERT_TRUE(built.succeeded()) << built.describe();
    EXPECT_EQ(built.err.find("recommends"), std::string::npos) << built.err;
    EXPECT_EQ(built.out.find("recommends"), std::string::npos) << built.out;
}

} // namespace
} // namespace movra::package_test
