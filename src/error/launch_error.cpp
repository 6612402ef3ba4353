#include "error/launch_error.h"

#include <charconv>
#include <cstring>

// With _GNU_SOURCE (which g++ always defines) <string.h> declares the GNU strerror_r, which may
// return a static string and leave the buffer alone. The XSI behaviour lives under this name in
// the C library; declaring it directly gives that behaviour whatever the feature macros say.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __xpg_strerror_r(int error_number, char* buffer, std::size_t size) noexcept;

namespace movra {

std::string_view c_library_message(int error_number, MessageBuffer& buffer) noexcept
{
    // The XSI form fills the buffer (with "Unknown error N" for values it does not know, cut
    // and NUL-terminated when the buffer is too small) and reports trouble only through its
    // return value, so the buffer's contents are the message in every case.
    buffer[0] = '\0';
    static_cast<void>(__xpg_strerror_r(error_number, buffer.data(), buffer.size()));
    buffer.back() = '\0';
    return {buffer.data(), std::strlen(buffer.data())};
}

std::string_view format_decimal(int value, DecimalBuffer& buffer) noexcept
{
    // The buffer holds the longest value, "-2147483648", so the conversion cannot fail.
    const std::to_chars_result formed = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return {buffer.data(), static_cast<std::size_t>(formed.ptr - buffer.data())};
}

} // namespace movra
