#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace movra {

// The process's arguments after the program name, each the exact bytes before its NUL. The
// views point into the argument array, which lives as long as the process.
using ForwardedArguments = std::vector<std::string_view>;

// Takes entries up to `count` or the first null entry, whichever comes first, and drops entry 0
// unread. A null array or a count below 1 gives none.
[[nodiscard]] ForwardedArguments collect_forwarded_arguments(int count, const char* const* entries);

// True when some argument is exactly the version option, byte for byte; nothing else counts.
[[nodiscard]] bool is_version_request(std::span<const std::string_view> arguments) noexcept;

} // namespace movra
