#pragma once

namespace movra {

// The launch driver: answers a version request or runs the launch steps in order and reports
// the first failure. Returns 0 after the version line, 1 after the error line; does not return
// when the interpreter takes the process over, nor after a failed write (status 101).
[[nodiscard]] int run_launcher(int count, const char* const* entries);

} // namespace movra
