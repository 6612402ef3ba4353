#include "runtime_entry/host_c_library.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/paths.h"
#include "runtime_entry/version_definitions.h"
#include "system/system.h"

namespace movra {

namespace {

// The program interpreter that the distributions' C library gives every program of this
// architecture, and that the runtime's interpreter names.
#if defined(__x86_64__)
constexpr const char* host_loader = "/lib64/ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
constexpr const char* host_loader = "/lib/ld-linux-aarch64.so.1";
#else
#error "no program interpreter known for this architecture"
#endif
constexpr std::string_view c_library_name = "libc.so.6";
// Links from the loader's name to its file: one or two on every distribution.
constexpr int max_links = 16;
// A C library is a few megabytes; anything near this is not one.
constexpr off_t max_c_library_size = off_t{256} << 20;

// The loader's own file, reached by following each link from the directory that holds it. The
// path is never made canonical: the kernel resolves "..", as it does for the loader itself.
std::optional<std::string> loader_file()
{
    std::string path = host_loader;
    for (int hop = 0; hop < max_links; ++hop) {
        auto target = read_link(path.c_str());
        if (!target) {
            // EINVAL: a file, not a link; anything else: no loader to speak of.
            return target.error() == EINVAL ? std::optional{path} : std::nullopt;
        }
        if (target->starts_with('/')) {
            path = std::move(*target);
        } else {
            const std::optional<std::string_view> directory = parent_path(path);
            if (!directory) {
                return std::nullopt;
            }
            path = join_path(*directory, *target);
        }
    }
    return std::nullopt;
}

bool file_defines(const std::string& path, std::string_view name)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    bool defined = false;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        status.st_size <= max_c_library_size) {
        const auto size = static_cast<std::size_t>(status.st_size);
        // Mapped, not read: only the few pages that the reader touches come in.
        void* const image = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (image != MAP_FAILED) {
            defined = defines_version({static_cast<const std::byte*>(image), size}, name);
            static_cast<void>(::munmap(image, size));
        }
    }
    static_cast<void>(::close(fd));
    return defined;
}

} // namespace

bool host_c_library_defines(std::string_view name)
{
    const std::optional<std::string> loader = loader_file();
    const std::optional<std::string_view> directory = loader ? parent_path(*loader) : std::nullopt;
    return directory && file_defines(join_path(*directory, c_library_name), name);
}

} // namespace movra
