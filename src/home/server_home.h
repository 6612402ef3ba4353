#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/launch_error.h"

namespace movra {

// MOVRA_HOME as it stands (even empty), else HOME joined with ".movra"; the launcher's own
// environment is only read, never changed. Neither set is the one failure.
[[nodiscard]] std::expected<std::string, LaunchError> resolve_server_home();

} // namespace movra
