#include "support/expected_output.h"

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

} // namespace movra::test
