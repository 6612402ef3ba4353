#include "system/system.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "contract/contract.h"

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

std::expected<std::string, int> read_link(const char* path)
{
    // readlink does not say whether it cut the target; a full buffer may mean it did, so the
    // buffer doubles until a read leaves room to spare.
    std::string target(first_link_buffer_size, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path, target.data(), target.size());
        if (length < 0) {
            return std::unexpected(errno);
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
        if (target.error() == ENOENT) {
            return std::unexpected(LaunchError::fixed(no_proc_text));
        }
        return std::unexpected(LaunchError::os(target.error()));
    }
    return std::move(*target);
}

int regular_file_error(const char* path) noexcept
{
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return errno;
    }
    return S_ISREG(status.st_mode) ? 0 : ENOENT;
}

std::expected<std::string, int> read_small_file(const char* path, std::size_t limit)
{
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    // One byte more than the limit tells a file that is too long from one that just fits.
    std::string contents(limit + 1, '\0');
    std::size_t length = 0;
    int error_number = 0;
    while (length < contents.size()) {
        const ssize_t got = ::read(fd, contents.data() + length, contents.size() - length);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_number = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    static_cast<void>(::close(fd));
    if (error_number != 0) {
        return std::unexpected(error_number);
    }
    if (length > limit) {
        return std::unexpected(EFBIG);
    }
    contents.resize(length);
    return contents;
}

} // namespace movra
