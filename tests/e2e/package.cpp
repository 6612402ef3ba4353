/*
 * Assembles a runnable package in a directory of the caller's choice and reads back what its
 * script prints. The launcher goes in first, then the runtime and script, copied from the
 * configured demo package to the same relative paths. The report parser sorts the printed lines
 * into arguments, module paths, named values and unset names, for tests to compare.
 */
#include "package.h"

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
    fs::create_directories(root / script.parent_path());
    // Throws if the script is already there, so `root` must not hold an earlier package.
    fs::copy_file(demo / script, root / script);
}

void make_package(const fs::path& root)
{
    fs::create_directories(root);
    fs::copy_file(launcher_path(), root / launcher_file_name);
    add_demo_runtime_and_script(root);
}

std::string Report::value(const std::string& name) const
{
    const auto found = values.find(name);
    // A missing name yields a marker text, so a failed comparison shows which line was absent.
    return found == values.end() ? std::string{"<no line for " + name + ">"} : found->second;
}

Report parse_report(std::string_view text)
{
    Report report;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and the loop would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // Splits at the first separator only: "a: b: c" gives the name "a" and the value "b: c".
        if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
            const std::string name{line.substr(0, colon)};
            std::string value{line.substr(colon + 2)};
            if (name.starts_with("argv[")) {
                report.argv.push_back(std::move(value));
            } else if (name.starts_with("sys.path[")) {
                report.sys_path.push_back(std::move(value));
            } else {
                report.values.emplace(name, std::move(value));
            }
        } else if (line.ends_with(" (unset)")) {
            report.unset.emplace(line.substr(0, line.size() - std::string_view{" (unset)"}.size()));
        }
    }
    return report;
}

} // namespace movra::e2e
