/*
 * Builds throwaway root directories around the built package and provides the means to run, probe
 * and compare what is inside them. Constructing an IsolatedRoot fills a temporary directory from
 * this machine's own files or from a Debian tarball, then unpacks the package under opt. Its spawn
 * turns options into an ordered list of isolation steps that the child carries out before its
 * program starts. Tools of the host go through run_host, which returns their result. The helpers
 * that fill a root turn a failed tool into an exception, so a half-made root does not reach a
 * test.
 */
#include "shipped_package.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "contract/contract.h"
#include "support/errno_error.h"
#include "support/files.h"
#include "support/isolation.h"
#include "support/package.h"

// POSIX leaves this declaration to the program; run_host reads it to pass on the test's
// environment.
extern char** environ;

namespace movra::package_test {

namespace {

// Makes `path` (absolute, a name of this machine) exist inside `root` as it exists here: links
// as the same links (and what they lead to), directories as directories, files copied.
void replicate(const fs::path& path, const fs::path& root)
{
    fs::path here = "/";
    for (const fs::path& part : path.relative_path()) {
        here /= part;
        // Because `here` moves to the target after each link, `inside` is reached through real
        // directories. Going through a copied link instead could leave the root, since an absolute
        // target would resolve against the host's own tree.
        const fs::path inside = root / here.relative_path();
        const fs::file_status status = fs::symlink_status(here);
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(here);
            // Many listed files share a parent link, and create_symlink throws when the name is
            // already taken.
            if (!fs::is_symlink(fs::symlink_status(inside))) {
                fs::create_symlink(target, inside);
            }
            // The walk goes on from where the link leads. With /lib -> usr/lib, the path /lib/x
            // turns `here` into /usr/lib, the recursive call makes that directory, and the next
            // part is looked up as /usr/lib/x.
            here = (target.is_absolute() ? target : here.parent_path() / target).lexically_normal();
            replicate(here, root);
        } else if (fs::is_directory(status)) {
            test::make_directories(inside);
        } else if (fs::is_regular_file(status) && !fs::exists(fs::symlink_status(inside))) {
            // A file already in place is kept, as copy_file would throw on it. A listed path that
            // this machine lacks, or that is a device or socket, matches no branch and is passed
            // over.
            fs::copy_file(here, inside);
        }
    }
}

// The absolute paths that a listing names, one a line, but its top.
Strings paths_of(const std::string& text)
{
    Strings lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        // Lines without a leading slash, such as the blank one between two packages, are not
        // paths.
        if (line.starts_with('/') && line != "/.") {
            lines.push_back(line);
        }
    }
    return lines;
}

// This machine's C library family, as dpkg lists its packages' files; empty where dpkg has no
// record of them.
Strings read_c_library_files()
{
    const Finished listed = run_host({"dpkg-query", "--listfiles", "libc6", "libgcc-s1"});
    // One unknown package makes dpkg-query fail, and then the whole list is empty rather than
    // partial. Callers must allow for that, whereas musl_files throws.
    return listed.succeeded() ? paths_of(listed.out) : Strings{};
}

// The order of `files` does not matter, since replicate makes the parents of each path itself.
void replicate_all(const Strings& files, const fs::path& root)
{
    for (const std::string& file : files) {
        replicate(file, root);
    }
}

void unpack(const fs::path& tarball, const fs::path& into)
{
    const Finished unpacked = run_host({"tar", "-xf", tarball.string(), "-C", into.string()});
    if (!unpacked.succeeded()) {
        throw std::runtime_error("cannot unpack " + tarball.string() + ": " + unpacked.describe());
    }
}

// A minimal Debian root from tools/test-root, which makes it once and caches it.
void unpack_debian(const Strings& request, const fs::path& root)
{
    // The request follows the script's options: a release name first, then extra packages, as in
    // {"bullseye", "openssl"}.
    Strings command{std::string{MOVRA_SOURCE_DIR} + "/tools/test-root"};
#ifdef MOVRA_FOREIGN_PACKAGE
    command.insert(command.end(), {"--architecture", MOVRA_PACKAGE_DEBIAN_ARCHITECTURE});
#endif
    command.insert(command.end(), request.begin(), request.end());
    // The limit is far above run_host's default of 120 seconds because the first call may have to
    // make the root.
    const Finished made = run_host(command, {}, std::chrono::seconds{600});
    if (!made.succeeded()) {
        throw std::runtime_error("no Debian root: " + made.describe());
    }
    // The script prints the tarball's path; its trailing newline would otherwise become part of
    // the file name.
    std::string tarball = made.out;
    while (tarball.ends_with('\n')) {
        tarball.pop_back();
    }
    unpack(tarball, root);
}

