// The argument list as the kernel hands it over (strings split at NUL bytes): collecting the
// forwarded arguments keeps every byte after the program name, and the version request is
// exactly "some forwarded argument is the option's bytes, no more and no fewer".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "contract/contract.h"
#include "launcher/arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Each argument is NUL-terminated; the last one gets its NUL here.
    std::string bytes{reinterpret_cast<const char*>(data), size}; // NOLINT
    bytes.push_back('\0');
    std::vector<const char*> entries;
    for (std::size_t at = 0; at < bytes.size(); at = bytes.find('\0', at) + 1) {
        entries.push_back(bytes.data() + at);
    }
    const int count = static_cast<int>(entries.size());
    entries.push_back(nullptr);

    const movra::ForwardedArguments forwarded = movra::collect_forwarded_arguments(count, entries.data());
    FUZZ_CHECK(forwarded.size() == entries.size() - 2);
    bool has_version = false;
    for (std::size_t index = 0; index < forwarded.size(); ++index) {
        const std::string_view expected{entries[index + 1]};
        FUZZ_CHECK(forwarded[index].data() == entries[index + 1]);
        FUZZ_CHECK(forwarded[index] == expected);
        has_version = has_version ||
                      (expected.size() == movra::version_option.size() && expected.compare(movra::version_option) == 0);
    }
    FUZZ_CHECK(movra::is_version_request(forwarded) == has_version);
    // The program name never counts, whatever it is.
    FUZZ_CHECK(movra::collect_forwarded_arguments(1, entries.data()).empty());
    return 0;
}
