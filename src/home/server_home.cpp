#include "home/server_home.h"

#include <cstdlib>

#include "contract/contract.h"
#include "paths/paths.h"

namespace movra {

std::expected<std::string, LaunchError> resolve_server_home()
{
    // getenv gives the first entry of a name, which is what the server home is made from. The
    // names are literals of the contract, so their views end in a NUL.
    if (const char* movra_home = std::getenv(server_home_variable.data()); movra_home != nullptr) {
        return std::string{movra_home};
    }
    if (const char* home = std::getenv(user_home_variable.data()); home != nullptr) {
        return join_path(home, server_home_directory_name);
    }
    return std::unexpected(LaunchError::fixed(no_home_text));
}

} // namespace movra
