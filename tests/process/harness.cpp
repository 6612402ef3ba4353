/*
 * Starts a launcher as a child process with chosen descriptors and turns what it leaves behind
 * into an Outcome. Output and the probe's report go to in-memory files, not pipes, so run() can
 * wait first and read afterwards without the child blocking on a full pipe. When the build names
 * an emulator, run() wraps the command in it. parse_report decodes the report, and an empty one
 * means that the probe wrote nothing. The ProbePackageTest helpers build launches and the values
 * expected from them.
 */
#include "harness.h"

#include "support/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/errno_error.h"

namespace movra::test {

namespace {

// The test's own descriptors for a child stay out of the range that the child's are placed in
// (0-2, 8 and 9), so that a glance at a descriptor number tells which is which.
constexpr int first_private_fd = 20;

// Takes over fd: it is closed here, so the caller must go on with the returned descriptor alone. A
// plain F_DUPFD would drop the close-on-exec flag.
int move_high(int fd)
{
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, first_private_fd);
    if (high < 0) {
        throw_errno("fcntl F_DUPFD_CLOEXEC");
    }
    ::close(fd);
    return high;
}

int anonymous_file(const char* name)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        throw_errno("memfd_create");
    }
    return move_high(fd);
}

// Reads by explicit offset from 0. The child's descriptor shares this file's position, so a plain
// read would begin where the child stopped writing and find nothing.
std::string read_whole(int fd)
{
    std::string contents;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            throw_errno("pread");
        }
        if (got == 0) {
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
}

std::uint64_t parse_hex(const std::string& text)
{
    return text.empty() ? 0 : std::stoull(text, nullptr, 16);
}

// A record is a key, a space, the value's length in decimal, a newline, the value and a newline;
// the length lets a value hold newlines itself. In "pid 3\n123\n" the space is at 3, the newline
// at 5, the value starts at 6 and the next record at 10. Unknown keys are skipped.
std::optional<ProbeReport> parse_report(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    ProbeReport report;
    bool ended = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        const std::size_t newline = text.find('\n', space);
        // Without a space the newline search starts at npos and fails too, so both positions are
        // known to be good before substr uses them.
        if (space == std::string::npos || newline == std::string::npos) {
            throw std::runtime_error("probe report cut short");
        }
        const std::string key = text.substr(at, space - at);
        const std::size_t length = std::stoul(text.substr(space + 1, newline - space - 1));
        std::string value = text.substr(newline + 1, length);
        at = newline + 1 + length + 1;
        if (key == "pid") {
            report.pid = std::stol(value);
        } else if (key == "ppid") {
            report.ppid = std::stol(value);
        } else if (key == "arg") {
            report.argv.push_back(std::move(value));
        } else if (key == "env") {
            report.env.push_back(std::move(value));
        } else if (key.starts_with("fd")) {
            // The rest of the key is dropped, so an index into fds is the order in which the
            // records came.
            report.fds.push_back(std::move(value));
        } else if (key == "open") {
            report.open_fds.push_back(std::stoi(value));
        } else if (key == "cwd") {
            report.cwd = std::move(value);
        } else if (key == "sigign") {
            report.ignored_signals = parse_hex(value);
        } else if (key == "sigblk") {
            report.blocked_signals = parse_hex(value);
        } else if (key == "end") {
            ended = true;
        }
    }
    // A value cut off by the end of the text passes the loop: substr returns what is there and at
    // moves past the end. The missing end record gives it away.
    if (!ended) {
        throw std::runtime_error("probe report has no end record");
    }
    return report;
}

// The command that runs the launcher under test, fixed at build time; empty when it runs natively.
const std::vector<std::string>& emulator_command()
{
    static const std::vector<std::string> command{
#ifdef MOVRA_LAUNCHER_EMULATOR
        MOVRA_LAUNCHER_EMULATOR
#endif
    };
    return command;
}

// The descriptor that a stream of a case is placed from: `capture` or the pipe without a reader,
// or a file opened here for it (kept in `opened`, closed once the child has started); -1 for a
// stream that is closed.
int stream_source(Stream mode, int capture_fd, int broken_fd, std::vector<int>& opened)
{
    const auto open_file = [&](const char* path, int flags) {
        const int fd = ::open(path, flags | O_CLOEXEC);
        if (fd < 0) {
            throw_errno(std::string{"open "} + path);
        }
        opened.push_back(fd);
        return fd;
    };
    switch (mode) {
    case Stream::capture:
        return capture_fd;
    case Stream::broken_pipe:
        return broken_fd;
    case Stream::read_only:
        return open_file("/dev/null", O_RDONLY);
    case Stream::full:
        return open_file("/dev/full", O_WRONLY);
    case Stream::path_only:
        return open_file("/dev/zero", O_PATH);
    case Stream::closed:
        return -1;
    }
    return -1;
}

} // namespace

// The exit status counts only after a normal exit. A child killed by signal 9 has wait status 9,
// whose exit-status bits are 0, and would otherwise pass as exited_with(0).
bool Outcome::exited_with(int status) const
{
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == status;
}

bool Outcome::killed_by(int signal_number) const
{
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number;
}

