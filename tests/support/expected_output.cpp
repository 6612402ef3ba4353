#include "support/expected_output.h"

#include <algorithm>
#include <cstring>

#include "contract/contract.h"

namespace movra::test {

std::string error_line(std::string_view text)
{
    std::string line{error_line_prefix};
    line.append(text).append("\n");
    return line;
}

std::string os_error_text(int error_number)
{
    std::string text{::strerrordesc_np(error_number)};
    text.append(os_error_number_opening).append(std::to_string(error_number)).append(os_error_number_closing);
    return text;
}

std::string output_failure_report(std::string_view stream, std::string_view failure_text)
{
    std::string report{output_failure_prefix};
    report.append(stream).append(output_failure_separator).append(failure_text).append("\n");
    return report;
}

std::vector<std::string> handed_on_block(std::string_view bundle_root, std::string_view server_home,
                                         std::vector<std::string> inherited)
{
    // The five entries written out by hand rather than from the contract's names, which the
    // launcher uses: a name or value mistyped there, or one entry left out of both, shows here.
    std::vector<std::string> block = std::move(inherited);
    block.push_back(std::string{"MOVRA_BUNDLE_ROOT="}.append(bundle_root));
    block.push_back(std::string{"MOVRA_HOME="}.append(server_home));
    for (const char* entry : {"PYTHONDONTWRITEBYTECODE=1", "PYTHONNOUSERSITE=1", "PYTHONUTF8=1"}) {
        block.emplace_back(entry);
    }
    // By the name alone: "A2=x" goes after "A=", though its text sorts before it.
    const auto name = [](const std::string& text) { return std::string_view{text}.substr(0, text.find('=', 1)); };
    std::ranges::sort(block, {}, name);
    return block;
}

} // namespace movra::test
