#include "launcher/startup.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace movra {

namespace {

constexpr int standard_descriptor_count = 3;
using OpenFlags = std::array<bool, standard_descriptor_count>;

// One poll over the three descriptors tells which are open; returns false when poll cannot answer
// for a reason that the per-descriptor fall-back handles.
bool poll_open_descriptors(OpenFlags& open_flags) noexcept
{
    std::array<pollfd, standard_descriptor_count> fds{};
    for (int fd = 0; fd < standard_descriptor_count; ++fd) {
        fds[static_cast<std::size_t>(fd)] = pollfd{.fd = fd, .events = 0, .revents = 0};
    }
    while (::poll(fds.data(), fds.size(), 0) < 0) {
        const int error_number = errno;
        if (error_number == EINTR) {
            continue;
        }
        if (error_number == EAGAIN || error_number == ENOMEM || error_number == EINVAL) {
            return false;
        }
        std::abort();
    }
    for (std::size_t index = 0; index < fds.size(); ++index) {
        open_flags[index] = (fds[index].revents & POLLNVAL) == 0;
    }
    return true;
}

void fcntl_open_descriptors(OpenFlags& open_flags) noexcept
{
    for (int fd = 0; fd < standard_descriptor_count; ++fd) {
        const bool closed = ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        open_flags[static_cast<std::size_t>(fd)] = !closed;
    }
}

int open_dev_null() noexcept
{
    const int fd = ::open("/dev/null", O_RDWR); // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (fd < 0) {
        std::abort();
    }
    return fd;
}

void open_standard_descriptors() noexcept
{
    OpenFlags open_flags{};
    if (!poll_open_descriptors(open_flags)) {
        fcntl_open_descriptors(open_flags);
    }
    // The lowest free number is always handed out and the gaps are filled in ascending order, so
    // each new descriptor lands on the number that was missing.
    int dev_null = -1;
    for (const bool is_open : open_flags) {
        if (is_open) {
            continue;
        }
        if (dev_null < 0) {
            dev_null = open_dev_null();
        } else if (::dup(dev_null) < 0) {
            // The new descriptor's number is the missing one; nothing more needs to know it.
            open_dev_null();
        }
    }
}

} // namespace

void prepare_process() noexcept
{
    open_standard_descriptors();
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        std::abort();
    }
}

} // namespace movra
