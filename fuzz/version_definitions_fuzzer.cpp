// A host's C library image, which the runtime's entry program reads to choose its C library: any
// bytes at all are read without a fault, and a version found is one the image names in full.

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
    const std::optional<movra::LibraryVersion> version = movra::newest_defined_version(image);
    if (version) {
        std::string name = "GLIBC_" + std::to_string(version->major) + "." + std::to_string(version->minor);
        if (version->patch != 0) {
            name += "." + std::to_string(version->patch);
        }
        name.push_back('\0');
        const std::string_view bytes{reinterpret_cast<const char*>(data), size}; // NOLINT
        FUZZ_CHECK(bytes.find(name) != std::string_view::npos);
        FUZZ_CHECK(movra::parse_version_name(std::string_view{name}.substr(0, name.size() - 1)) == version);
    }
    return 0;
}
