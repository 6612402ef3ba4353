#include "package/package.h"

#include "contract/contract.h"
#include "paths/paths.h"
#include "system/system.h"

namespace movra {

std::expected<std::string, LaunchError> find_bundle_root()
{
    auto executable_path = read_executable_path();
    if (!executable_path) {
        return std::unexpected(executable_path.error());
    }
    const std::optional<std::string_view> parent = parent_path(*executable_path);
    if (!parent) {
        return std::unexpected(LaunchError::fixed(no_application_directory_text));
    }
    // The parent is a leading part of the path, so cutting the string keeps its bytes as they are.
    executable_path->resize(parent->size());
    return std::move(*executable_path);
}

std::expected<PackageFiles, LaunchError> check_package(std::string_view bundle_root)
{
    PackageFiles files{
        .interpreter_path = join_path(bundle_root, interpreter_relative_path),
        .server_script_path = join_path(bundle_root, server_script_relative_path),
    };
    // Why a status cannot be read does not matter: every such case is an incomplete package.
    if (!regular_file(files.interpreter_path.c_str()) || !regular_file(files.server_script_path.c_str())) {
        return std::unexpected(LaunchError::fixed(incomplete_package_text));
    }
    return files;
}

} // namespace movra
