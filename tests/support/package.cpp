/*
 * Gives the paths of the built binaries and lays out a package from them on disk. TestPackage does
 * its work in the constructor, after which its accessors only join names to the root, without
 * checking that the files still exist. Nothing here removes the directory again.
 */
#include "support/package.h"

#include <filesystem>

#include "contract/contract.h"
#include "support/files.h"

namespace movra::test {

std::string launcher_binary()
{
    return MOVRA_LAUNCHER_PATH;
}

std::string probe_binary()
{
    return MOVRA_PROBE_PATH;
}

std::string runtime_entry_binary()
{
    return MOVRA_RUNTIME_ENTRY_PATH;
}

std::string init_binary()
{
    return MOVRA_INIT_BINARY_PATH;
}

std::string child_probe_binary()
{
    return MOVRA_CHILD_PROBE_PATH;
}

std::string runtime_relative_dir()
{
    // Two steps up: "runtime/bin/python3" to "runtime/bin" to "runtime".
    return std::filesystem::path{interpreter_relative_path}.parent_path().parent_path().string();
}

std::string in_package(std::string_view root, std::string_view relative)
{
    std::string path{root};
    // Both "/pkg" and "/pkg/" with "a" give "/pkg/a"; an empty root gives "/a".
    if (!path.ends_with('/')) {
        path += '/';
    }
    return path.append(relative);
}

TestPackage::TestPackage(std::string directory) : root_{std::move(directory)}
{
    // The directories come first, as copy_file and write_file create none.
    make_directories(std::filesystem::path{interpreter()}.parent_path());
    make_directories(std::filesystem::path{script()}.parent_path());
    copy_file(launcher_binary(), launcher(), 0755);
    copy_file(probe_binary(), interpreter(), 0755);
    write_file(script(), "# server script stand-in\n");
}

std::string TestPackage::launcher() const
{
    return in_root(launcher_file_name);
}

std::string TestPackage::interpreter() const
{
    return in_root(interpreter_relative_path);
}

std::string TestPackage::script() const
{
    return in_root(server_script_relative_path);
}

} // namespace movra::test
