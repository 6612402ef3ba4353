#include "launcher/output.h"

#include <unistd.h>

#include "contract/contract.h"
#include "system/system.h"

namespace movra {

namespace {

// The write side of a stream, as the fatal output report names it.
struct Stream {
    int fd;
    std::string_view name;
};
constexpr Stream standard_output{STDOUT_FILENO, stdout_name};
constexpr Stream standard_error{STDERR_FILENO, stderr_name};

[[noreturn]] void fail_output(const Stream& stream, const LaunchError& failure) noexcept
{
    // Whatever happens to the report itself is ignored: the status is what the caller can see.
    auto ignore_failure = [](std::string_view piece) {
        static_cast<void>(write_fully(STDERR_FILENO, piece));
        return true;
    };
    ignore_failure(output_failure_prefix);
    ignore_failure(stream.name);
    ignore_failure(output_failure_separator);
    for_each_error_piece(failure, ignore_failure);
    ignore_failure("\n");
    _exit(output_failure_status);
}

} // namespace

void write_version_line() noexcept
{
    if (auto written = write_fully(standard_output.fd, version_line); !written) {
        fail_output(standard_output, written.error());
    }
}

void report_error(const LaunchError& error) noexcept
{
    // Standard error is unbuffered: each piece goes out the moment it is formed, so a piece that
    // meets a broken pipe after a failed exec ends the process right there by SIGPIPE.
    auto write_piece = [](std::string_view piece) {
        if (auto written = write_fully(standard_error.fd, piece); !written) {
            fail_output(standard_error, written.error());
        }
        return true;
    };
    write_piece(error_line_prefix);
    for_each_error_piece(error, write_piece);
    write_piece("\n");
}

} // namespace movra
