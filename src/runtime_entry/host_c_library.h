#pragma once

#include <string_view>

namespace movra {

// Whether the host's C library defines the version `name` (such as "GLIBC_2.36"): the libc.so.6
// beside the loader that the runtime's interpreter names (its program interpreter), links
// followed. Not when the host has no such loader or library (a musl host, an empty root), or the
// library cannot be read.
bool host_c_library_defines(std::string_view name);

} // namespace movra
