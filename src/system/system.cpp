#include "system/system.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "contract/contract.h"

extern char** environ; // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace movra {

namespace {

constexpr std::size_t first_link_buffer_size = 256;

} // namespace

std::expected<void, LaunchError> write_fully(int fd, std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            const int error_number = errno;
            if (error_number == EINTR) {
                continue;
            }
            if (error_number == EBADF) {
                // A stream that the caller shut counts as written: there is nobody to tell.
                return {};
            }
            return std::unexpected(LaunchError::os(error_number));
        }
        if (written == 0) {
            return std::unexpected(LaunchError::fixed(short_write_text));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<std::string, LaunchError> read_link(const char* path)
{
    // readlink does not say whether it cut the target; a full buffer may mean it did, so the
    // buffer doubles until a read leaves room to spare.
    std::string target(first_link_buffer_size, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path, target.data(), target.size());
        if (length < 0) {
            return std::unexpected(LaunchError::os(errno));
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

std::expected<std::string, LaunchError> read_executable_path()
{
    auto target = read_link("/proc/self/exe");
    if (!target) {
        if (target.error().error_number() == ENOENT) {
            return std::unexpected(LaunchError::fixed(no_proc_text));
        }
        return std::unexpected(target.error());
    }
    return std::move(*target);
}

std::expected<void, LaunchError> regular_file(const char* path) noexcept
{
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return std::unexpected(LaunchError::os(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(LaunchError::os(ENOENT));
    }
    return {};
}

bool has_file_capabilities(const char* path) noexcept
{
    // The size alone: any value, of any revision, is a grant. ENODATA (none), ENOTSUP (no such
    // attributes) and a missing file all mean that an exec of it grants nothing.
    return ::getxattr(path, "security.capability", nullptr, 0) >= 0;
}

std::optional<FileIdentity> file_identity(const char* path) noexcept
{
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

std::expected<void, LaunchError> execute_permission(const char* path) noexcept
{
    if (::access(path, X_OK) != 0) {
        return std::unexpected(LaunchError::os(errno));
    }
    return {};
}

namespace {

[[nodiscard]] LaunchError not_regular(mode_t mode) noexcept
{
    return S_ISDIR(mode) ? LaunchError::os(EISDIR) : LaunchError::fixed(not_regular_file_text);
}

// Why `path`, which stat could not follow, cannot be read: a link to nothing is named as such.
[[nodiscard]] LaunchError missing(const char* path, int error_number) noexcept
{
    struct stat link {};
    if (error_number == ENOENT && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        return LaunchError::fixed(dangling_link_text);
    }
    return LaunchError::os(error_number);
}

// Reads into `buffer` from the start of `fd` until it is full or the file ends; how many bytes
// came, or the errno.
[[nodiscard]] std::expected<std::size_t, LaunchError> read_up_to(int fd, std::span<char> buffer) noexcept
{
    std::size_t length = 0;
    while (length < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + length, buffer.size() - length);
        if (got < 0) {
            const int error_number = errno;
            if (error_number == EINTR) {
                continue;
            }
            return std::unexpected(LaunchError::os(error_number));
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    return length;
}

} // namespace

std::expected<OpenFile, LaunchError> open_regular_file(const char* path) noexcept
{
    // The kind is checked before the open, so that a device is never opened; the open cannot
    // block (a FIFO put in the file's place meanwhile), and fstat tells what was opened.
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return std::unexpected(missing(path, errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(not_regular(status.st_mode));
    }
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::unexpected(missing(path, errno));
    }
    const int unknown = ::fstat(fd, &status) == 0 ? 0 : errno;
    if (unknown != 0 || !S_ISREG(status.st_mode)) {
        const LaunchError error = unknown != 0 ? LaunchError::os(unknown) : not_regular(status.st_mode);
        close_file(fd);
        return std::unexpected(error);
    }
    return OpenFile{.fd = fd, .size = static_cast<unsigned long long>(status.st_size)};
}

void close_file(int fd) noexcept
{
    // A descriptor only read from loses nothing to a failed close.
    static_cast<void>(::close(fd));
}

bool descriptor_closed(int fd) noexcept
{
    return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

std::expected<void, LaunchError> poll_without_waiting(std::span<pollfd> descriptors) noexcept
{
    while (::poll(descriptors.data(), descriptors.size(), 0) < 0) {
        const int error_number = errno;
        if (error_number != EINTR) {
            return std::unexpected(LaunchError::os(error_number));
        }
    }
    return {};
}

std::expected<int, LaunchError> open_read_write(const char* path) noexcept
{
    for (;;) {
        const int fd = ::open(path, O_RDWR); // NOLINT(cppcoreguidelines-pro-type-vararg)
        if (fd >= 0) {
            return fd;
        }
        if (const int error_number = errno; error_number != EINTR) {
            return std::unexpected(LaunchError::os(error_number));
        }
    }
}

std::expected<int, LaunchError> duplicate_descriptor(int fd) noexcept
{
    const int duplicate = ::dup(fd);
    if (duplicate < 0) {
        return std::unexpected(LaunchError::os(errno));
    }
    return duplicate;
}

LaunchError replace_process(const char* program, char* const* argv, char* const* environment) noexcept
{
    ::execve(program, argv, environment);
    return LaunchError::os(errno);
}

LaunchError replace_process_searching(const char* program, char* const* argv, char** environment) noexcept
{
    char** const saved_environment = environ;
    environ = environment;
    ::execvp(program, argv);
    const int error_number = errno;
    environ = saved_environment;
    return LaunchError::os(error_number);
}

std::expected<MappedFile, LaunchError> map_file(int fd, std::size_t size) noexcept
{
    void* const image = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (image == MAP_FAILED) {
        return std::unexpected(LaunchError::os(errno));
    }
    return MappedFile{{static_cast<const std::byte*>(image), size}};
}

MappedFile::~MappedFile()
{
    if (!bytes_.empty()) {
        // Only read from: nothing is lost when the unmapping fails.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes the address it gave
        static_cast<void>(::munmap(const_cast<std::byte*>(bytes_.data()), bytes_.size()));
    }
}

std::expected<std::size_t, LaunchError> read_file_start(const char* path, std::span<char> buffer)
{
    const auto file = open_regular_file(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    const auto length = read_up_to(file->fd, buffer);
    close_file(file->fd);
    if (!length) {
        return std::unexpected(length.error());
    }
    return *length;
}

std::expected<std::string, LaunchError> read_small_file(const char* path, std::size_t limit)
{
    // One byte more than the limit tells a file that is too long from one that just fits.
    std::string contents(limit + 1, '\0');
    const auto length = read_file_start(path, contents);
    if (!length) {
        return std::unexpected(length.error());
    }
    if (*length > limit) {
        return std::unexpected(LaunchError::os(EFBIG));
    }
    contents.resize(*length);
    return contents;
}

} // namespace movra
