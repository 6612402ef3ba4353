// The manual page: it renders cleanly and states the launcher's own texts byte for byte.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "contract/contract.h"
#include "demo_package.h"
#include "support/spawn.h"

namespace movra::e2e {
namespace {

namespace fs = std::filesystem;

// The page as the build configured it, with the project's version and the package layout.
const fs::path manual_page = MOVRA_MANUAL_PAGE;

// Holds whatever path the build configured, and an empty string means that no groff was found.
// Each test asserts on this first, before anything tries to run the program.
std::string groff_path()
{
    return MOVRA_GROFF;
}

TEST(ManualPage, RendersWithoutWarnings)
{
    ASSERT_FALSE(groff_path().empty()) << "groff was not found when the build was configured (tools/install-deps "
                                          "installs groff-base)";
    // -ww turns on every warning; -z renders without writing the result.
    const Finished finished = run({.program = groff_path(),
                                   .argv = {groff_path(), "-ww", "-man", "-z", manual_page.string()},
                                   .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(finished.exited()) << finished.describe();
    // A formatting warning does not by itself make groff exit with a failure, so the status alone
    // would let one pass. The empty stderr below is what shows that there were none.
    EXPECT_EQ(finished.exit_status(), 0) << finished.describe();
    EXPECT_EQ(finished.err, "");
}

// The rendered page as plain ASCII, wide enough that no line is broken, as (indented, text) pairs
// with the indentation removed from the text.
std::vector<std::pair<bool, std::string>> rendered_lines()
{
    // The -P options go to the terminal driver and turn off colour escapes and overstriking. Bold
    // or underlined words would otherwise carry control characters, and no exact comparison of a
    // line would match.
    const Finished finished =
        run({.program = groff_path(),
             .argv = {groff_path(), "-man", "-Tascii", "-rLL=400n", "-P-cbou", manual_page.string()},
             .env = {"PATH=/usr/bin:/bin"}});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to give. After a failed run, whatever was written is still split into lines.
    EXPECT_TRUE(finished.exited() && finished.exit_status() == 0) << finished.describe();
    std::vector<std::pair<bool, std::string>> lines;
    std::string_view text = finished.out;
    while (!text.empty()) {
        // Both min calls cover a last line without a newline. With " b" left, find gives npos, so
        // end becomes 2 and the whole line is taken; then 2 characters are removed, not 3, since
        // removing more than the view holds is undefined.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // Must be read before the spaces are stripped, as section() tells headings from body text
        // by it alone. A line of nothing but spaces ends up empty but still counts as indented.
        const bool indented = line.starts_with(' ');
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        lines.emplace_back(indented, line);
    }
    return lines;
}

// The lines of one section: after its heading, up to the next heading (an unindented line).
std::vector<std::string> section(const std::string& heading)
{
    // Stays empty both when the heading is absent and when another heading follows it directly.
    std::vector<std::string> lines;
    bool inside = false;
    // Each call renders the page afresh, so the lines belong to this loop and can be moved out of
    // it.
    for (auto& [indented, line] : rendered_lines()) {
        // A blank line is unindented too, but it must not end the section; inside one it is kept
        // as an empty string.
        if (!indented && !line.empty()) {
            inside = line == heading;
        } else if (inside) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// Compares whole lines, so a text with anything before or after it on its line does not count.
bool has_line(const std::vector<std::string>& lines, std::string_view wanted)
{
    return std::ranges::find(lines, wanted) != lines.end();
}

TEST(ManualPage, HasTheSectionsOfTheReference)
{
    ASSERT_FALSE(groff_path().empty()) << "groff was not found when the build was configured";
    for (const std::string heading :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "PACKAGE LAYOUT", "ENVIRONMENT", "EXIT STATUS", "DIAGNOSTICS"}) {
        EXPECT_FALSE(section(heading).empty()) << "no section " << heading;
    }
    EXPECT_TRUE(has_line(section("NAME"), std::string{launcher_file_name} + " - start the " +
                                              std::string{product_name} + " from its self-contained package"));
}

TEST(ManualPage, DiagnosticsListEveryErrorTextWhole)
{
    ASSERT_FALSE(groff_path().empty()) << "groff was not found when the build was configured";
    const std::vector<std::string> diagnostics = section("DIAGNOSTICS");
    // The page writes the C library's message as "message" and a number as "N".
    const std::string os_error =
        std::string{"message"}.append(os_error_number_opening).append("N").append(os_error_number_closing);
    // The last entry is a view into os_error, which has to outlive the loop.
    for (const std::string_view text : {no_proc_text, no_application_directory_text, incomplete_package_text,
                                        no_home_text, std::string_view{os_error}}) {
        EXPECT_TRUE(has_line(diagnostics, text)) << "DIAGNOSTICS lacks the line: " << text;
    }
    // Two streams with two reasons each make four lines, and the page must spell out every one in
    // full.
    for (const std::string_view stream : {stdout_name, stderr_name}) {
        const std::string report = std::string{output_failure_prefix}.append(stream).append(output_failure_separator);
        EXPECT_TRUE(has_line(diagnostics, report + os_error)) << stream;
        EXPECT_TRUE(has_line(diagnostics, report + std::string{short_write_text})) << stream;
    }
    std::string exhausted_memory = std::string{exhausted_memory_prefix}.append("N").append(exhausted_memory_suffix);
    exhausted_memory.pop_back(); // the newline
    EXPECT_TRUE(has_line(diagnostics, exhausted_memory));
    std::string prefix_quoted{"\""};
    prefix_quoted.append(error_line_prefix).append("\"");
    // A search within the line, because the quoted prefix may stand in the middle of a sentence.
    EXPECT_TRUE(std::ranges::any_of(diagnostics,
                                    [&](const std::string& line) { return line.find(prefix_quoted) != line.npos; }))
        << "the error line's prefix is not quoted as " << prefix_quoted;
}

TEST(ManualPage, StatesTheLayoutVersionEnvironmentAndStatuses)
{
    ASSERT_FALSE(groff_path().empty()) << "groff was not found when the build was configured";
    const std::vector<std::string> layout = section("PACKAGE LAYOUT");
    for (const std::string_view path : {interpreter_relative_path, server_script_relative_path}) {
        EXPECT_TRUE(std::ranges::any_of(layout, [&](const std::string& line) { return line.starts_with(path); }))
            << "PACKAGE LAYOUT lacks " << path;
    }

    // Drops the last character, the line's end, so that the closing quote can follow the version
    // directly. With both quotes in the search, a version ending in 1.1 is not found in one ending
    // in 1.10.
    const std::string version{version_line.substr(0, version_line.size() - 1)};
    const std::vector<std::string> options = section("OPTIONS");
    EXPECT_TRUE(std::ranges::any_of(
        options, [&](const std::string& line) { return line.find("\"" + version + "\"") != line.npos; }))
        << "OPTIONS does not quote the version line " << version;

    const std::vector<std::string> environment = section("ENVIRONMENT");
    for (const std::string_view name :
         {server_home_variable, bundle_root_variable, utf8_mode_variable, no_user_site_variable, no_bytecode_variable,
          python_home_variable, python_path_variable}) {
        EXPECT_TRUE(has_line(environment, name)) << "ENVIRONMENT lacks " << name;
    }
    // This variable needs more than its name: the same line must also hold the directory name. The
    // space after the name keeps a longer name with the same beginning from matching.
    EXPECT_TRUE(std::ranges::any_of(environment,
                                    [&](const std::string& line) {
                                        return line.starts_with(std::string{user_home_variable} + " ") &&
                                               line.find(server_home_directory_name) != line.npos;
                                    }))
        << "ENVIRONMENT does not say how " << user_home_variable << " gives the server home";

    const std::vector<std::string> statuses = section("EXIT STATUS");
    // The space after the number ends it: a status of 1 looks for "1 ", which a line starting with
    // "101 " does not satisfy.
    for (const int status : {version_status, failure_status, output_failure_status}) {
        const std::string number = std::to_string(status);
        EXPECT_TRUE(
            std::ranges::any_of(statuses, [&](const std::string& line) { return line.starts_with(number + " "); }))
            << "EXIT STATUS lacks " << number;
    }
}

} // namespace
} // namespace movra::e2e
