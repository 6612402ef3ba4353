/*
 * Builds package directories for the end-to-end tests by copying the built launcher and parts of
 * the demo package into a root that the caller picks.
 */
#include "demo_package.h"

#include <cstdlib>
#include <unistd.h>

namespace movra::e2e {

namespace fs = std::filesystem;

fs::path launcher_path()
{
    return test::launcher_binary();
}

fs::path demo_package_dir()
{
    return MOVRA_PACKAGE_DIR;
}

void add_demo_runtime_and_script(const fs::path& root)
{
    const fs::path demo = demo_package_dir();
    // The runtime holds only files and directories; links would be copied as links.
    fs::copy(demo / runtime_relative_dir(), root / runtime_relative_dir(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path script{server_script_relative_path};
    // copy_file creates no directories, so the script's parent has to exist first.
    fs::create_directories(root / script.parent_path());
    fs::copy_file(demo / script, root / script);
}

void make_package(const fs::path& root)
{
    fs::create_directories(root);
    // Without copy options this fails when the root already holds a launcher.
    fs::copy_file(launcher_path(), root / launcher_file_name);
    add_demo_runtime_and_script(root);
}

} // namespace movra::e2e
