#include "launcher/startup.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>

#include "system/system.h"

namespace movra {

namespace {

constexpr int standard_descriptor_count = 3;
using OpenFlags = std::array<bool, standard_descriptor_count>;

// One poll over the three descriptors tells which are open; returns false when poll cannot answer
// for a reason that the per-descriptor fall-back handles.
[[nodiscard]] bool poll_open_descriptors(OpenFlags& open_flags) noexcept
{
    std::array<pollfd, standard_descriptor_count> fds{};
    for (int fd = 0; fd < standard_descriptor_count; ++fd) {
        fds[static_cast<std::size_t>(fd)] = pollfd{.fd = fd, .events = 0, .revents = 0};
    }
    if (const auto polled = poll_without_waiting(fds); !polled) {
        const int error_number = polled.error().error_number();
        if (error_number == EAGAIN || error_number == ENOMEM || error_number == EINVAL) {
            return false;
        }
        std::abort();
    }
    for (std::size_t index = 0; index < fds.size(); ++index) {
        // poll also answers POLLNVAL for an open O_PATH descriptor, so only fcntl can tell that
        // a descriptor is really missing.
        open_flags[index] = (fds[index].revents & POLLNVAL) == 0 || !descriptor_closed(fds[index].fd);
    }
    return true;
}

void fcntl_open_descriptors(OpenFlags& open_flags) noexcept
{
    for (int fd = 0; fd < standard_descriptor_count; ++fd) {
        open_flags[static_cast<std::size_t>(fd)] = !descriptor_closed(fd);
    }
}

[[nodiscard]] int open_dev_null() noexcept
{
    const auto fd = open_read_write("/dev/null");
    if (!fd) {
        std::abort();
    }
    return *fd;
}

// A dup of the first replacement when there is one, else (or when dup fails) a new open of
// /dev/null.
[[nodiscard]] int open_replacement(int first_replacement) noexcept
{
    if (first_replacement >= 0) {
        if (const auto duplicate = duplicate_descriptor(first_replacement)) {
            return *duplicate;
        }
    }
    return open_dev_null();
}

void open_standard_descriptors() noexcept
{
    OpenFlags open_flags{};
    if (!poll_open_descriptors(open_flags)) {
        fcntl_open_descriptors(open_flags);
    }
    // The lowest free number is always handed out and the gaps are filled in ascending order, so
    // each new descriptor lands on the number that was missing. One that lands elsewhere would
    // survive into the interpreter as a stray descriptor, so it is closed again at once.
    int first_replacement = -1;
    for (int fd = 0; fd < standard_descriptor_count; ++fd) {
        if (open_flags[static_cast<std::size_t>(fd)]) {
            continue;
        }
        const int replacement = open_replacement(first_replacement);
        if (replacement != fd) {
            close_file(replacement);
            continue;
        }
        if (first_replacement < 0) {
            first_replacement = replacement;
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
