// A host's C library image, which the runtime's entry program reads to choose its C library: any
// bytes at all are read without a fault, a version is found defined only where the image names it
// in full, and an image is whole only when it holds at least its ELF header.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "runtime_entry/version_definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::byte> image{reinterpret_cast<const std::byte*>(data), size}; // NOLINT
    const std::string_view bytes{reinterpret_cast<const char*>(data), size};                // NOLINT
    for (const std::string_view name : {"GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.36"}) {
        if (movra::defines_version(image, name)) {
            FUZZ_CHECK(bytes.find(std::string{name} + '\0') != std::string_view::npos);
        }
    }
    if (movra::is_whole_native_library(image)) {
        FUZZ_CHECK(size >= 64 && bytes.starts_with("\x7f"
                                                   "ELF"));
    }
    return 0;
}
