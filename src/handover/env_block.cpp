#include "handover/env_block.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace movra {

namespace {

struct InheritedEntry {
    const char* text;
    std::size_t name_length;
    std::size_t position;

    [[nodiscard]] std::string_view name() const noexcept { return {text, name_length}; }
};

// The inherited entries that have a name, sorted by name, the last of each name kept.
std::vector<InheritedEntry> collect_inherited(const char* const* environment)
{
    std::size_t count = 0;
    while (environment != nullptr && environment[count] != nullptr) {
        ++count;
    }
    std::vector<InheritedEntry> entries;
    entries.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
        const char* text = environment[position];
        if (text[0] == '\0') {
            continue;
        }
        // A "=" in the first byte belongs to the name: "=A=1" is the name "=A".
        const char* separator = std::strchr(text + 1, '=');
        if (separator == nullptr) {
            continue;
        }
        entries.push_back(
            {.text = text, .name_length = static_cast<std::size_t>(separator - text), .position = position});
    }

    std::ranges::sort(entries, [](const InheritedEntry& left, const InheritedEntry& right) {
        if (const int order = left.name().compare(right.name()); order != 0) {
            return order < 0;
        }
        return left.position < right.position;
    });
    // Of a run of one name, the entry listed last in the environment is the one that counts.
    auto kept = entries.begin();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        const auto next = std::next(entry);
        if (next == entries.end() || next->name() != entry->name()) {
            *kept++ = *entry;
        }
    }
    entries.erase(kept, entries.end());
    return entries;
}

// Walks the inherited entries and the plan's changes together in name order, reporting each
// entry of the final environment: an inherited text kept as it is, or a name the plan sets.
template <class KeepInherited, class KeepSet>
void merge(const std::vector<InheritedEntry>& inherited, const EnvChanges& changes, KeepInherited&& keep_inherited,
           KeepSet&& keep_set)
{
    auto entry = inherited.begin();
    for (const auto& [name, change] : changes) {
        for (; entry != inherited.end() && entry->name() < name; ++entry) {
            keep_inherited(entry->text);
        }
        if (entry != inherited.end() && entry->name() == name) {
            ++entry;
        }
        if (change.kind == EnvChange::Kind::set) {
            keep_set(name, change.value);
        }
    }
    for (; entry != inherited.end(); ++entry) {
        keep_inherited(entry->text);
    }
}

} // namespace

EnvBlock build_env_block(const EnvChanges& changes, const char* const* environment)
{
    const std::vector<InheritedEntry> inherited = collect_inherited(environment);

    std::size_t entry_count = 0;
    std::size_t formed_size = 0;
    merge(
        inherited, changes, [&](const char*) { ++entry_count; },
        [&](const std::string& name, const std::string& value) {
            ++entry_count;
            formed_size += name.size() + 1 + value.size() + 1;
        });

    std::vector<char> formed(formed_size);
    std::vector<char*> pointers;
    pointers.reserve(entry_count + 1);
    char* cursor = formed.data();
    merge(
        inherited, changes,
        // The environment array holds non-const pointers; the strings are never written through.
        [&](const char* text) {
            pointers.push_back(const_cast<char*>(text)); // NOLINT(cppcoreguidelines-pro-type-const-cast)
        },
        [&](const std::string& name, const std::string& value) {
            pointers.push_back(cursor);
            cursor = std::ranges::copy(name, cursor).out;
            *cursor++ = '=';
            cursor = std::ranges::copy(value, cursor).out;
            *cursor++ = '\0';
        });
    pointers.push_back(nullptr);
    return EnvBlock{std::move(formed), std::move(pointers)};
}

} // namespace movra
