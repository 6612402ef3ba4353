#include "handover/env_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace movra {

namespace {

constexpr std::size_t word_bytes = 8;
constexpr std::size_t key_bytes = 2 * word_bytes;

std::uint64_t load_word(const char* bytes) noexcept
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::little) {
        word = std::byteswap(word);
    }
    return word;
}

// A name's first 16 bytes as two big-endian words, zero-padded: its key. Names hold no NUL, so
// comparing keys orders names by their bytes as unsigned values, a proper prefix first, without
// reading the text; only names that agree in all 16 bytes need it.
struct Key {
    std::uint64_t head;
    std::uint64_t tail;

    friend bool operator==(const Key&, const Key&) = default;
};

// The name's bytes [from, from + 8) as a big-endian word, zero-padded past the name's end. Only
// bytes of the name are read (those after it may not be readable): a short tail is loaded as the
// last 8 bytes of the name and shifted.
std::uint64_t name_word(const char* name, std::size_t name_length, std::size_t from) noexcept
{
    if (name_length >= from + word_bytes) {
        return load_word(name + from);
    }
    if (name_length <= from) {
        return 0;
    }
    if (name_length >= word_bytes) {
        const std::size_t missing = from + word_bytes - name_length;
        return load_word(name + name_length - word_bytes) << (missing * 8);
    }
    std::uint64_t word = 0;
    for (std::size_t index = 0; index < name_length; ++index) {
        word = (word << 8) | static_cast<unsigned char>(name[index]);
    }
    return word << ((word_bytes - name_length) * 8);
}

Key name_key(const char* name, std::size_t name_length) noexcept
{
    return {.head = name_word(name, name_length, 0), .tail = name_word(name, name_length, word_bytes)};
}

// -1, 0 or 1 as the keys order; a key on its own decides unless both are equal.
int compare_keys(const Key& left, const Key& right) noexcept
{
    if (left.head != right.head) {
        return left.head < right.head ? -1 : 1;
    }
    if (left.tail != right.tail) {
        return left.tail < right.tail ? -1 : 1;
    }
    return 0;
}

// Orders two names by their bytes past the key; called only when both keys are equal, which
// means that either both names have at least 16 bytes or they have one length and are equal.
int compare_beyond_key(const char* left, std::size_t left_length, const char* right, std::size_t right_length) noexcept
{
    const std::size_t common = std::min(left_length, right_length);
    std::size_t at = key_bytes;
    for (; at + word_bytes <= common; at += word_bytes) {
        const std::uint64_t left_word = load_word(left + at);
        const std::uint64_t right_word = load_word(right + at);
        if (left_word != right_word) {
            return left_word < right_word ? -1 : 1;
        }
    }
    for (; at < common; ++at) {
        const auto left_byte = static_cast<unsigned char>(left[at]);
        const auto right_byte = static_cast<unsigned char>(right[at]);
        if (left_byte != right_byte) {
            return left_byte < right_byte ? -1 : 1;
        }
    }
    if (left_length != right_length) {
        return left_length < right_length ? -1 : 1;
    }
    return 0;
}

// A name as the comparisons see it.
struct Name {
    Key key;
    const char* text;
    std::size_t length;
};

int compare_names(const Name& left, const Name& right) noexcept
{
    if (const int order = compare_keys(left.key, right.key); order != 0) {
        return order;
    }
    return compare_beyond_key(left.text, left.length, right.text, right.length);
}

bool same_name(const Name& left, const Name& right) noexcept
{
    return left.key == right.key && left.length == right.length &&
           (left.length <= key_bytes || compare_beyond_key(left.text, left.length, right.text, right.length) == 0);
}

// An inherited entry with a name, in 24 bytes so that a large environment's sort touches few
// pages (each one a page fault); its text is found through its position. 32 bits are plenty for
// both numbers: the kernel passes no entry longer than 128 KiB and no environment of more than a
// few MiB.
struct Inherited {
    Key key;
    std::uint32_t position;
    std::uint32_t name_length;
};

// One of the plan's changes; a remove's text is the bare name, a set's its formed entry.
struct Change {
    Name name;

    // Every entry of the block has "=" after its name.
    [[nodiscard]] bool is_remove() const noexcept { return name.text[name.length] == '\0'; }
};

} // namespace