std::string Outcome::describe() const
{
    std::string text;
    if (WIFEXITED(wait_status)) {
        text = "exited with " + std::to_string(WEXITSTATUS(wait_status));
        // The hint goes by the number alone, so a program that itself exits with a status in this
        // range gets it too.
        if (WEXITSTATUS(wait_status) >= streams_failed_status && WEXITSTATUS(wait_status) <= last_setup_status) {
            text += " (the child's own set-up failed before the exec: see spawn.h)";
        }
    } else if (WIFSIGNALED(wait_status)) {
        text = std::string{"killed by "} + ::sigabbrev_np(WTERMSIG(wait_status));
    } else {
        text = "wait status " + std::to_string(wait_status);
    }
    return text + "; stdout [" + out + "] stderr [" + err + "]" + (probe ? "; probe ran" : "; probe did not run");
}

Outcome run(const Launch& launch)
{
    const int out_fd = anonymous_file("stdout");
    const int err_fd = anonymous_file("stderr");
    const int report_fd = anonymous_file("report");
    const int command_fd = anonymous_file("command");
    // Without a probe_status the command file stays empty. Writing the digits moves the position
    // that the child will share, so it goes back to 0 or a plain read there would meet the end of
    // the file.
    if (launch.probe_status) {
        const std::string status = std::to_string(*launch.probe_status);
        if (::write(command_fd, status.data(), status.size()) != static_cast<ssize_t>(status.size())) {
            throw_errno("write");
        }
        ::lseek(command_fd, 0, SEEK_SET);
    }
    // The read end is gone before the launcher starts, so its first write meets no reader.
    int broken[2];
    if (::pipe2(broken, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    ::close(broken[0]);
    broken[1] = move_high(broken[1]);

    // A cross-built launcher runs as the emulator's guest; the emulator's -0 sets the guest's argv[0].
    std::string program = launch.program;
    std::vector<std::string> command = launch.argv;
    if (!emulator_command().empty()) {
        if (launch.argv.empty()) {
            throw std::runtime_error("the emulator cannot start the launcher without an argv[0]");
        }
        program = emulator_command().front();
        command = emulator_command();
        // With the emulator emu, program /p and argv {a, b}, the command becomes emu -0 a /p b.
        // The launch's argv[0] moves behind -0 and is left out of the rest, which is why an empty
        // argv is refused above.
        command.insert(command.end(), {"-0", launch.argv.front(), launch.program});
        command.insert(command.end(), launch.argv.begin() + 1, launch.argv.end());
    }
    // Descriptors 0 to 2 as the case says, the probe's command and report descriptors, and
    // nothing else of the test runner.
    std::vector<int> opened;
    const int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (dev_null < 0) {
        throw_errno("open /dev/null");
    }
    opened.push_back(dev_null);
    ChildProgram child = launch; // the program part; the streams are placed below
    child.program = program;
    child.argv = command;
    // stream_source adds to opened while this list is evaluated, so those files can be closed only
    // after the start; the child has its own copies by then.
    const pid_t pid = start_process(child, {{0, stream_source(launch.stdin_mode, dev_null, broken[1], opened)},
                                            {1, stream_source(launch.stdout_mode, out_fd, broken[1], opened)},
                                            {2, stream_source(launch.stderr_mode, err_fd, broken[1], opened)},
                                            {8, command_fd},
                                            {9, report_fd}});
    for (const int fd : opened) {
        ::close(fd);
    }
    ::close(broken[1]);

    Outcome outcome;
    outcome.pid = pid;
    // A signal handled in the test runner can interrupt the wait; only that failure is retried.
    while (::waitpid(pid, &outcome.wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno("waitpid");
        }
    }
    outcome.out = read_whole(out_fd);
    outcome.err = read_whole(err_fd);
    outcome.probe = parse_report(read_whole(report_fd));
    for (const int fd : {out_fd, err_fd, report_fd, command_fd}) {
        ::close(fd);
    }
    return outcome;
}

// The launcher's path is also argv[0], so forwarded begins at argv[1]. A caller's env replaces the
// default whole, the home entry included.
Launch ProbePackageTest::launch(std::vector<std::string> forwarded, std::vector<std::string> env) const
{
    Launch result;
    result.program = package.launcher();
    result.argv = {package.launcher()};
    result.argv.insert(result.argv.end(), forwarded.begin(), forwarded.end());
    result.env = std::move(env);
    return result;
}

// The home here has to match the one in launch()'s default env, or the expected block no longer
// fits such a launch.
std::vector<std::string> ProbePackageTest::plain_block(const std::string& bundle_root)
{
    return handed_on_block(bundle_root, "/home/user/" + std::string{server_home_directory_name},
                           {entry(user_home_variable, "/home/user")});
}

std::vector<std::string> ProbePackageTest::interpreter_argv(const std::vector<std::string>& forwarded) const
{
    std::vector<std::string> argv{package.interpreter(), package.script()};
    argv.insert(argv.end(), forwarded.begin(), forwarded.end());
    return argv;
}

// The view points into emulator_command's static vector, so it stays valid after the call. It
// holds the first word only, without the emulator's further arguments.
std::string_view launcher_emulator()
{
    return emulator_command().empty() ? std::string_view{} : std::string_view{emulator_command().front()};
}

} // namespace movra::test
