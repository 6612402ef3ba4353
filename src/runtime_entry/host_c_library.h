#pragma once

#include <optional>

#include "runtime_entry/version_definitions.h"

namespace movra {

// The newest version that the host's C library defines: the libc.so.6 beside the loader that the
// runtime's interpreter names (its program interpreter), links followed. None when the host has
// no such loader or library (a musl host, an empty root), or the library cannot be read.
std::optional<LibraryVersion> host_c_library_version();

} // namespace movra
