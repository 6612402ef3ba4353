#pragma once

// The C library versions that a shared object defines, read from its ELF image. The image comes
// from the host and is untrusted: every offset, size and count in it is checked against the image
// before it is used, and anything malformed reads as "defines no version".

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace movra {

struct LibraryVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend constexpr auto operator<=>(const LibraryVersion&, const LibraryVersion&) = default;
};

// "GLIBC_2.35" is 2.35.0 and "GLIBC_2.2.5" is 2.2.5: the prefix, then two or three decimal
// numbers without leading zeros or signs. Anything else, "GLIBC_PRIVATE" among it, is none.
[[nodiscard]] std::optional<LibraryVersion> parse_version_name(std::string_view name) noexcept;

// Whether the ELF object in `image` defines the version `name` (its version definitions, found
// through its dynamic segment, as the loader finds them). Only 64-bit objects of this machine's
// byte order and architecture count. The C library never drops a version, so a library that
// defines the version a program needs is at least as new as the program requires.
[[nodiscard]] bool defines_version(std::span<const std::byte> image, std::string_view name) noexcept;

// Whether `header`, the start of a file, is the ELF header of a program that this machine's
// kernel can load as a program interpreter: 64-bit, of its byte order and architecture, and
// position-independent or fixed.
[[nodiscard]] bool is_native_program_header(std::span<const std::byte> header) noexcept;

// Whether `image` is a whole shared library of this machine: a 64-bit ELF object of its byte order
// and architecture, of the shared kind, with its program headers and every loaded segment's bytes
// inside the image. The loader maps those segments; one that reaches past the end of a truncated
// file would end the process with SIGBUS when it is touched.
[[nodiscard]] bool is_whole_native_library(std::span<const std::byte> image) noexcept;

// The hash of a name that ELF version definitions carry.
[[nodiscard]] std::uint32_t elf_hash(std::string_view name) noexcept;

} // namespace movra
