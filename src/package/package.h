#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/launch_error.h"

namespace movra {

// The directory that holds the running executable, as a leading part of the kernel's path.
[[nodiscard]] std::expected<std::string, LaunchError> find_bundle_root();

struct PackageFiles {
    std::string interpreter_path;
    std::string server_script_path;
};

// Both package files must be regular files once links are followed; the interpreter is checked
// first and a failure there leaves the script unexamined.
[[nodiscard]] std::expected<PackageFiles, LaunchError> check_package(std::string_view bundle_root);

} // namespace movra