EnvBlock build_env_block(const EnvChanges& changes, const char* const* environment)
{
    // A missing environment is an empty one.
    static constexpr const char* no_entries[] = {nullptr};
    if (environment == nullptr) {
        environment = no_entries;
    }
    std::size_t inherited_count = 0;
    while (environment[inherited_count] != nullptr) {
        ++inherited_count;
    }

    std::unique_ptr<Inherited[]> inherited_storage;
    if (inherited_count != 0) {
        inherited_storage = std::make_unique_for_overwrite<Inherited[]>(inherited_count);
    }
    std::size_t kept = 0;
    for (std::size_t position = 0; position < inherited_count; ++position) {
        const char* text = environment[position];
        if (text[0] == '\0') {
            continue;
        }
        // A "=" in the first byte belongs to the name: "=A=1" is the name "=A".
        const char* separator = std::strchr(text + 1, '=');
        if (separator == nullptr) {
            continue;
        }
        const auto name_length = static_cast<std::size_t>(separator - text);
        inherited_storage[kept++] = {.key = name_key(text, name_length),
                                     .position = static_cast<std::uint32_t>(position),
                                     .name_length = static_cast<std::uint32_t>(name_length)};
    }
    const std::span<Inherited> inherited{inherited_storage.get(), kept};
    auto name_of = [environment](const Inherited& entry) {
        return Name{.key = entry.key, .text = environment[entry.position], .length = entry.name_length};
    };
    // By name, then by position: of a run of one name, the entry that counts is the last.
    std::ranges::sort(inherited, [&](const Inherited& left, const Inherited& right) {
        if (const int order = compare_keys(left.key, right.key); order != 0) {
            return order < 0;
        }
        if (const int order = compare_beyond_key(environment[left.position], left.name_length,
                                                 environment[right.position], right.name_length);
            order != 0) {
            return order < 0;
        }
        return left.position < right.position;
    });

    // Every set forms its "name=value" entry up front: it is certain to be in the block. The
    // changes are already in name order.
    std::size_t formed_size = 0;
    for (const auto& [name, change] : changes) {
        if (change.kind == EnvChange::Kind::set) {
            formed_size += name.size() + 1 + change.value.size() + 1;
        }
    }
    std::vector<char> formed(formed_size);
    // A plan's few changes fit on the stack.
    std::array<Change, 8> local_changes; // NOLINT(cppcoreguidelines-pro-type-member-init): written before read
    std::unique_ptr<Change[]> many_changes;
    if (changes.size() > local_changes.size()) {
        many_changes = std::make_unique_for_overwrite<Change[]>(changes.size());
    }
    const std::span<Change> changed{many_changes ? many_changes.get() : local_changes.data(), changes.size()};
    char* cursor = formed.data();
    std::size_t change_index = 0;
    for (const auto& [name, change] : changes) {
        const char* text = name.c_str();
        if (change.kind == EnvChange::Kind::set) {
            text = cursor;
            cursor = std::ranges::copy(name, cursor).out;
            *cursor++ = '=';
            cursor = std::ranges::copy(change.value, cursor).out;
            *cursor++ = '\0';
        }
        changed[change_index++] = {.name = {.key = name_key(text, name.size()), .text = text, .length = name.size()}};
    }

    // One pass over the sorted entries, merging the changes in.
    std::vector<char*> pointers;
    pointers.reserve(kept + changes.size() + 1);
    // The environment array holds non-const pointers; the strings are never written through.
    auto keep = [&](const char* text) {
        pointers.push_back(const_cast<char*>(text)); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    };
    std::size_t next = 0;
    // Keeps the inherited entries before `end`, the last of each name only.
    auto keep_inherited_up_to = [&](std::size_t end) {
        for (; next < end; ++next) {
            if (next + 1 < kept && same_name(name_of(inherited[next]), name_of(inherited[next + 1]))) {
                continue;
            }
            keep(environment[inherited[next].position]);
        }
    };
    for (const Change& change : changed) {
        std::size_t end = next;
        while (end < kept && compare_names(name_of(inherited[end]), change.name) < 0) {
            ++end;
        }
        keep_inherited_up_to(end);
        // The change replaces or removes every inherited entry of its name.
        while (next < kept && same_name(name_of(inherited[next]), change.name)) {
            ++next;
        }
        if (!change.is_remove()) {
            keep(change.name.text);
        }
    }
    keep_inherited_up_to(kept);
    pointers.push_back(nullptr);
    return EnvBlock{std::move(formed), std::move(pointers)};
}

} // namespace movra
