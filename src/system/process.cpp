#include "system/process.h"

#include <cerrno>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace movra {

sigset_t block_signals(const sigset_t& signals) noexcept
{
    sigset_t before;
    // Fails only for a bad argument, which this call never passes.
    static_cast<void>(::sigprocmask(SIG_BLOCK, &signals, &before));
    return before;
}

bool stop_ignoring_child_signal() noexcept
{
    struct sigaction current {};
    static_cast<void>(::sigaction(SIGCHLD, nullptr, &current));
    if (current.sa_handler != SIG_IGN) {
        return false;
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    static_cast<void>(::sigaction(SIGCHLD, &standard, nullptr));
    return true;
}

std::expected<pid_t, int> start_child(const char* program, char* const* argv, char* const* environment,
                                      const ChildSignals& signals) noexcept
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The child borrows this process's memory until its exec, so the exec's errno comes back here
    // without a pipe, and nothing is copied. It only reads what was set up before, and ends in the
    // exec or _exit: it never returns from this frame. Linux gives it signal dispositions and a
    // mask of its own (vfork shares no signal handlers), so the two calls before the exec change
    // the child's alone and write nothing but their own stack, as posix_spawn's child does.
    volatile int exec_error = 0;
    const pid_t pid = ::vfork(); // NOLINT(clang-analyzer-security.insecureAPI.vfork)
    if (pid == 0) {
        if (signals.ignore_child_signal) {
            static_cast<void>(::sigaction(SIGCHLD, &ignore, nullptr)); // NOLINT(clang-analyzer-unix.Vfork)
        }
        static_cast<void>(::sigprocmask(SIG_SETMASK, &signals.mask, nullptr)); // NOLINT(clang-analyzer-unix.Vfork)
        ::execve(program, argv, environment);
        exec_error = errno;
        ::_exit(127); // reaped below, its status unseen
    }
    if (pid < 0) {
        return std::unexpected(errno);
    }
    if (exec_error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(static_cast<int>(exec_error));
    }
    return pid;
}

siginfo_t wait_for_signal(const sigset_t& signals) noexcept
{
    siginfo_t info{};
    // EINTR comes when the process is stopped and continued (or traced); the signal is still to come.
    int got = -1;
    do {
        got = ::sigwaitinfo(&signals, &info);
    } while (got < 0);
    return info;
}

void send_signal(pid_t pid, int signal_number) noexcept
{
    // ESRCH is the only failure left to a parent signalling its own child: it is gone.
    static_cast<void>(::kill(pid, signal_number));
}

pid_t process_group_of(pid_t pid) noexcept
{
    return ::getpgid(pid);
}

std::optional<EndedChild> reap_ended_child() noexcept
{
    EndedChild ended;
    for (;;) {
        ended.pid = ::waitpid(-1, &ended.wait_status, WNOHANG);
        if (ended.pid > 0) {
            return ended;
        }
        if (ended.pid == 0 || errno != EINTR) {
            return std::nullopt;
        }
    }
}

int become_child_subreaper() noexcept
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0 ? 0 : errno;
}

bool is_namespace_init() noexcept
{
    return ::getpid() == 1;
}

} // namespace movra
