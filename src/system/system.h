#pragma once

// The system calls that both programs of the package make, each wrapped once.

#include <expected>
#include <string>
#include <string_view>

#include "error/launch_error.h"

namespace movra {

// Writes every byte of `bytes` to `fd`: partial writes are continued, EINTR is retried, and a
// write refused with EBADF counts as done (the rest is dropped). A write that accepts nothing is
// the "failed to write whole buffer" error; any other failure carries its errno.
std::expected<void, LaunchError> write_fully(int fd, std::string_view bytes) noexcept;

// The target of the symbolic link `path`, read whole however long it is; the errno of readlink
// when it fails.
std::expected<std::string, int> read_link(const char* path);

// The link /proc/self/exe, read whole; "no /proc/self/exe available" when it does not exist.
std::expected<std::string, LaunchError> read_executable_path();

// 0 when `path` is a regular file once links are followed; else why not, the errno of stat or,
// for a file of another kind, ENOENT.
int regular_file_error(const char* path) noexcept;

// The contents of the file `path`, when it holds at most `limit` bytes (else EFBIG); the errno
// of the call that failed otherwise. EINTR is retried.
std::expected<std::string, int> read_small_file(const char* path, std::size_t limit);

} // namespace movra
