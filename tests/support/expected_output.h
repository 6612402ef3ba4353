#pragma once

// What the launcher writes, formed from the contract's pieces by the rules of the error line and
// the fatal output report, so that a test states the rule and the contract gives the texts.

#include <string>
#include <string_view>

namespace movra::test {

// "Movra Server: ", the error text, a newline.
std::string error_line(std::string_view text);
// The C library's message for an errno, " (os error ", the number and ")", formed here with the
// library's own message table rather than the launcher's code.
std::string os_error_text(int error_number);
// "failed printing to ", the stream ("stdout" or "stderr"), ": ", the failure's text, a newline.
std::string output_failure_report(std::string_view stream, std::string_view failure_text);

} // namespace movra::test
