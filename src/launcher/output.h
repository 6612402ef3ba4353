#pragma once

#include <expected>
#include <string_view>

#include "error/launch_error.h"

namespace movra {

// Writes every byte of `bytes` to `fd`: partial writes are continued, EINTR is retried, and a
// write refused with EBADF counts as done (the rest is dropped). A write that accepts nothing is
// the "failed to write whole buffer" error; any other failure carries its errno.
std::expected<void, LaunchError> write_fully(int fd, std::string_view bytes) noexcept;

// Writes the version line on standard output. When that fails it writes the fatal output report
// and ends the process with status 101.
void write_version_line() noexcept;

// Writes the error line on standard error, piece by piece. When that fails it writes the fatal
// output report and ends the process with status 101.
void report_error(const LaunchError& error) noexcept;

} // namespace movra
