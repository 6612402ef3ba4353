#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "contract/contract.h"

namespace movra {

// The launcher's one error value: either a fixed text or an errno. Fixed texts are always string
// literals, so the value owns nothing and copies for free.
class LaunchError {
  public:
    enum class Kind { fixed_message, os_error };

    [[nodiscard]] static constexpr LaunchError fixed(std::string_view text) noexcept
    {
        return LaunchError{Kind::fixed_message, text, 0};
    }
    [[nodiscard]] static constexpr LaunchError os(int error_number) noexcept
    {
        return LaunchError{Kind::os_error, {}, error_number};
    }

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }
    [[nodiscard]] constexpr int error_number() const noexcept { return error_number_; }

    friend constexpr bool operator==(const LaunchError&, const LaunchError&) = default;

  private:
    constexpr LaunchError(Kind kind, std::string_view text, int error_number) noexcept
        : kind_{kind}, text_{text}, error_number_{error_number}
    {
    }

    Kind kind_;
    std::string_view text_;
    int error_number_;
};

// The C library's message for an errno in the default locale, as the XSI strerror_r writes it
// into a buffer of this size (so at most 127 bytes).
inline constexpr std::size_t c_library_message_capacity = 128;
using MessageBuffer = std::array<char, c_library_message_capacity>;
[[nodiscard]] std::string_view c_library_message(int error_number, MessageBuffer& buffer) noexcept;

// Decimal text of a 32-bit signed value, "-2147483648" included.
using DecimalBuffer = std::array<char, 12>;
[[nodiscard]] std::string_view format_decimal(int value, DecimalBuffer& buffer) noexcept;

// Hands the error text to `sink` piece by piece: one piece for a fixed text; for an errno, the
// C library's message, the opening before the number, the number and the closing. Each piece is
// formed only when its turn comes, so that standard error receives it at once. Stops early,
// returning false, when `sink` returns false.
template <class Sink> bool for_each_error_piece(const LaunchError& error, Sink&& sink)
{
    if (error.kind() == LaunchError::Kind::fixed_message) {
        return sink(error.text());
    }
    MessageBuffer message;
    if (!sink(c_library_message(error.error_number(), message))) {
        return false;
    }
    if (!sink(os_error_number_opening)) {
        return false;
    }
    DecimalBuffer digits;
    if (!sink(format_decimal(error.error_number(), digits))) {
        return false;
    }
    return sink(os_error_number_closing);
}

} // namespace movra
