/*
 * Starts a program in a forked child with exactly the descriptors, signal state and environment
 * asked for, then collects its output under a deadline. start_process checks the request, looks up
 * the program and builds the argv and env arrays before the fork; become_process runs in the child
 * and leaves only by execve or _exit. Child keeps the read ends of two pipes, which only pump
 * reads. wait_for_line and finish both drive pump and share its buffers, and finish moves those
 * buffers out and gives up the pid, so it has to be the last call.
 */
#include "support/spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/c_strings.h"
#include "support/errno_error.h"

namespace movra::test {

namespace {

using Clock = std::chrono::steady_clock;

void make_pipe(std::array<int, 2>& ends)
{
    // Close-on-exec keeps these ends out of programs started by another fork and exec in the test
    // process; a stray write end would hold back the end of file that finish waits for.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
}

// `program` as execve should take it: with search_path and no "/" in it, the first executable of
// that name in the PATH of `env` (the usual directories when it has none); else as given.
std::string program_path(const ChildProgram& options)
{
    if (!options.search_path || options.program.find('/') != std::string::npos) {
        return options.program;
    }
    std::string_view search = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& entry : options.env) {
        // There is no break, so the last PATH entry wins when there are several.
        if (entry.starts_with("PATH=")) {
            search = std::string_view{entry}.substr(std::string_view{"PATH="}.size());
        }
    }
    while (!search.empty()) {
        const std::size_t colon = search.find(':');
        const std::string_view directory = search.substr(0, colon);
        // Drops the directory and its colon, or all the rest when no colon is left: "/a:/b" yields
        // "/a", then "/b", then the loop ends.
        search.remove_prefix(colon == std::string_view::npos ? search.size() : colon + 1);
        const std::string candidate = std::string{directory} + "/" + options.program;
        // An empty element, as in "/a::/b", is skipped and not taken as the working directory.
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // With nothing found the bare name goes to execve, which does no PATH search of its own.
    return options.program;
}

void write_error(std::string_view text)
{
    static_cast<void>(::write(STDERR_FILENO, text.data(), text.size()));
}

// A request places at most this many descriptors, each below the limit.
constexpr std::size_t max_placements = 16;
// Exclusive: targets run from 0 to 63, which is also the index range of `kept` in become_process.
constexpr int descriptor_limit = 64;

// Only async-signal-safe calls from here on: the child of a fork runs them.
[[noreturn]] void become_process(const ChildProgram& request, const DescriptorPlacements& descriptors,
                                 const std::string& program, char* const* argv, char* const* env)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // execve resets caught signals but keeps ignored ones, so whatever the test ignores has to be
    // undone by hand. The calls for SIGKILL and SIGSTOP fail, which changes nothing, as their
    // action is fixed.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    for (const int signal_number : request.ignored_signals) {
        ::sigaction(signal_number, &ignore_action, nullptr);
    }
    // The mask survives fork and execve, so it is replaced as a whole and not added to.
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signal_number : request.blocked_signals) {
        sigaddset(&mask, signal_number);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);

    // Every source is parked above the highest target first, so that no target overwrites a
    // source still to be used.
    int park_at = 0;
    // Targets 0, 1 and 2 give park_at 3, and F_DUPFD_CLOEXEC then picks the lowest free descriptor
    // from 3 up.
    for (const auto& placement : descriptors) {
        park_at = std::max(park_at, placement.first + 1);
    }
    // Fixed arrays because the heap is off limits after fork; start_process has already refused
    // more than max_placements.
    std::array<int, max_placements> parked{};
    for (std::size_t index = 0; index < descriptors.size(); ++index) {
        const int source = descriptors[index].second;
        // Example: the pairs {1, 5} and {5, 1} swap two descriptors. Copying 5 onto 1 at once
        // would lose the old 1; parked at 6 and above, both are still there for the dup2 calls.
        parked[index] = source < 0 ? -1 : ::fcntl(source, F_DUPFD_CLOEXEC, park_at);
        if (source >= 0 && parked[index] < 0) {
            ::_exit(streams_failed_status);
        }
    }
    std::array<bool, descriptor_limit> kept{};
    for (std::size_t index = 0; index < descriptors.size(); ++index) {
        const int target = descriptors[index].first;
        if (parked[index] >= 0) {
            // dup2 makes its copy without close-on-exec, so the target stays open across execve
            // although the parked copy was marked.
            if (::dup2(parked[index], target) < 0) {
                ::_exit(streams_failed_status);
            }
            kept[static_cast<std::size_t>(target)] = true;
        } else {
            ::close(target);
        }
    }
    // Everything else goes, the parked copies included; without close_range, one by one.
    int from = 0;
    // Closes the gaps between kept descriptors. The extra turn at descriptor_limit flushes the
    // last gap, and the test for it comes first so that `kept` is not indexed past its end. With
    // 0, 1 and 2 kept, `from` reaches 3 and that turn closes 3 to 63.
    for (int fd = 0; fd <= descriptor_limit; ++fd) {
        if (fd == descriptor_limit || kept[static_cast<std::size_t>(fd)]) {
            if (fd > from && ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1), 0) != 0) {
                for (int each = from; each < fd; ++each) {
                    ::close(each);
                }
            }
            from = fd + 1;
        }
    }
    // No target lies at or above the limit, so this range needs no look at `kept`.
    if (::close_range(static_cast<unsigned>(descriptor_limit), ~0U, 0) != 0) {
        rlimit open_files{};
        const int limit = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY
                              ? static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, 65536))
                              : 65536;
        for (int each = descriptor_limit; each < limit; ++each) {
            ::close(each);
        }
    }

    // Runs before the chdir, so relative paths in the hook still start from the test's own
    // directory.
    if (request.setup) {
        if (const int failed = request.setup(); failed != 0) {
            ::_exit(failed);
        }
    }
    if (!request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) {
        ::_exit(cwd_failed_status);
    }
    ::execve(program.c_str(), argv, env);
    // Said on standard error, which may be a pipe without a reader: the status must still tell.
    ::signal(SIGPIPE, SIG_IGN);
    // Written in pieces, since joining them into one string would allocate.
    write_error("spawn: cannot execute ");
    write_error(program);
    write_error("\n");
    ::_exit(exec_failed_status);
}

} // namespace

