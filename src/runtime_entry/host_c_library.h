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
std::expected<std::string, HostLoaderFault> usable_host_loader();

// Whether the host's C library beside `loader`, the file usable_host_loader found, defines the
// version `name` (such as "GLIBC_2.36"). Not when there is no such library (a musl host) or it
// cannot be read.
bool host_c_library_defines(const std::string& loader, std::string_view name);

} // namespace movra
