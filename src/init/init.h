#pragma once

namespace movra {

// The image's first process, started with the launcher's path and arguments after its own name:
// it starts that program as its one child, passes every signal sent to it on to the child, reaps
// every process that comes to it (the child, and orphans reparented to it: PID 1 of a namespace
// gets them, and elsewhere it takes them as the subreaper), and returns the child's status, or
// 128 + N when a signal N ended it. When the child cannot be started it writes one line on
// standard error and returns init_failure_status. It allocates nothing.
[[nodiscard]] int run_init(int count, char** arguments) noexcept;

} // namespace movra