bool Finished::exited() const
{
    // A child that ended by itself just before the kill can have a normal wait status; it still
    // counts as timed out, not as exited.
    return !timed_out && WIFEXITED(wait_status);
}

int Finished::exit_status() const
{
    return WEXITSTATUS(wait_status);
}

bool Finished::succeeded() const
{
    return exited() && exit_status() == 0;
}

std::string Finished::describe() const
{
    std::string text;
    // Tested first, since the wait status of a killed child would only say signal 9.
    if (timed_out) {
        text = "timed out and was killed";
    } else if (WIFEXITED(wait_status)) {
        text = "exited with status " + std::to_string(WEXITSTATUS(wait_status));
        // "Perhaps", because the program itself may return a status from 110 to 125.
        if (WEXITSTATUS(wait_status) >= streams_failed_status && WEXITSTATUS(wait_status) <= last_setup_status) {
            text += " (perhaps a step before the exec failed)";
        }
    } else if (WIFSIGNALED(wait_status)) {
        text = "ended by signal " + std::to_string(WTERMSIG(wait_status));
    } else {
        text = "wait status " + std::to_string(wait_status);
    }
    return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

pid_t start_process(const ChildProgram& request, const DescriptorPlacements& descriptors)
{
    // Checked before the fork, where an exception can still reach the caller; become_process
    // indexes its arrays without further checks.
    for (const auto& [target, source] : descriptors) {
        if (target < 0 || target >= descriptor_limit) {
            throw std::invalid_argument("start_process: descriptor out of range");
        }
    }
    if (descriptors.size() > max_placements) {
        throw std::invalid_argument("start_process: too many descriptors to place");
    }
    const std::string program = program_path(request);
    const CStringArray argv{request.argv};
    const CStringArray env{request.env};
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_errno("fork");
    }
    if (pid == 0) {
        become_process(request, descriptors, program, argv.data(), env.data());
    }
    return pid;
}

