#pragma once

// What the launcher writes, formed from the contract's pieces by the rules of the error line and
// the fatal output report, so that a test states the rule and the contract gives the texts.

#include <string>
#include <string_view>
#include <vector>

namespace movra::test {

// The error line's prefix, the error text, a newline.
std::string error_line(std::string_view text);
// The C library's message for an errno, then the number between the contract's opening and
// closing, formed here with the library's own message table rather than the launcher's code.
std::string os_error_text(int error_number);
// The fatal output report's prefix, the stream's name, the separator, the failure's text, a
// newline.
std::string output_failure_report(std::string_view stream, std::string_view failure_text);

// The environment that the interpreter is handed when `inherited` is what it keeps of the
// caller's (one entry per name, none of the names that the launcher sets or removes): those
// entries and the five that the launcher sets, in the order of the names' bytes. The five are
// written out by hand, not formed from the contract, so that they check its names and values.
std::vector<std::string> handed_on_block(std::string_view bundle_root, std::string_view server_home,
                                         std::vector<std::string> inherited);

} // namespace movra::test
