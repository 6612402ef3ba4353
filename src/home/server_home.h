#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/launch_error.h"

namespace movra {

// The server home variable as it stands (even empty), else the user's home joined with the server
// home directory name; the launcher's own environment is only read, never changed. Neither set is
// the one failure.
[[nodiscard]] std::expected<std::string, LaunchError> resolve_server_home();

} // namespace movra
