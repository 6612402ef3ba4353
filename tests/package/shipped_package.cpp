#include "shipped_package.h"

#include <grp.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/errno_error.h"
#include "support/files.h"

extern char** environ;

namespace movra::package_test {

namespace {

// Statuses with which a child reports the step of entering its root that failed.
enum SetupStep : int {
    step_unshare = test::first_setup_status,
    step_private,
    step_proc,
    step_dev_null,
    step_dev_shm,
    step_read_only,
    step_chroot,
    step_user,
};
static_assert(step_user <= test::last_setup_status);

// Makes `path` (absolute, a name of this machine) exist inside `root` as it exists here: links
// as the same links (and what they lead to), directories as directories, files copied.
void replicate(const fs::path& path, const fs::path& root)
{
    fs::path here = "/";
    for (const fs::path& part : path.relative_path()) {
        here /= part;
        const fs::path inside = root / here.relative_path();
        const fs::file_status status = fs::symlink_status(here);
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(here);
            if (!fs::is_symlink(fs::symlink_status(inside))) {
                fs::create_symlink(target, inside);
            }
            here = (target.is_absolute() ? target : here.parent_path() / target).lexically_normal();
            replicate(here, root);
        } else if (fs::is_directory(status)) {
            fs::create_directories(inside);
        } else if (fs::is_regular_file(status) && !fs::exists(fs::symlink_status(inside))) {
            fs::copy_file(here, inside);
        }
    }
}

Strings lines_of(const std::string& text)
{
    Strings lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with('/') && line != "/.") {
            lines.push_back(line);
        }
    }
    return lines;
}

Strings read_c_library_files()
{
    return fs::exists(MOVRA_C_LIBRARY_LIST) ? lines_of(test::read_file(MOVRA_C_LIBRARY_LIST)) : Strings{};
}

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
    Strings command{std::string{MOVRA_SOURCE_DIR} + "/tools/test-root"};
    command.insert(command.end(), request.begin(), request.end());
    const Finished made = run_host(command, {}, std::chrono::seconds{600});
    if (!made.succeeded()) {
        throw std::runtime_error("no Debian root: " + made.describe());
    }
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
        edited += (line.starts_with("passwd:") ? "passwd:         files systemd" : line) + "\n";
    }
    test::write_file(root / "etc/nsswitch.conf", edited);
    std::string passwd = test::read_file(root / "etc/passwd");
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
    return lines_of(listed.out);
}

} // namespace

const Strings& c_library_files()
{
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
    return package_dir().filename().string();
}

Finished run_host(const Strings& argv, const Strings& extra_env, std::chrono::seconds limit)
{
    Strings env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return test::run({.program = argv.front(), .argv = argv, .env = env, .search_path = true}, limit);
}

std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{root}) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) {
            test::throw_errno("lstat " + entry.path().string());
        }
        std::string contents;
        if (S_ISREG(status.st_mode)) {
            contents = test::read_file(entry.path());
        } else if (S_ISLNK(status.st_mode)) {
            contents = fs::read_symlink(entry.path()).string();
        }
        entries[fs::relative(entry.path(), root).string()] =
            std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
            std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + " " +
            std::to_string(std::hash<std::string>{}(contents));
    }
    return entries;
}

std::string isolation_refused()
{
    // A child tries what every run in a root needs; the parent only reads its status.
    const pid_t child = ::fork();
    if (child < 0) {
        test::throw_errno("fork");
    }
    if (child == 0) {
        const bool works = ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount("none", "/tmp", "tmpfs", 0, "size=4k") == 0 && ::chroot("/") == 0;
        ::_exit(works ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "this machine refuses a private mount namespace, a mount or chroot (unshare(CLONE_NEWNS), mount, "
               "chroot), which a root of its own needs";
    }
    return {};
}

IsolatedRoot::IsolatedRoot(RootKind kind) : root_{fs::path{temp_.path()} / "root"}, package_{"/opt/" + package_name()}
{
    fs::create_directories(root_);
    switch (kind) {
    case RootKind::machine_c_library:
        replicate_all(c_library_files(), root_);
        break;
    case RootKind::debian11:
        unpack_debian({"bullseye"}, root_);
        break;
    case RootKind::debian13:
        unpack_debian({"trixie", "libnss-systemd"}, root_);
        set_up_debian13(root_);
        break;
    case RootKind::musl_only:
        replicate_all(musl_files(), root_);
        break;
    case RootKind::empty:
        break;
    }
    for (const char* directory : {"dev/shm", "proc", "opt", "srv", "tmp", "usr/local/bin"}) {
        fs::create_directories(root_ / directory);
    }
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    if (!fs::exists(fs::symlink_status(root_ / "dev/null"))) {
        test::write_file(root_ / "dev/null", "");
    }
    const Finished unpacked = run_host({"tar", "-xzf", tarball().string(), "-C", (root_ / "opt").string()});
    if (!unpacked.succeeded()) {
        throw std::runtime_error("cannot unpack the tarball: " + unpacked.describe());
    }
}

Child::Options IsolatedRoot::spawn(const Options& options) const
{
    // The paths are formed here: the child after fork makes no allocations of its own.
    const std::string root = root_.string();
    const std::string proc = root + "/proc";
    const std::string dev_null = root + "/dev/null";
    const std::string dev_shm = root + "/dev/shm";
    const std::optional<std::string> read_only =
        options.read_only ? std::optional{root + *options.read_only} : std::nullopt;
    const std::optional<uid_t> user = options.user;
    const bool with_proc = options.proc;
    return {.program = options.program,
            .argv = options.argv,
            .env = options.env,
            .cwd = options.cwd, // entered after the set-up below, inside the root
            .setup = [root, proc, dev_null, dev_shm, read_only, user, with_proc] {
                // Mounts made here stay in the child's namespace and go with it.
                if (::unshare(CLONE_NEWNS) != 0) {
                    return int{step_unshare};
                }
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    return int{step_private};
                }
                if (with_proc &&
                    ::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                    return int{step_proc};
                }
                if (::mount("/dev/null", dev_null.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    return int{step_dev_null};
                }
                // multiprocessing's locks and queues live in shared memory.
                if (::mount("shm", dev_shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m") != 0) {
                    return int{step_dev_shm};
                }
                if (read_only) {
                    if (::mount(read_only->c_str(), read_only->c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                        ::mount(nullptr, read_only->c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                        return int{step_read_only};
                    }
                }
                if (::chroot(root.c_str()) != 0) {
                    return int{step_chroot};
                }
                if (user) {
                    if (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0 ||
                        ::getuid() != *user || ::geteuid() != *user) {
                        return int{step_user};
                    }
                }
                return 0;
            }};
}

} // namespace movra::package_test