void set_up_debian13(const fs::path& root)
{
    // The first source of accounts is the files, then systemd's module, which needs a C library
    // newer than the package's.
    std::string nsswitch = test::read_file(root / "etc/nsswitch.conf");
    std::string edited;
    std::istringstream lines{nsswitch};
    for (std::string line; std::getline(lines, line);) {
        // getline strips the newline, so it is put back on each line, replaced or not.
        edited += (line.starts_with("passwd:") ? "passwd:         files systemd" : line) + "\n";
    }
    test::write_file(root / "etc/nsswitch.conf", edited);
    std::string passwd = test::read_file(root / "etc/passwd");
    // Appends movra-test:x:4242:4242::/nonexistent:/usr/sbin/nologin. The file must already end in
    // a newline, or the entry would run on from the last account.
    passwd += std::string{root_account} + ":x:" + std::to_string(root_account_uid) + ":" +
              std::to_string(root_account_uid) + "::/nonexistent:/usr/sbin/nologin\n";
    test::write_file(root / "etc/passwd", passwd);
}

Strings musl_files()
{
    const Finished listed = run_host({"dpkg-query", "--listfiles", "musl"});
    if (!listed.succeeded()) {
        throw std::runtime_error("no musl package on this machine (tools/install-deps): " + listed.describe());
    }
    return paths_of(listed.out);
}

// What `path` names inside `root` with every link followed there, as the root's own processes
// see it; empty when it leads nowhere.
std::string resolve_inside(const fs::path& root, const std::string& path)
{
    std::vector<std::string> pending;
    for (const fs::path& part : fs::path{path}.relative_path()) {
        pending.push_back(part.string());
    }
    // Reversed so that the next component to visit is at the back, where pop_back and insertion at
    // the end are cheap.
    std::reverse(pending.begin(), pending.end());
    fs::path here = "/";
    for (int hops = 0; !pending.empty();) {
        const std::string part = pending.back();
        pending.pop_back();
        // `here` holds no links at this point, so taking ".." textually gives the true parent, and
        // "/.." stays at "/", as in a chroot.
        const fs::path next = (here / part).lexically_normal();
        const fs::path outside = root / next.relative_path();
        if (fs::is_symlink(fs::symlink_status(outside))) {
            // Ends a loop of links; 40 is also the number that Linux follows in one lookup.
            if (++hops > 40) {
                return {};
            }
            const fs::path target = fs::read_symlink(outside);
            // A relative target counts from the link's directory, which `here` still names because
            // it has not moved on to `next`.
            const fs::path restart = target.is_absolute() ? target : here / target;
            std::vector<std::string> parts;
            for (const fs::path& component : restart.lexically_normal().relative_path()) {
                parts.push_back(component.string());
            }
            // The target's parts go on top of what is left, and the walk restarts at the top. For
            // /lib64/ld.so with lib64 -> usr/lib64, ld.so is left, usr and lib64 are stacked above
            // it, and the result is /usr/lib64/ld.so.
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
            here = "/";
        } else {
            here = next;
        }
    }
    // Existence is tested only here, on a path free of links, so the test cannot stray out to the
    // host's files.
    return fs::exists(root / here.relative_path()) ? here.string() : std::string{};
}

std::string first_line(const std::string& text)
{
    // Without a newline, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('\n'));
}

} // namespace

void copy_package(const fs::path& to)
{
    // `to` must not exist yet: cp would put the copy inside an existing directory instead of
    // making it there. A failure is recorded by EXPECT_TRUE and does not stop the test.
    const Finished copied = run_host({"cp", "-a", package_dir().string(), to.string()});
    EXPECT_TRUE(copied.succeeded()) << copied.describe();
}

