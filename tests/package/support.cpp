/*
 * Runs programs as child processes for the package tests, gathers their output, and builds a
 * directory tree in which such a child can run under chroot. A Spawn goes to Child, which forks,
 * lets the setup function prepare the child and executes the program; the parent reads both pipes
 * through pump until finish reaps the child and hands over a Finished. IsolatedRoot fills a
 * temporary directory, unpacks the tarball there with run_host, and its spawn supplies the setup
 * that mounts and enters the tree. Past the fork, the child reports a failed step by its exit
 * status, since an exception could not reach the parent.
 */
#include "support.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace movra::package_test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The result borrows the strings' own buffers: it is valid only while `strings` lives unchanged.
// The closing null pointer is what execve takes as the end of the list.
std::vector<char*> pointers(const Strings& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (const std::string& text : strings) {
        result.push_back(const_cast<char*>(text.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

// Statuses with which a child reports the set-up step that failed, far from any program's own.
enum SetupStep : int {
    // The values count up from here, so step_exec is 119. Finished::describe tests the range from
    // the first to the last, so a new step belongs between them.
    step_streams = 110,
    step_unshare,
    step_private,
    step_proc,
    step_dev_null,
    step_read_only,
    step_chroot,
    step_chdir,
    step_user,
    step_exec,
};

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Makes `path` (absolute, a name of this machine) exist inside `root` as it exists here: links
// as the same links (and what they lead to), directories as directories, files copied.
void replicate(const fs::path& path, const fs::path& root)
{
    fs::path here = "/";
    for (const fs::path& part : path.relative_path()) {
        // With /lib a link to usr/lib, the path /lib/x/libc.so.6 first makes the link, then `here`
        // becomes /usr/lib, the recursion makes that directory, and the loop goes on with
        // /usr/lib/x.
        here /= part;
        const fs::path inside = root / here.relative_path();
        const fs::file_status status = fs::symlink_status(here);
        if (fs::is_symlink(status)) {
            // The link keeps its text unchanged, so after chroot an absolute target leads to the
            // copy inside the root.
            const fs::path target = fs::read_symlink(here);
            // Paths share their leading parts, so the link may already be there, and
            // create_symlink throws on an existing name.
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

Strings read_c_library_files()
{
    for (const char* list : {"/var/lib/dpkg/info/libc6:amd64.list", "/var/lib/dpkg/info/libc6.list"}) {
        if (fs::exists(list)) {
            Strings files;
            std::istringstream lines{read_text(list)};
            for (std::string line; std::getline(lines, line);) {
                // "/." is the record of the root directory itself, which has nothing to copy.
                if (line.starts_with('/') && line != "/.") {
                    files.push_back(line);
                }
            }
            return files;
        }
    }
    return {};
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

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable string. An
    // unset or empty TMPDIR gives /tmp.
    std::string pattern = std::string{base != nullptr && *base != '\0' ? base : "/tmp"} + "/movra-package.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

bool Finished::succeeded() const
{
    return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string Finished::describe() const
{
    std::string text = timed_out ? "timed out; " : "";
    if (WIFEXITED(wait_status)) {
        text += "exit status " + std::to_string(WEXITSTATUS(wait_status));
    } else if (WIFSIGNALED(wait_status)) {
        text += "killed by signal " + std::to_string(WTERMSIG(wait_status));
    }
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) >= step_streams && WEXITSTATUS(wait_status) <= step_exec) {
        text += " (a set-up step before the exec failed)";
    }
    return text + "\nstdout:\n" + out + "\nstderr:\n" + err;
}

Child::Child(const Spawn& spawn)
{
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    // Close-on-exec keeps the original pipe ends out of the executed program; the copies that dup2
    // makes on 1 and 2 do not carry the flag and stay open.
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    std::vector<char*> argv = pointers(spawn.argv);
    std::vector<char*> env = pointers(spawn.env);
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    // The child leaves this block only by execve or _exit, so it never returns into the test, and
    // it does not run the parent's exit handlers or flush its copied stdio buffers.
    if (pid_ == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
            ::dup2(err[1], STDERR_FILENO) < 0) {
            ::_exit(step_streams);
        }
        // A signal mask survives both fork and exec, so signals blocked in the parent would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (spawn.setup) {
            if (const int failed = spawn.setup(); failed != 0) {
                ::_exit(failed);
            }
        }
        ::execve(spawn.program.c_str(), argv.data(), env.data());
        ::_exit(step_exec);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, end of file arrives once the last writer is gone;
    // otherwise pump would wait on pipes that its own process holds open.
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Child::~Child()
{
    // finish sets pid_ to -1 after reaping. Without this test, kill would take -1 as every process
    // it may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (const int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool Child::pump(std::chrono::milliseconds limit)
{
    // poll ignores negative descriptors and leaves their revents at 0, so a stream already closed
    // needs no case of its own.
    std::array<pollfd, 2> fds{pollfd{.fd = out_fd_, .events = POLLIN, .revents = 0},
                              pollfd{.fd = err_fd_, .events = POLLIN, .revents = 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    // A negative time-out would wait forever; both callers pass only a positive remainder.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
    // An interrupted poll leaves revents at 0, so the loop below reads nothing and the caller
    // works out its remaining time again.
    if (ready < 0 && errno != EINTR) {
        fail("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // A hang-up also sets revents, without POLLIN; the read then returns 0 and the stream is
        // closed.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        std::array<char, 65536> buffer{};
        const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got > 0) {
            (i == 0 ? out_ : err_).append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

std::optional<std::string> Child::wait_for_line(std::string_view needle, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Only whole lines are examined. With "a\nready 1\nrea" in out_, scanned_ goes from 0 to 2
        // to 10, and "rea" waits for its newline. scanned_ outlives the call, so the next search
        // starts after the line returned here.
        for (std::size_t end = out_.find('\n', scanned_); end != std::string::npos; end = out_.find('\n', scanned_)) {
            std::string line = out_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.find(needle) != std::string::npos) {
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The lines are searched before this test, so those that came with the last read are still
        // found. pump also drains stderr, so a child that writes much there does not block on a
        // full pipe.
        if (left.count() <= 0 || out_fd_ < 0 || !pump(left)) {
            return std::nullopt;
        }
    }
}

Finished Child::finish(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    Finished finished;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // The kill lets the waitpid below return; what was read so far still goes into the
            // result.
            finished.timed_out = true;
            ::kill(pid_, SIGKILL);
            break;
        }
        if (!pump(left)) {
            break;
        }
    }
    if (::waitpid(pid_, &finished.wait_status, 0) != pid_) {
        fail("waitpid");
    }
    // The pid may be reused once reaped, so the destructor must not signal it.
    pid_ = -1;
    finished.out = std::move(out_);
    finished.err = std::move(err_);
    return finished;
}

Finished run_host(const Strings& argv, const Strings& extra_env, std::chrono::seconds limit)
{
    Strings env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The search path of this machine finds the program, as a shell would.
    std::string program = argv.front();
    // A name with a slash is used as given. A bare one takes the first match in these three
    // directories, not in PATH; argv[0] keeps the name the caller wrote.
    if (program.find('/') == std::string::npos) {
        for (const std::string directory : {"/usr/local/bin", "/usr/bin", "/bin"}) {
            if (::access((directory + "/" + program).c_str(), X_OK) == 0) {
                program = directory + "/" + program;
                break;
            }
        }
    }
    Child child{{.program = program, .argv = argv, .env = env, .setup = {}}};
    return child.finish(limit);
}

std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    // The iterator does not descend into linked directories, and `root` itself gets no entry.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{root}) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) {
            fail("lstat " + entry.path().string());
        }
        std::string contents;
        if (S_ISREG(status.st_mode)) {
            contents = read_text(entry.path());
        } else if (S_ISLNK(status.st_mode)) {
            contents = fs::read_symlink(entry.path()).string();
        }
        // st_mode holds type and permissions and prints in decimal: a regular file of mode 0644
        // gives 33188. std::hash promises equal results only within one run of the program, so
        // snapshots must not be stored for a later one.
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
        fail("fork");
    }
    if (child == 0) {
        // The order matters: the mounts are made private before the tmpfs goes onto /tmp, so it
        // does not spread to the parent's namespace. All of this ends with the child.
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

// temp_ is declared before root_, so its path exists when root_ is built from it.
IsolatedRoot::IsolatedRoot() : root_{temp_.path() / "root"}, package_{"/opt/" + package_name()}
{
    fs::create_directories(root_);
    for (const std::string& file : c_library_files()) {
        replicate(file, root_);
    }
    for (const char* directory : {"dev", "proc", "opt", "srv", "usr/local/bin"}) {
        fs::create_directories(root_ / directory);
    }
    // A bind mount of a file needs a file to cover, so an empty one is made here.
    std::ofstream{root_ / "dev/null"};
    const Finished unpacked = run_host({"tar", "-xzf", tarball().string(), "-C", (root_ / "opt").string()});
    if (!unpacked.succeeded()) {
        throw std::runtime_error("cannot unpack the tarball: " + unpacked.describe());
    }
}

Spawn IsolatedRoot::spawn(const Options& options) const
{
    const std::string root = root_.string();
    // The lambda holds copies of the path and options, so it may outlive both arguments, but the
    // directory must still exist when it runs. The int{...} conversions give every return the same
    // type, as deduction requires.
    return {.program = options.program, .argv = options.argv, .env = options.env, .setup = [root, options] {
                // Mounts made here stay in the child's namespace and go with it.
                if (::unshare(CLONE_NEWNS) != 0) {
                    return int{step_unshare};
                }
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    return int{step_private};
                }
                // Until chroot the paths are the host's, so the mounts come first and their
                // targets start with `root`; the host's /dev/null could not be named afterwards.
                if (::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                    return int{step_proc};
                }
                if (::mount("/dev/null", (root + "/dev/null").c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    return int{step_dev_null};
                }
                if (options.read_only) {
                    const std::string directory = root + *options.read_only;
                    // The first bind ignores a read-only flag; only remounting the new mount
                    // applies it.
                    if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                        ::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                        return int{step_read_only};
                    }
                }
                if (::chroot(root.c_str()) != 0) {
                    return int{step_chroot};
                }
                // chroot leaves the working directory where it was, outside the new root, until
                // this call.
                if (::chdir(options.cwd.c_str()) != 0) {
                    return int{step_chdir};
                }
                // Groups go first, since setuid gives up the right to change them. The same number
                // serves as uid and gid.
                if (options.user) {
                    const uid_t user = *options.user;
                    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0 ||
                        ::getuid() != user || ::geteuid() != user) {
                        return int{step_user};
                    }
                }
                return 0;
            }};
}

Strings values_of(std::string_view output, std::string_view name)
{
    Strings values;
    const std::string prefix = std::string{name} + ": ";
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        // A last line without a newline empties the view and ends the loop. For the name "port",
        // the output "port: 80\nhost: a\nport: 81" gives 80 and 81.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.starts_with(prefix)) {
            values.emplace_back(line.substr(prefix.size()));
        }
    }
    return values;
}

} // namespace movra::package_test
