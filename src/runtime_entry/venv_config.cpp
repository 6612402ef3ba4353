/*
 * Scans a configuration text line by line, splits each line at its first "=" and compares the
 * stripped key, and returns a view into the caller's text, which must outlive the result.
 */
#include "runtime_entry/venv_config.h"

#include <algorithm>

#include "contract/contract.h"

namespace movra {

namespace {

// What Python's str.strip() removes from the ends of such a line, as far as bytes go.
constexpr std::string_view blanks = " \t\r\v\f";

[[nodiscard]] std::string_view strip(std::string_view text) noexcept
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

std::optional<std::string_view> venv_config_home(std::string_view config) noexcept
{
    while (!config.empty()) {
        const std::size_t end = config.find('\n');
        const std::string_view line = config.substr(0, end);
        // A last line without a newline uses up the rest of the text; end + 1 would wrap to zero
        // there and the loop would never finish.
        config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && equal_ignoring_case(strip(line.substr(0, equals)), venv_home_key)) {
            // A key with nothing after its "=" gives an empty view, which differs from the nullopt
            // of a missing key.
            return strip(line.substr(equals + 1));
        }
    }
    return std::nullopt;
}

} // namespace movra
