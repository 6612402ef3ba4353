#pragma once

// What the package tests share: the built package and tarball, the machine's tools run to their
// end, and children started inside a root of their own (a private mount namespace and chroot).

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/demo_server.h"
#include "support/isolation.h"
#include "support/sanitized.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace movra::package_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using test::Child;
using test::Finished;
using test::TempDir;

// Fixed when the build was configured.
fs::path package_dir();
fs::path tarball();
std::string package_name();                // the package directory's name, the tarball's top directory
Strings lines_of(const std::string& text); // each line of `text`, without its newline
// A copy of the built package at `to`, every mode kept whatever the umask (the directories that a
// plain copy makes would take it, and the verifier would see them changed).
void copy_package(const fs::path& to);

// A program of this machine (found in its search path) run to its end with the test's
// environment and `extra_env`.
Finished run_host(const Strings& argv, const Strings& extra_env = {},
                  std::chrono::seconds limit = std::chrono::seconds{120});

// The SPDX document of `package` (with its copy `beside` the tarball), checked by
// tests/package/check_sbom.py, which says what it checks. `toolchain` is the toolchain as built
// that must be named as the shipped programs' build tools: by default the one that made them.
Finished check_sbom(const fs::path& package, const fs::path& beside, const std::string& toolchain = MOVRA_BUILD_TOOLS);

// `cache` made as a download cache of its own that already holds the build's .debs (linked where
// it shares the build cache's file system, else copied), so that only what a test changes is
// downloaded; nothing unpacked is shared. Returns `cache`.
fs::path seed_cache(const fs::path& cache);

// The files of this machine's C library family (its libc6 and libgcc-s1 packages); empty when
// dpkg has no record of them.
const Strings& c_library_files();

// Whether a snapshot records sizes and modification times. A root unpacked again holds the same
// files, but a directory that several packages fill takes the time of its unpacking.
enum class Times { recorded, ignored };

// Every entry under `root`, by relative path: its type, mode, size and modification time (unless
// ignored) and a digest of its contents or link target. Equal snapshots mean an unchanged tree.
std::map<std::string, std::string> snapshot(const fs::path& root, Times times = Times::recorded);

// A zip at `zip` that would take over any CPython that took it for its standard library: its
// sitecustomize and its encodings, which every start imports, each create a file in `marker_dir`
// (as the program that imports them names it) named for the module. Nothing there afterwards
// means nothing of it ran.
void write_hostile_standard_library(const fs::path& zip, const std::string& marker_dir);

// The landmark that CPython looks for above its executable: lib/python3X.zip.
std::string standard_library_zip();

using test::isolation_refused;

// Why this machine cannot run the package's programs in a root of their own; empty when it can.
// A package of another architecture needs the kernel to hand its programs to the emulator, from
// any root (binfmt_misc with the F flag, which tools/binfmt-aarch64 registers for the tests).
std::string foreign_programs_refused();

// Skips a test that runs the package in a root of its own where the machine refuses that, and in
// the sanitizer build, whose programs need the sanitizer runtimes, shared libraries that such a
// root lacks.
#define SKIP_WITHOUT_A_ROOT_OF_ITS_OWN()                                                                               \
    SKIP_IN_SANITIZED_BUILD("its programs are linked against the sanitizer runtimes, shared libraries that a root "    \
                            "of its own lacks");                                                                       \
    if (const std::string refused = ::movra::package_test::isolation_refused(); !refused.empty()) {                    \
        GTEST_SKIP() << refused;                                                                                       \
    }                                                                                                                  \
    if (const std::string refused = ::movra::package_test::foreign_programs_refused(); !refused.empty()) {             \
        GTEST_SKIP() << refused;                                                                                       \
    }

// Skips a test of a package that this build could not make, with the reason the build gave (empty
// where it made the package).
#define SKIP_WHERE_NOT_MADE(reason)                                                                                    \
    if (const std::string_view skip = (reason); !skip.empty()) {                                                       \
        GTEST_SKIP() << skip;                                                                                          \
    }

// The demo's `serve` started as `child`: it announces its port and its pid, answers its health
// request with that pid, and stops with status 0 on SIGTERM, saying so.
void expect_serves_health_and_stops_on_sigterm(Child& child);

// What a root holds besides the package: this machine's C library family alone; a minimal
// Debian 11, 12 or 13 system of the package's architecture (11 and 13 with their own OpenSSL and
// its openssl.cnf, 13 with systemd's NSS module, and "passwd: files systemd"); the files of
// Debian's musl package alone; or nothing at all.
enum class RootKind { machine_c_library, debian11, debian12, debian13, musl_only, empty };

// The account that the Debian 13 root adds to its /etc/passwd.
inline constexpr std::string_view root_account = "movra-test";
inline constexpr int root_account_uid = 4242;

// A fresh root that holds what `kind` says, /dev/null, /proc and /dev/shm to mount onto, a /tmp
// for everyone, and a package's tarball (by default the build's) unpacked under /opt.
class IsolatedRoot {
  public:
    explicit IsolatedRoot(RootKind kind = RootKind::machine_c_library, const fs::path& packed = tarball());
    [[nodiscard]] const fs::path& path() const noexcept { return root_; }
    // The package's directory as the root names it: /opt/ and the package's name.
    [[nodiscard]] std::string package() const { return package_; }
    void set_package(std::string inside) { package_ = std::move(inside); }
    [[nodiscard]] fs::path outside(std::string_view inside) const { return root_ / inside.substr(1); }

    struct Options {
        std::string program; // as the root names it
        Strings argv;
        Strings env;
        std::string cwd = "/";
        std::optional<uid_t> user;             // drop to this uid and gid after chroot
        std::optional<int> ambient_capability; // the user keeps this capability as an ambient one
        // A network namespace of the child's own, with the first port any user may bind there
        // (empty: the kernel's default).
        std::optional<std::string> private_network;
        std::optional<std::string> read_only; // bind this directory of the root read-only
        bool proc = true;                     // mount /proc
    };
    // A child that enters the root (private mounts, /proc and /dev/null, chroot) before it runs.
    [[nodiscard]] Child::Options spawn(const Options& options) const;

  private:
    TempDir temp_;
    fs::path root_;
    std::string package_;
};

// Whether the C library of `root` (the libc.so.6 beside the loader that the package's interpreter
// names) defines the version that the package's runtime needs: then the package runs on it, and
// otherwise on its own. readelf answers, not the entry program's own reader.
bool host_c_library_serves(const IsolatedRoot& root);

using test::values_of;

} // namespace movra::package_test
