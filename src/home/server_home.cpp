#include "home/server_home.h"

#include <cstdlib>

#include "contract/contract.h"
#include "paths/paths.h"

namespace movra {

std::expected<std::string, LaunchError> resolve_server_home()
{
    // getenv gives the first entry of a name, which is what the server home is made from.
    if (const char* movra_home = std::getenv("MOVRA_HOME"); movra_home != nullptr) {
        return std::string{movra_home};
    }
    if (const char* home = std::getenv("HOME"); home != nullptr) {
        return join_path(home, server_home_directory_name);
    }
    return std::unexpected(LaunchError::fixed(no_home_text));
}

} // namespace movra
