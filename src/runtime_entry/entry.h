#pragma once

namespace movra {

// The runtime's entry program, at the interpreter's place in the package: it finds the runtime
// around itself, chooses the C library to run on (the host's when it is new enough for the
// runtime's objects, else the package's own) and replaces itself with the real interpreter on it.
// Returns only after a failure, which it has reported on standard error, with the status for it.
[[nodiscard]] int run_entry(int count, char** arguments);

} // namespace movra