Child::Child(const Options& options)
{
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
        throw_errno("open /dev/null");
    }
    // A constructor that throws gets no destructor call, so the descriptors are closed here before
    // the exception goes on.
    try {
        pid_ = start_process(options,
                             {{STDIN_FILENO, null_fd}, {STDOUT_FILENO, out_pipe[1]}, {STDERR_FILENO, err_pipe[1]}});
    } catch (...) {
        for (const int fd : {null_fd, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            ::close(fd);
        }
        throw;
    }
    // The parent has to drop its write ends, or the pipes would not reach end of file when the
    // child exits.
    for (const int fd : {null_fd, out_pipe[1], err_pipe[1]}) {
        ::close(fd);
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

Child::~Child()
{
    // finish leaves -1 here after reaping; kill with pid -1 would signal every process the test
    // may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (const int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool Child::pump(std::chrono::milliseconds limit)
{
    // poll skips entries with a negative descriptor, so a pipe already shut can stay in the array.
    std::array<pollfd, 2> fds{pollfd{.fd = out_fd_, .events = POLLIN, .revents = 0},
                              pollfd{.fd = err_fd_, .events = POLLIN, .revents = 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    // A timeout or an interrupting signal leaves revents at 0, so nothing is read and the caller
    // works out its remaining time again.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
    if (ready < 0 && errno != EINTR) {
        throw_errno("poll");
    }
    std::array<int*, 2> owners{&out_fd_, &err_fd_};
    std::array<std::string*, 2> sinks{&out_, &err_};
    for (std::size_t index = 0; index < fds.size(); ++index) {
        // A hang-up is read as well: data may still be waiting, and only a read of 0 bytes marks
        // the end.
        if (fds[index].fd < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        std::array<char, 65536> buffer{};
        const ssize_t got = ::read(fds[index].fd, buffer.data(), buffer.size());
        if (got > 0) {
            sinks[index]->append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[index].fd);
            *owners[index] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> Child::wait_for_line(std::string_view needle, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Complete lines only, each looked at once.
        for (std::size_t end = out_.find('\n', out_scanned_); end != std::string::npos;
             end = out_.find('\n', out_scanned_)) {
            // For "a\nb\n" the first line is "a" and the scan goes on at 2, so a later call starts
            // behind the lines already seen. The text stays in out_ for finish.
            std::string line = out_.substr(out_scanned_, end - out_scanned_);
            out_scanned_ = end + 1;
            if (line.find(needle) != std::string::npos) {
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (out_fd_ < 0 || left.count() <= 0) {
            return std::nullopt;
        }
        // This also drains stderr, so a child that writes much there does not block while the test
        // waits for stdout.
        pump(left);
    }
}

Finished Child::finish(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    Finished result;
    // The pipes are read before the reaping, because a child blocked on a full pipe would never
    // exit.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
            break;
        }
        pump(left);
    }
    // A child may shut its pipes and live on, so the reaping is bounded by the same deadline.
    for (;;) {
        // Before a kill this only polls, about once a millisecond; after SIGKILL it may block,
        // since that signal cannot be caught or ignored.
        const pid_t reaped = ::waitpid(pid_, &result.wait_status, result.timed_out ? 0 : WNOHANG);
        if (reaped == pid_) {
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            throw_errno("waitpid");
        }
        if (reaped == 0 && Clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
        } else if (reaped == 0) {
            ::usleep(1000);
        }
    }
    // The system may give a reaped pid to another process, so the destructor must not use it any
    // more.
    pid_ = -1;
    result.out = std::move(out_);
    result.err = std::move(err_);
    return result;
}

Finished run(const Child::Options& options, std::chrono::milliseconds limit)
{
    // If finish throws, the destructor of this local still kills and reaps the child.
    Child child{options};
    return child.finish(limit);
}

} // namespace movra::test
