#include "handover/env_block.h"

#include <algorithm>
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

// One candidate for the block: an inherited entry, or one of the plan's changes (whose order
// comes after every inherited position, so a change outranks any inherited entry of its name).
struct Candidate {
    std::uint64_t head;
    std::uint64_t tail;
    const char* text;
    std::size_t name_length;
    std::size_t order;

    // Every entry of the block has "=" after its name; a remove's text is the bare name.
    [[nodiscard]] bool is_remove() const noexcept { return text[name_length] == '\0'; }
};

Candidate make_candidate(const char* text, std::size_t name_length, std::size_t order) noexcept
{
    return {.head = name_word(text, name_length, 0),
            .tail = name_word(text, name_length, word_bytes),
            .text = text,
            .name_length = name_length,
            .order = order};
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

// By name, then by order: of a run of one name, the candidate that counts is the last.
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

    const std::size_t capacity = inherited_count + changes.size();
    const auto candidates = std::make_unique_for_overwrite<Candidate[]>(capacity);
    std::size_t candidate_count = 0;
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
        candidates[candidate_count++] = make_candidate(text, static_cast<std::size_t>(separator - text), position);
    }

    // A remove stays a candidate so that it can outrank the inherited entries of its name; its
    // text is the name alone, which is all that the comparisons read.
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
        candidates[candidate_count++] = make_candidate(text, name.size(), inherited_count + change_index);
        ++change_index;
    }

    const std::span<Candidate> sorted{candidates.get(), candidate_count};
    // A lambda, not the function's address, so that the comparison is inlined into the sort.
    std::ranges::sort(sorted, [](const Candidate& left, const Candidate& right) { return comes_before(left, right); });

    std::vector<char*> pointers;
    pointers.reserve(candidate_count + 1);
    for (std::size_t index = 0; index < candidate_count; ++index) {
        const Candidate& candidate = sorted[index];
        if (index + 1 < candidate_count && same_name(candidate, sorted[index + 1])) {
            continue;
        }
        if (candidate.is_remove()) {
            continue;
        }
        // The environment array holds non-const pointers; the strings are never written through.
        pointers.push_back(const_cast<char*>(candidate.text)); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    pointers.push_back(nullptr);
    return EnvBlock{std::move(formed), std::move(pointers)};
}

} // namespace movra
