// build_env_block over an arbitrary raw environment with the launch plan's changes. The input is
// split at NUL bytes: the first string is the bundle root, the second the server home, the rest
// the inherited entries as the kernel would hand them over.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "handover/env_block.h"
#include "handover/launch_plan.h"

namespace {

// The name of an inherited entry: up to the first "=" after its first byte; none when empty or
// without such a "=".
std::optional<std::string_view> entry_name(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    const std::size_t separator = text.find('=', 1);
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(0, separator);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string bytes{reinterpret_cast<const char*>(data), size}; // NOLINT
    bytes.push_back('\0');
    std::vector<const char*> strings;
    for (std::size_t at = 0; at < bytes.size(); at = bytes.find('\0', at) + 1) {
        strings.push_back(bytes.data() + at);
    }
    if (strings.size() < 2) {
        return 0;
    }
    const movra::LaunchPlan plan = movra::build_launch_plan({.interpreter_path = "/b/bin/interpreter",
                                                             .server_script_path = "/b/scripts/cli.py",
                                                             .bundle_root = strings[0],
                                                             .server_home = strings[1],
                                                             .forwarded_arguments = {}});
    const movra::EnvChanges& changes = plan.env_changes();
    // Each entry in an allocation of its own exact size, so that AddressSanitizer sees any read
    // past a string's NUL instead of landing in the next entry.
    std::vector<std::unique_ptr<char[]>> owned;
    std::vector<const char*> environment;
    for (auto entry = strings.begin() + 2; entry != strings.end(); ++entry) {
        const std::size_t length = std::strlen(*entry) + 1;
        owned.push_back(std::make_unique_for_overwrite<char[]>(length));
        std::memcpy(owned.back().get(), *entry, length);
        environment.push_back(owned.back().get());
    }
    environment.push_back(nullptr);

    // The model: for each well-formed name, the position of its last entry.
    std::map<std::string, std::size_t> last_of_name;
    for (std::size_t position = 0; position + 1 < environment.size(); ++position) {
        if (const auto name = entry_name(environment[position])) {
            last_of_name[std::string{*name}] = position;
        }
    }

    movra::EnvBlock block = movra::build_env_block(changes, environment.data());
    const auto entries = block.entries();
    FUZZ_CHECK(block.data()[entries.size()] == nullptr);

    std::optional<std::string_view> previous;
    std::size_t inherited_kept = 0;
    std::size_t set_kept = 0;
    for (char* const pointer : entries) {
        FUZZ_CHECK(pointer != nullptr);
        const std::string_view text{pointer};
        const auto name = entry_name(text);
        FUZZ_CHECK(name.has_value());
        // Strictly ascending names: sorted, and one entry per name.
        FUZZ_CHECK(!previous || *previous < *name);
        previous = name;

        const auto change = changes.find(*name);
        if (change != changes.end()) {
            // A name the plan touches: only a set survives, as the text the plan gives.
            FUZZ_CHECK(change->second.kind == movra::EnvChange::Kind::set);
            FUZZ_CHECK(text.size() == name->size() + 1 + change->second.value.size());
            FUZZ_CHECK(text.substr(name->size() + 1) == change->second.value);
            ++set_kept;
            continue;
        }
        // Otherwise the very string of the last inherited entry of the name.
        const auto last = last_of_name.find(std::string{*name});
        FUZZ_CHECK(last != last_of_name.end());
        FUZZ_CHECK(pointer == environment[last->second]);
        ++inherited_kept;
    }

    // Nothing dropped that should be there, nothing removed that is there.
    std::size_t inherited_expected = 0;
    for (const auto& [name, position] : last_of_name) {
        inherited_expected += changes.contains(name) ? 0 : 1;
    }
    std::size_t set_expected = 0;
    for (const auto& [name, change] : changes) {
        set_expected += change.kind == movra::EnvChange::Kind::set ? 1 : 0;
    }
    FUZZ_CHECK(inherited_kept == inherited_expected);
    FUZZ_CHECK(set_kept == set_expected);
    FUZZ_CHECK(set_expected == 5);
    return 0;
}