// Empty lines are kept, unlike in paths_of: "a\n\nb\n" gives "a", "" and "b", with nothing extra
// for the final newline.
Strings lines_of(const std::string& text)
{
    Strings lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

void write_hostile_standard_library(const fs::path& zip, const std::string& marker_dir)
{
    fs::create_directories(zip.parent_path());
    // The planted modules use posix because it is built into the interpreter. It can be imported
    // while encodings is still loading, before modules from the library's files are usable.
    const char* const script = R"(import sys, zipfile
zip, markers = sys.argv[1:]
def touching(module):
    return f"import posix\nposix.close(posix.open({markers + '/' + module!r}, posix.O_WRONLY | posix.O_CREAT, 0o644))\n"
with zipfile.ZipFile(zip, "w") as archive:
    archive.writestr("sitecustomize.py", touching("sitecustomize"))
    archive.writestr("encodings/__init__.py", touching("encodings"))
)";
    // With -c, sys.argv[0] is "-c", so the script's two arguments start at index 1. The -I option
    // keeps the environment and the user's site directory out of this run.
    const Finished written = run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", "-c", script, zip.string(), marker_dir});
    if (!written.succeeded()) {
        throw std::runtime_error("cannot write " + zip.string() + ": " + written.describe());
    }
}

std::string standard_library_zip()
{
    // The macro must hold major and minor only: "3.13" becomes lib/python313.zip, while a patch
    // number would end up in the name too.
    std::string digits = MOVRA_RUNTIME_PYTHON_VERSION;
    std::erase(digits, '.');
    return "lib/python" + digits + ".zip";
}

std::string foreign_programs_refused()
{
#ifdef MOVRA_FOREIGN_PACKAGE
    const fs::path registration = "/proc/sys/fs/binfmt_misc/qemu-aarch64";
    std::string status;
    try {
        // A registration that is absent makes the read throw, which is turned into a reason to
        // skip rather than a test error.
        status = test::read_file(registration);
    } catch (const std::exception&) {
        return "the kernel has no binfmt_misc registration " + registration.string() +
               " to run the package's aarch64 programs with (tools/binfmt-aarch64, as root)";
    }
    // The search for F begins at the flags line, whose label has only a lower-case f, so "flags:
    // OCF" matches and "flags: OC" does not. With F the kernel opens the emulator at registration,
    // so a root need not contain it.
    if (!status.starts_with("enabled\n") || status.find("\nflags: ") == std::string::npos ||
        status.substr(status.find("\nflags: ")).find('F') == std::string::npos) {
        return registration.string() + " is disabled or lacks the F flag, so it cannot serve inside a root";
    }
#endif
    return {};
}

bool host_c_library_serves(const IsolatedRoot& root)
{
    const fs::path runtime = package_dir() / test::runtime_relative_dir();
    const std::string need = first_line(test::read_file(runtime / runtime_c_library_need_relative_path));
    const Finished headers = run_host({"readelf", "--program-headers", (runtime / runtime_interpreter_relative_path)});
    const std::string marker = "[Requesting program interpreter: ";
    const std::size_t at = headers.out.find(marker);
    if (!headers.succeeded() || at == std::string::npos) {
        throw std::runtime_error("readelf names no loader of the runtime's interpreter: " + headers.describe());
    }
    const std::size_t start = at + marker.size();
    // Takes the text up to the closing bracket: "[Requesting program interpreter:
    // /lib64/ld-linux-x86-64.so.2]" yields /lib64/ld-linux-x86-64.so.2.
    const std::string loader = headers.out.substr(start, headers.out.find(']', start) - start);
    const std::string found_loader = resolve_inside(root.path(), loader);
    if (found_loader.empty()) {
        return false;
    }
    // Looks beside the resolved loader, not the named one: /lib64 often holds just a link to the
    // directory where both files really are.
    const std::string c_library =
        resolve_inside(root.path(), (fs::path{found_loader}.parent_path() / "libc.so.6").string());
    if (c_library.empty()) {
        return false;
    }
    const Finished versions = run_host({"readelf", "-V", "--wide", root.outside(c_library).string()});
    // readelf lists the versions a library defines before those it needs from others; only the
    // first kind counts.
    const std::string definitions = versions.out.substr(0, versions.out.find("Version needs section"));
    // The newline makes the match exact, so a need for GLIBC_2.3 is not met by GLIBC_2.34.
    return definitions.find("Name: " + need + "\n") != std::string::npos;
}

