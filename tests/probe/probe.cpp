// Stands in for the package's interpreter in the process tests. It writes what it received to
// descriptor 9 (opened by the test) as length-prefixed records, so that any byte survives:
//
//   <key> <length>\n<bytes>\n
//
// and then exits with the status that the test wrote to descriptor 8, if it is open. It uses
// nothing but system calls, so that it can also run, linked statically, in an empty root.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace {

constexpr int command_fd = 8;
constexpr int report_fd = 9;

void write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(report_fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            std::_Exit(125);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The decimal text of a number, formed in `digits` (room for any 64-bit value and its sign).
template <class Number> std::string_view decimal(Number value, char (&digits)[24])
{
    const std::to_chars_result formed = std::to_chars(std::begin(digits), std::end(digits), value);
    return {std::begin(digits), formed.ptr};
}

void write_number(unsigned long long value)
{
    char digits[24];
    write_all(decimal(value, digits));
}

void record(std::string_view key, std::string_view value)
{
    write_all(key);
    write_all(" ");
    write_number(value.size());
    write_all("\n");
    write_all(value);
    write_all("\n");
}

void record_number(std::string_view key, long long value)
{
    char digits[24];
    record(key, decimal(value, digits));
}

// Reads a small file whole; the proc files fit easily.
std::string_view read_small_file(const char* path, char* buffer, std::size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC); // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (fd < 0) {
        return {};
    }
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + used, size - used);
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return {buffer, used};
}

// The value of one "Key:\t<hex>" line of /proc/self/status.
std::string_view status_field(std::string_view status, std::string_view key)
{
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos) {
        return {};
    }
    std::size_t begin = at + key.size();
    while (begin < status.size() && (status[begin] == '\t' || status[begin] == ' ')) {
        ++begin;
    }
    const std::size_t end = status.find('\n', begin);
    return status.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

void record_descriptor(int fd)
{
    char key[] = "fdN";
    key[2] = static_cast<char>('0' + fd);
    const int flags = ::fcntl(fd, F_GETFL); // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (flags < 0) {
        record(key, "closed");
        return;
    }
    std::string_view mode = "rdwr";
    if ((flags & O_PATH) != 0) {
        mode = "path";
    } else if ((flags & O_ACCMODE) == O_RDONLY) {
        mode = "rdonly";
    } else if ((flags & O_ACCMODE) == O_WRONLY) {
        mode = "wronly";
    }
    const int fd_flags = ::fcntl(fd, F_GETFD); // NOLINT(cppcoreguidelines-pro-type-vararg)
    char path[] = "/proc/self/fd/N";
    path[sizeof path - 2] = static_cast<char>('0' + fd);
    char target[4096];
    const ssize_t length = ::readlink(path, target, sizeof target);
    char value[4200];
    std::size_t used = 0;
    auto append = [&](std::string_view piece) {
        std::memcpy(value + used, piece.data(), piece.size());
        used += piece.size();
    };
    append(mode);
    append((fd_flags & FD_CLOEXEC) != 0 ? " cloexec " : " ");
    append(length > 0 ? std::string_view{target, static_cast<std::size_t>(length)} : std::string_view{"?"});
    record(key, {value, used});
}

int chosen_status()
{
    char buffer[16];
    const ssize_t got = ::read(command_fd, buffer, sizeof buffer - 1);
    if (got <= 0) {
        return 0;
    }
    buffer[got] = '\0';
    return std::atoi(buffer);
}

} // namespace

int main(int argc, char** argv)
{
    record_number("pid", ::getpid());
    record_number("ppid", ::getppid());
    for (int index = 0; index < argc; ++index) {
        record("arg", argv[index]);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        record("env", *entry);
    }
    for (int fd = 0; fd < 3; ++fd) {
        record_descriptor(fd);
    }
    // Every open descriptor, so that a stray one left by the launcher shows.
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) { // NOLINT(cppcoreguidelines-pro-type-vararg)
            record_number("open", fd);
        }
    }
    char cwd[4096];
    record("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    char status[8192];
    const std::string_view status_text = read_small_file("/proc/self/status", status, sizeof status);
    record("sigign", status_field(status_text, "SigIgn:"));
    record("sigblk", status_field(status_text, "SigBlk:"));
    record("end", "");
    return chosen_status();
}
