#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/launch_error.h"

namespace movra {

// Why the host's loader cannot start the runtime's interpreter: the loader's path and the reason.
struct HostLoaderFault {
    std::string_view loader;
    LaunchError error;
};

// The file of the loader that the runtime's interpreter names (its program interpreter), links
// followed, when the kernel can start the interpreter with it: a regular file that this process
// may execute and an ELF program of this machine.
[[nodiscard]] std::expected<std::string, HostLoaderFault> usable_host_loader();

// The loader's path as the runtime's interpreter names it.
[[nodiscard]] std::string_view host_loader_path() noexcept;

// Why the host's C library cannot serve the runtime's interpreter: the library's path and the
// reason.
struct HostLibraryFault {
    std::string library;
    LaunchError error;
};

// Whether the libc.so.6 beside `loader` (the file usable_host_loader found) is one that the loader
// can load: a regular file, never a FIFO that would hold the start, and a whole ELF library of
// this machine, never a truncated one whose missing pages would end it with SIGBUS.
[[nodiscard]] std::expected<void, HostLibraryFault> usable_host_c_library(const std::string& loader);

// Whether the host's C library defines the version `name` (such as "GLIBC_2.36"): the libc.so.6
// beside `loader`, the file usable_host_loader found, and also the first libc.so.6 in the
// directories of `user_library_path` (LD_LIBRARY_PATH's value, or null) when there is one, which
// the loader would load instead. Not when there is no such library (a musl host), it cannot be
// read or it is not whole (as usable_host_c_library judges it).
[[nodiscard]] bool host_c_library_defines(const std::string& loader, const char* user_library_path,
                                          std::string_view name);

} // namespace movra
