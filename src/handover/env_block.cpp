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

// The first 16 bytes of a name as two big-endian words, zero-padded. Names hold no NUL, so
// comparing the words orders names by their bytes as unsigned values, a proper prefix first,
// without touching the text; only names that agree in all 16 bytes need their text compared.
constexpr std::size_t key_bytes = 16;
constexpr std::size_t word_bytes = 8;

std::uint64_t load_word(const char* bytes) noexcept
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::little) {
        word = std::byteswap(word);
    }
    return word;
}

// The name's bytes [from, from + 8) as a big-endian word, zero-padded past the name's end. Only
// bytes of the name are read: a short tail is loaded as the last 8 bytes of the name and shifted.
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
    // A name shorter than a word, and `from` is 0: the bytes after it may not be readable.
    std::uint64_t word = 0;
    for (std::size_t index = 0; index < name_length; ++index) {
        word = (word << 8) | static_cast<unsigned char>(name[index]);
    }
    return word << ((word_bytes - name_length) * 8);
}

// One candidate for the block: an inherited entry with its position in the environment, or one
// of the plan's changes.
// 32 bits are plenty for both numbers: the kernel passes no entry longer than 128 KiB and no
// environment of more than a few MiB, and a plan's names are short.
struct Candidate {
    std::uint64_t head;
    std::uint64_t tail;
    const char* text;
    std::uint32_t name_length;
    std::uint32_t order;

    // Every entry of the block has "=" after its name; a remove's text is the bare name.
    [[nodiscard]] bool is_remove() const noexcept { return text[name_length] == '\0'; }
};

Candidate make_candidate(const char* text, std::size_t name_length, std::size_t order) noexcept
{
    return {.head = name_word(text, name_length, 0),
            .tail = name_word(text, name_length, word_bytes),
            .text = text,
            .name_length = static_cast<std::uint32_t>(name_length),
            .order = static_cast<std::uint32_t>(order)};
}

// Orders the names' bytes past the key; called only when both keys are equal, which means that
// either both names are at least 16 bytes long or they have one length and are equal.
int compare_beyond_key(const Candidate& left, const Candidate& right) noexcept
{
    const std::size_t common = std::min(left.name_length, right.name_length);
    std::size_t at = key_bytes;
    for (; at + word_bytes <= common; at += word_bytes) {
        const std::uint64_t left_word = load_word(left.text + at);
        const std::uint64_t right_word = load_word(right.text + at);
        if (left_word != right_word) {
            return left_word < right_word ? -1 : 1;
        }
    }
    for (; at < common; ++at) {
        const auto left_byte = static_cast<unsigned char>(left.text[at]);
        const auto right_byte = static_cast<unsigned char>(right.text[at]);
        if (left_byte != right_byte) {
            return left_byte < right_byte ? -1 : 1;
        }
    }
    if (left.name_length != right.name_length) {
        return left.name_length < right.name_length ? -1 : 1;
    }
    return 0;
}

bool same_name(const Candidate& left, const Candidate& right) noexcept
{
    return left.head == right.head && left.tail == right.tail && left.name_length == right.name_length &&
           (left.name_length <= key_bytes || compare_beyond_key(left, right) == 0);
}

bool name_before(const Candidate& left, const Candidate& right) noexcept
{
    if (left.head != right.head) {
        return left.head < right.head;
    }
    if (left.tail != right.tail) {
        return left.tail < right.tail;
    }
    return compare_beyond_key(left, right) < 0;
}

// By name, then by position: of a run of one name, the entry that counts is the last.
bool comes_before(const Candidate& left, const Candidate& right) noexcept
{
    if (left.head != right.head) {
        return left.head < right.head;
    }
    if (left.tail != right.tail) {
        return left.tail < right.tail;
    }
    if (const int order = compare_beyond_key(left, right); order != 0) {
        return order < 0;
    }
    return left.order < right.order;
}

} // namespace

EnvBlock build_env_block(const EnvChanges& changes, const char* const* environment)
{
    std::size_t inherited_count = 0;
    while (environment != nullptr && environment[inherited_count] != nullptr) {
        ++inherited_count;
    }

    // Every set forms its "name=value" entry up front: it is certain to be in the block.
    std::size_t formed_size = 0;
    for (const auto& [name, change] : changes) {
        if (change.kind == EnvChange::Kind::set) {
            formed_size += name.size() + 1 + change.value.size() + 1;
        }
    }
    std::vector<char> formed(formed_size);

    // The inherited entries first, sorted on their own; then the changes, already in name order.
    // (Sorted together, the changes would sit at the end of the range, where they can spoil the
    // sort's choice of pivots.)
    // The plan's few changes fit on the stack; no allocation at all for an empty environment.
    std::array<Candidate, 8> local_changes; // NOLINT(cppcoreguidelines-pro-type-member-init): written before read
    const bool changes_fit = changes.size() <= local_changes.size();
    const std::size_t heap_count = inherited_count + (changes_fit ? 0 : changes.size());
    std::unique_ptr<Candidate[]> candidates;
    if (heap_count != 0) {
        candidates = std::make_unique_for_overwrite<Candidate[]>(heap_count);
    }
    std::size_t inherited_kept = 0;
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
        candidates[inherited_kept++] = make_candidate(text, static_cast<std::size_t>(separator - text), position);
    }
    const std::span<Candidate> inherited{candidates.get(), inherited_kept};
    // A lambda, not the function's address, so that the comparison is inlined into the sort.
    std::ranges::sort(inherited,
                      [](const Candidate& left, const Candidate& right) { return comes_before(left, right); });

    // A remove's text is the name alone, which is all that the comparisons read.
    const std::span<Candidate> changed{changes_fit ? local_changes.data() : candidates.get() + inherited_kept,
                                       changes.size()};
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
        changed[change_index++] = make_candidate(text, name.size(), 0);
    }

    std::vector<char*> pointers;
    pointers.reserve(inherited_kept + changes.size() + 1);
    // The environment array holds non-const pointers; the strings are never written through.
    auto keep = [&](const char* text) {
        pointers.push_back(const_cast<char*>(text)); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    };
    std::size_t next = 0;
    // Keeps the inherited entries up to `end` (exclusive), the last of each name only.
    auto keep_inherited_up_to = [&](std::size_t end) {
        for (; next < end; ++next) {
            if (next + 1 < inherited_kept && same_name(inherited[next], inherited[next + 1])) {
                continue;
            }
            keep(inherited[next].text);
        }
    };
    for (const Candidate& change : changed) {
        std::size_t end = next;
        while (end < inherited_kept && name_before(inherited[end], change)) {
            ++end;
        }
        keep_inherited_up_to(end);
        // The change replaces or removes every inherited entry of its name.
        while (next < inherited_kept && same_name(inherited[next], change)) {
            ++next;
        }
        if (!change.is_remove()) {
            keep(change.text);
        }
    }
    keep_inherited_up_to(inherited_kept);
    pointers.push_back(nullptr);
    return EnvBlock{std::move(formed), std::move(pointers)};
}

} // namespace movra