const Strings& c_library_files()
{
    // dpkg is asked once per process, at the first call, and the returned reference stays valid
    // until exit.
    static const Strings files = read_c_library_files();
    return files;
}

fs::path package_dir()
{
    return MOVRA_PACKAGE_DIR;
}

fs::path tarball()
{
    return MOVRA_PACKAGE_TARBALL;
}

std::string package_name()
{
    // Relies on a configured path without a trailing slash, after which filename() would be empty.
    return package_dir().filename().string();
}

// `argv` must not be empty, as its first element is also the program to search for. `extra_env` is
// appended after the inherited entries with no check for names already there.
Finished run_host(const Strings& argv, const Strings& extra_env, std::chrono::seconds limit)
{
    Strings env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return test::run({.program = argv.front(), .argv = argv, .env = env, .search_path = true}, limit);
}

Finished check_sbom(const fs::path& package, const fs::path& beside, const std::string& toolchain)
{
    Strings command = {MOVRA_PACKAGE_BUILDER_PYTHON, "-I",
                       std::string{MOVRA_SOURCE_DIR} + "/tests/package/check_sbom.py", package.string(),
                       beside.string()};
    // An empty `toolchain` leaves the argument out altogether rather than passing an empty one.
    if (!toolchain.empty()) {
        command.push_back(toolchain);
    }
    return run_host(command);
}

fs::path seed_cache(const fs::path& cache)
{
    fs::create_directories(cache / "debs");
    for (const fs::directory_entry& deb : fs::directory_iterator{fs::path{MOVRA_PACKAGE_CACHE} / "debs"}) {
        // A link where the temporary directory shares the cache's file system, else a copy (a
        // tmpfs /tmp is another one). A .deb is never written, only read.
        std::error_code linked;
        // The error_code overload keeps a refused link from throwing. The copy does throw, also
        // when the name is already taken, so `cache` must not hold these files beforehand.
        fs::create_hard_link(deb.path(), cache / "debs" / deb.path().filename(), linked);
        if (linked) {
            fs::copy_file(deb.path(), cache / "debs" / deb.path().filename());
        }
    }
    return cache;
}

std::map<std::string, std::string> snapshot(const fs::path& root, Times times)
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{root}) {
        struct stat status {};
        // lstat describes a link itself, so a dangling one is recorded and not an error.
        if (::lstat(entry.path().c_str(), &status) != 0) {
            test::throw_errno("lstat " + entry.path().string());
        }
        std::string contents;
        if (S_ISREG(status.st_mode)) {
            contents = test::read_file(entry.path());
        } else if (S_ISLNK(status.st_mode)) {
            contents = fs::read_symlink(entry.path()).string();
        }
        // st_mode carries the file type along with the permissions: a regular file of mode 0644
        // gives 33188, so a file replaced by a directory shows up.
        std::string recorded = std::to_string(status.st_mode) + " ";
        if (times == Times::recorded) {
            recorded += std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                        std::to_string(status.st_mtim.tv_nsec) + " ";
        }
        // std::hash need only agree with itself within one run of a program, so compare snapshots
        // taken by the same process and do not store them.
        entries[fs::relative(entry.path(), root).string()] =
            recorded + std::to_string(std::hash<std::string>{}(contents));
    }
    return entries;
}

