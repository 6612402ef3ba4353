#pragma once

#include "error/launch_error.h"

namespace movra {

// Writes the version line on standard output. When that fails it writes the fatal output report
// and ends the process with status 101.
void write_version_line() noexcept;

// Writes the error line on standard error, piece by piece. When that fails it writes the fatal
// output report and ends the process with status 101.
void report_error(const LaunchError& error) noexcept;

} // namespace movra
