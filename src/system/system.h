#pragma once

// The system calls that the steps of both programs make on descriptors, files, streams and exec,
// each wrapped once: EINTR is retried here and errno read right after the call, so no step repeats
// either. A failure is a LaunchError, its errno or a fixed text: a call that can succeed returns
// std::expected of it, an exec, which returns only when it failed, the LaunchError itself.

#include <cstddef>
#include <expected>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error/launch_error.h"

namespace movra {

// Writes every byte of `bytes` to `fd`: partial writes are continued, EINTR is retried, and a
// write refused with EBADF counts as done (the rest is dropped). A write that accepts nothing is
// the short-write error (short_write_text); any other failure carries its errno.
[[nodiscard]] std::expected<void, LaunchError> write_fully(int fd, std::string_view bytes) noexcept;

// The target of the symbolic link `path`, read whole however long it is; the errno of readlink
// when it fails.
[[nodiscard]] std::expected<std::string, LaunchError> read_link(const char* path);

// The link /proc/self/exe, read whole; "no /proc/self/exe available" when it does not exist.
[[nodiscard]] std::expected<std::string, LaunchError> read_executable_path();

// Nothing when `path` is a regular file once links are followed; else why not, the errno of stat
// or, for a file of another kind, ENOENT.
[[nodiscard]] std::expected<void, LaunchError> regular_file(const char* path) noexcept;

// A file's identity: its device and inode, links followed.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    friend constexpr bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
[[nodiscard]] std::optional<FileIdentity> file_identity(const char* path) noexcept;

// Whether `path`, links followed, carries file capabilities (the security.capability attribute),
// which an exec of it grants. A file system without such attributes has none.
[[nodiscard]] bool has_file_capabilities(const char* path) noexcept;

// Whether the caller may execute `path`: nothing, or the errno of access(2).
[[nodiscard]] std::expected<void, LaunchError> execute_permission(const char* path) noexcept;

// The contents of the file `path`, when it holds at most `limit` bytes (else EFBIG). Only a
// regular file is opened, so that a FIFO or a device neither blocks nor acts: a directory is
// EISDIR, a link that leads nowhere "is a dangling link", any other kind "is not a regular
// file"; otherwise the errno of the call that failed. EINTR is retried.
[[nodiscard]] std::expected<std::string, LaunchError> read_small_file(const char* path, std::size_t limit);

// The start of the regular file `path`, opened as read_small_file opens it, read into `buffer`
// as far as it goes; how many bytes came.
[[nodiscard]] std::expected<std::size_t, LaunchError> read_file_start(const char* path, std::span<char> buffer);

// A regular file opened for reading as read_small_file opens it, and its size; the caller closes
// the descriptor.
struct OpenFile {
    int fd = -1;
    unsigned long long size = 0;
};
[[nodiscard]] std::expected<OpenFile, LaunchError> open_regular_file(const char* path) noexcept;
void close_file(int fd) noexcept;

// Whether `fd` is a closed descriptor: fcntl(F_GETFD) refuses it with EBADF.
[[nodiscard]] bool descriptor_closed(int fd) noexcept;

// One poll over `descriptors` that does not wait; nothing, or the errno of poll (EINTR retried).
[[nodiscard]] std::expected<void, LaunchError> poll_without_waiting(std::span<pollfd> descriptors) noexcept;

// `path` opened for reading and writing with no other flag (so the descriptor survives an exec),
// or the errno of open.
[[nodiscard]] std::expected<int, LaunchError> open_read_write(const char* path) noexcept;

// A duplicate of `fd` on the lowest free number (dup), or the errno.
[[nodiscard]] std::expected<int, LaunchError> duplicate_descriptor(int fd) noexcept;

// Replaces the process with `program` (execve: no search), `argv` and `environment`, each a
// null-terminated array. Returns only when that failed, with its errno.
[[nodiscard]] LaunchError replace_process(const char* program, char* const* argv, char* const* environment) noexcept;

// The same through execvp, whose rules for a file that the kernel refuses as no executable format
// (run through the system shell) apply, with `environment` as the process environment for just
// the length of the call: the environment pointer is put back before this returns the errno.
[[nodiscard]] LaunchError replace_process_searching(const char* program, char* const* argv,
                                                    char** environment) noexcept;

// The first `size` bytes of an open file mapped read-only and private: only the pages that are
// touched are read. Unmapped when the value goes; the descriptor may be closed before that.
class MappedFile {
  public:
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept : bytes_{std::exchange(other.bytes_, {})} {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();

    [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return bytes_; }

  private:
    friend std::expected<MappedFile, LaunchError> map_file(int fd, std::size_t size) noexcept;
    explicit MappedFile(std::span<const std::byte> bytes) noexcept : bytes_{bytes} {}

    std::span<const std::byte> bytes_;
};
[[nodiscard]] std::expected<MappedFile, LaunchError> map_file(int fd, std::size_t size) noexcept;

} // namespace movra