// `root_` is formed from `temp_`, which must therefore stay declared before it. `package_` takes
// the build's package name whatever `packed` is; for a tarball with another top directory, call
// set_package.
IsolatedRoot::IsolatedRoot(RootKind kind, const fs::path& packed)
    : root_{fs::path{temp_.path()} / "root"}, package_{"/opt/" + package_name()}
{
    test::make_directories(root_);
    switch (kind) {
    case RootKind::machine_c_library:
        replicate_all(c_library_files(), root_);
        break;
    case RootKind::debian11:
        unpack_debian({"bullseye", "openssl"}, root_);
        break;
    case RootKind::debian12:
        unpack_debian({"bookworm"}, root_);
        break;
    case RootKind::debian13:
        unpack_debian({"trixie", "libnss-systemd", "openssl"}, root_);
        // Has to follow the unpacking, since it edits files that the tarball brings.
        set_up_debian13(root_);
        break;
    case RootKind::musl_only:
        replicate_all(musl_files(), root_);
        break;
    case RootKind::empty:
        break;
    }
    // spawn mounts onto proc and dev/shm, and a mount needs its target to exist, even in an
    // otherwise empty root.
    for (const char* directory : {"dev/shm", "proc", "opt", "srv", "tmp", "usr/local/bin"}) {
        test::make_directories(root_ / directory);
    }
    // Mode 1777, so that a child that has dropped to another user can still write there.
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    if (!fs::exists(fs::symlink_status(root_ / "dev/null"))) {
        // A plain file is enough as the target onto which spawn binds the real device.
        test::write_file(root_ / "dev/null", "");
    }
    const Finished unpacked = run_host({"tar", "-xzf", packed.string(), "-C", (root_ / "opt").string()});
    if (!unpacked.succeeded()) {
        throw std::runtime_error("cannot unpack the tarball: " + unpacked.describe());
    }
}

Child::Options IsolatedRoot::spawn(const Options& options) const
{
    // The steps are formed here: the child after fork makes no allocations of its own. Mounts
    // made in the child stay in its namespace and go with it.
    const std::string root = root_.string();
    // Must come first: the mounts that follow would otherwise be made in the host's namespace.
    std::vector<test::IsolationStep> steps{test::private_mounts()};
    if (options.private_network) {
        steps.push_back(test::private_network(*options.private_network));
    }
    if (options.proc) {
        steps.push_back(test::mount_file_system("proc", root + "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC));
    }
    // The source is the host's device, so this has to happen before enter_root hides it.
    steps.push_back(test::bind_mount("/dev/null", root + "/dev/null"));
    // multiprocessing's locks and queues live in shared memory.
    steps.push_back(test::mount_file_system("tmpfs", root + "/dev/shm", MS_NOSUID | MS_NODEV, "mode=1777,size=16m"));
    if (options.read_only) {
        // The directory is given as the root names it, with a leading slash, and is joined to the
        // host's name of the root. That name is of use only before enter_root.
        steps.push_back(test::read_only(root + *options.read_only));
    }
    steps.push_back(test::enter_root(root));
    if (options.user) {
        // Comes last because mounting and chroot need privileges that the new user lacks. Without
        // an `ambient_capability`, -1 stands for none; without a `user`, the capability is not
        // looked at.
        steps.push_back(test::drop_to(*options.user, options.ambient_capability.value_or(-1)));
    }
    return {.program = options.program,
            .argv = options.argv,
            .env = options.env,
            .cwd = options.cwd, // entered after the set-up, inside the root
            .setup = [steps = std::move(steps)] { return test::run_isolation(steps); }};
}

void expect_serves_health_and_stops_on_sigterm(Child& child)
{
    using namespace std::chrono_literals;
    // The server picks up requests only once it has announced itself, and the announcement is also
    // where the port comes from.
    const std::optional<std::string> listening = child.wait_for_line(test::listening_announcement, 60s);
    // ASSERT_TRUE returns from this helper alone, so a caller that must not go on has to check for
    // a fatal failure itself.
    ASSERT_TRUE(listening.has_value()) << child.finish(5s).describe();
    // An equal pid shows that the process the test started is the server itself, not a parent of
    // it, so the signal below reaches the right process.
    EXPECT_NE(listening->find("(pid " + std::to_string(child.pid()) + ")"), std::string::npos) << *listening;
    // The request is made from the test's own process, so a child in a private network namespace
    // would not be reachable here.
    const std::string response = test::http_get(test::announced_port(*listening), "/health");
    EXPECT_TRUE(response.starts_with("HTTP/1.0 200 ")) << response;
    EXPECT_NE(response.find("{\"status\": \"ok\", \"pid\": " + std::to_string(child.pid()) + "}"), std::string::npos)
        << response;
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    // Success here means that the server handled the signal and exited by itself; death from an
    // unhandled SIGTERM would not give status 0.
    const Finished finished = child.finish(30s);
    EXPECT_TRUE(finished.succeeded()) << finished.describe();
    EXPECT_NE(finished.out.find("stopped by SIGTERM"), std::string::npos) << finished.describe();
}

} // namespace movra::package_test
