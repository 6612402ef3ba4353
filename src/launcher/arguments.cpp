/*
 * Turns the raw argument array into views without copying any bytes, then looks for the version
 * option among them at whatever position it stands.
 */
#include "launcher/arguments.h"

#include <algorithm>
#include <cstring>

#include "contract/contract.h"

namespace movra {

ForwardedArguments collect_forwarded_arguments(int count, const char* const* entries)
{
    ForwardedArguments arguments;
    if (entries == nullptr || count < 1 || entries[0] == nullptr) {
        return arguments;
    }
    const auto limit = static_cast<std::size_t>(count);
    std::size_t taken = 1;
    while (taken < limit && entries[taken] != nullptr) {
        ++taken;
    }
    // `taken` counts entry 0 too, so a program name alone reserves 0 and the loop below adds
    // nothing.
    arguments.reserve(taken - 1);
    for (std::size_t index = 1; index < taken; ++index) {
        arguments.emplace_back(entries[index], std::strlen(entries[index]));
    }
    return arguments;
}

bool is_version_request(std::span<const std::string_view> arguments) noexcept
{
    return std::ranges::find(arguments, version_option) != arguments.end();
}

} // namespace movra
