#pragma once

// The system calls of a process that starts one child and stays its parent (the init, src/init):
// the signal mask, waiting for a blocked signal, starting, signalling and reaping children, each
// wrapped once like those of system.h. None allocates.

#include <csignal>
#include <expected>
#include <optional>
#include <sys/types.h>

namespace movra {

// Adds `signals` to the signal mask and returns the mask as it was.
[[nodiscard]] sigset_t block_signals(const sigset_t& signals) noexcept;

// Sets SIGCHLD to its default when it is ignored, since the kernel reaps the children of a process
// that ignores it before they can be waited for; whether it was ignored.
[[nodiscard]] bool stop_ignoring_child_signal() noexcept;

// The signal state that a child gets in place of its parent's: the mask, and SIGCHLD ignored again
// when the parent's was.
struct ChildSignals {
    sigset_t mask;
    bool ignore_child_signal = false;
};

// Starts `program` (execve: no search) with `argv` and `environment`, each null-terminated, in a
// child that shares nothing with this process but what exec keeps, with `signals` in place. The
// child's pid, or the errno of the fork or of the exec (a child whose exec failed is reaped here).
[[nodiscard]] std::expected<pid_t, int> start_child(const char* program, char* const* argv, char* const* environment,
                                                    const ChildSignals& signals) noexcept;

// The next of `signals` (all blocked) to arrive, with what the kernel says of it. EINTR is retried.
[[nodiscard]] siginfo_t wait_for_signal(const sigset_t& signals) noexcept;

// Sends `signal_number` to the process `pid` alone. A process that has ended meanwhile is no error:
// it is reaped at the next SIGCHLD.
void send_signal(pid_t pid, int signal_number) noexcept;

// The process group of `pid`, or -1 when it has none any more.
[[nodiscard]] pid_t process_group_of(pid_t pid) noexcept;

// A child that has ended, and its wait status.
struct EndedChild {
    pid_t pid = -1;
    int wait_status = 0;
};

// One child that has ended, reaped without waiting; nothing when none has ended (or there is none).
[[nodiscard]] std::optional<EndedChild> reap_ended_child() noexcept;

// Makes this process the reaper of the orphans among its descendants (PR_SET_CHILD_SUBREAPER), as
// PID 1 of a namespace is; 0 or the errno.
[[nodiscard]] int become_child_subreaper() noexcept;

// Whether this process is PID 1 of its PID namespace.
[[nodiscard]] bool is_namespace_init() noexcept;

} // namespace movra
