#include "init/init.h"

#include <csignal>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "contract/contract.h"
#include "error/launch_error.h"
#include "system/process.h"
#include "system/system.h"

extern char** environ; // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace movra {

namespace {

// Every signal that can be caught, but SIGCHLD, which is the init's own, and those that a fault of
// the init itself raises: the kernel forces those through any mask, so blocking them would only
// hide them from the child.
[[nodiscard]] sigset_t forwarded_signals() noexcept
{
    sigset_t signals;
    sigfillset(&signals);
    for (const int own : {SIGKILL, SIGSTOP, SIGCHLD, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
        sigdelset(&signals, own);
    }
    return signals;
}

// What a terminal sends to its whole foreground process group: the keys' signals, the window's new
// size, and the stops of a background group that uses it.
[[nodiscard]] bool terminal_group_signal(int signal_number) noexcept
{
    switch (signal_number) {
    case SIGINT:
    case SIGQUIT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGWINCH:
        return true;
    default:
        return false;
    }
}

// Whether the child has had `info`'s signal already: one that the kernel sent to the terminal's
// foreground group reached the child too while it stays in the init's group, and a second copy
// would make one keystroke two signals. Everything else came to the init alone.
[[nodiscard]] bool child_had_it(const siginfo_t& info, pid_t child, pid_t own_group) noexcept
{
    return info.si_code == SI_KERNEL && terminal_group_signal(info.si_signo) && process_group_of(child) == own_group;
}

[[nodiscard]] int exit_status_of(int wait_status) noexcept
{
    return WIFSIGNALED(wait_status) ? init_signal_status_base + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// Passes the signals on and reaps until the child has ended; its exit status.
[[nodiscard]] int supervise(pid_t child, const sigset_t& waited) noexcept
{
    const pid_t own_group = ::getpgrp();
    for (;;) {
        const siginfo_t info = wait_for_signal(waited);
        if (info.si_signo != SIGCHLD) {
            if (!child_had_it(info, child, own_group)) {
                send_signal(child, info.si_signo);
            }
            continue;
        }
        // One SIGCHLD may stand for several children; the rest are reaped before the init ends.
        bool child_ended = false;
        int child_status = 0;
        while (const std::optional<EndedChild> ended = reap_ended_child()) {
            if (ended->pid == child) {
                child_ended = true;
                child_status = ended->wait_status;
            }
        }
        if (child_ended) {
            return exit_status_of(child_status);
        }
    }
}

void report(std::string_view subject, const LaunchError& error) noexcept
{
    // Whatever happens to the line itself is ignored: the status still tells.
    auto write_piece = [](std::string_view piece) {
        static_cast<void>(write_fully(STDERR_FILENO, piece));
        return true;
    };
    write_piece(init_error_prefix);
    if (!subject.empty()) {
        write_piece(subject);
        write_piece(init_subject_separator);
    }
    for_each_error_piece(error, write_piece);
    write_piece("\n");
}

} // namespace

int run_init(int count, char** arguments) noexcept
{
    if (count < 2) {
        report({}, LaunchError::fixed(init_no_program_text));
        return init_failure_status;
    }
    sigset_t waited = forwarded_signals();
    sigaddset(&waited, SIGCHLD);
    // Blocked before the child exists, so that no signal is lost or acted on meanwhile; the child
    // gets the mask back, and SIGCHLD's disposition, before its exec.
    const ChildSignals child_signals{.mask = block_signals(waited),
                                     .ignore_child_signal = stop_ignoring_child_signal()};
    if (!is_namespace_init()) {
        // Without it the orphans go to the machine's init; an old kernel that refuses it leaves
        // them there, and the child is still supervised.
        static_cast<void>(become_child_subreaper());
    }
    const auto child = start_child(arguments[1], arguments + 1, environ, child_signals);
    if (!child) {
        report(arguments[1], LaunchError::os(child.error()));
        return init_failure_status;
    }
    return supervise(*child, waited);
}

} // namespace movra
