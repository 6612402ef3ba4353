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

[[nodiscard]] std::uint64_t load_word(const char* bytes) noexcept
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
[[nodiscard]] std::uint64_t name_word(const char* name, std::size_t name_length, std::size_t from) noexcept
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

[[nodiscard]] Key name_key(const char* name, std::size_t name_length) noexcept
{
    return {.head = name_word(name, name_length, 0), .tail = name_word(name, name_length, word_bytes)};
}

// -1, 0 or 1 as the keys order; a key on its own decides unless both are equal.
[[nodiscard]] int compare_keys(const Key& left, const Key& right) noexcept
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
[[nodiscard]] int compare_beyond_key(const char* left, std::size_t left_length, const char* right,
                                     std::size_t right_length) noexcept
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

[[nodiscard]] int compare_names(const Name& left, const Name& right) noexcept
{
    if (const int order = compare_keys(left.key, right.key); order != 0) {
        return order;
    }
    return compare_beyond_key(left.text, left.length, right.text, right.length);
}

[[nodiscard]] bool same_name(const Name& left, const Name& right) noexcept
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

// One of the plan's changes: a set's text is its formed "name=value" entry, a remove's the name.
struct Change {
    Name name;
    bool remove;
};

// The inherited environment as a table of its entries that have a name, sorted by name and, within
// one name, by position, so that the entry that counts is the last of its run.
class InheritedTable {
  public:
    explicit InheritedTable(const char* const* environment) : environment_{environment}
    {
        std::size_t count = 0;
        while (environment_[count] != nullptr) {
            ++count;
        }
        if (count != 0) {
            storage_ = std::make_unique_for_overwrite<Inherited[]>(count);
        }
        for (std::size_t position = 0; position < count; ++position) {
            add(position);
        }
        sort();
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] const char* text(std::size_t index) const noexcept { return environment_[storage_[index].position]; }
    [[nodiscard]] Name name(std::size_t index) const noexcept
    {
        const Inherited& entry = storage_[index];
        return {.key = entry.key, .text = environment_[entry.position], .length = entry.name_length};
    }
    // True when a later entry of the same name follows, which then replaces this one.
    [[nodiscard]] bool is_replaced(std::size_t index) const noexcept
    {
        return index + 1 < size_ && same_name(name(index), name(index + 1));
    }

  private:
    void add(std::size_t position) noexcept
    {
        const char* text = environment_[position];
        if (text[0] == '\0') {
            return;
        }
        // A "=" in the first byte belongs to the name: "=A=1" is the name "=A".
        const char* separator = std::strchr(text + 1, '=');
        if (separator == nullptr) {
            return;
        }
        const auto name_length = static_cast<std::size_t>(separator - text);
        storage_[size_++] = {.key = name_key(text, name_length),
                             .position = static_cast<std::uint32_t>(position),
                             .name_length = static_cast<std::uint32_t>(name_length)};
    }

    void sort() noexcept
    {
        std::ranges::sort(std::span<Inherited>{storage_.get(), size_},
                          [this](const Inherited& left, const Inherited& right) {
                              if (const int order = compare_keys(left.key, right.key); order != 0) {
                                  return order < 0;
                              }
                              if (const int order = compare_beyond_key(environment_[left.position], left.name_length,
                                                                       environment_[right.position], right.name_length);
                                  order != 0) {
                                  return order < 0;
                              }
                              return left.position < right.position;
                          });
    }

    const char* const* environment_;
    std::unique_ptr<Inherited[]> storage_;
    std::size_t size_ = 0;
};

// The plan's changes in name order, each set with its "name=value" entry formed in one buffer:
// every set is certain to be in the block.
class FormedChanges {
  public:
    // The changes may point into the object itself, so it stays where it was made.
    FormedChanges(const FormedChanges&) = delete;
    FormedChanges& operator=(const FormedChanges&) = delete;
    FormedChanges(FormedChanges&&) = delete;
    FormedChanges& operator=(FormedChanges&&) = delete;
    ~FormedChanges() = default;

    explicit FormedChanges(const EnvChanges& changes)
    {
        std::size_t formed_size = 0;
        for (const auto& [name, change] : changes) {
            if (change.kind == EnvChange::Kind::set) {
                formed_size += name.size() + 1 + change.value.size() + 1;
            }
        }
        formed_.resize(formed_size);
        // A plan's few changes fit on the stack.
        if (changes.size() > local_.size()) {
            many_ = std::make_unique_for_overwrite<Change[]>(changes.size());
        }
        changed_ = {many_ ? many_.get() : local_.data(), changes.size()};
        char* cursor = formed_.data();
        std::size_t index = 0;
        for (const auto& [name, change] : changes) {
            const bool remove = change.kind == EnvChange::Kind::remove;
            const char* text = remove ? name.c_str() : cursor;
            if (!remove) {
                cursor = std::ranges::copy(name, cursor).out;
                *cursor++ = '=';
                cursor = std::ranges::copy(change.value, cursor).out;
                *cursor++ = '\0';
            }
            changed_[index++] = {.name = {.key = name_key(text, name.size()), .text = text, .length = name.size()},
                                 .remove = remove};
        }
    }

    [[nodiscard]] std::span<const Change> changes() const noexcept { return changed_; }
    // The buffer of the formed entries, which the block keeps.
    std::vector<char> release() noexcept { return std::move(formed_); }

  private:
    std::vector<char> formed_;
    std::array<Change, 8> local_; // NOLINT(cppcoreguidelines-pro-type-member-init): written before read
    std::unique_ptr<Change[]> many_;
    std::span<Change> changed_;
};

// The block's pointers: one pass over the sorted inherited entries with the changes merged in.
[[nodiscard]] std::vector<char*> merge(const InheritedTable& inherited, std::span<const Change> changes)
{
    std::vector<char*> pointers;
    pointers.reserve(inherited.size() + changes.size() + 1);
    // The environment array holds non-const pointers; the strings are never written through.
    auto keep = [&](const char* text) {
        pointers.push_back(const_cast<char*>(text)); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    };
    std::size_t next = 0;
    // Keeps the inherited entries before `end`, the last of each name only.
    auto keep_inherited_up_to = [&](std::size_t end) {
        for (; next < end; ++next) {
            if (!inherited.is_replaced(next)) {
                keep(inherited.text(next));
            }
        }
    };
    for (const Change& change : changes) {
        std::size_t end = next;
        while (end < inherited.size() && compare_names(inherited.name(end), change.name) < 0) {
            ++end;
        }
        keep_inherited_up_to(end);
        // The change replaces or removes every inherited entry of its name.
        while (next < inherited.size() && same_name(inherited.name(next), change.name)) {
            ++next;
        }
        if (!change.remove) {
            keep(change.name.text);
        }
    }
    keep_inherited_up_to(inherited.size());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

EnvBlock build_env_block(const EnvChanges& changes, const char* const* environment)
{
    // A missing environment is an empty one.
    static constexpr const char* no_entries[] = {nullptr};
    const InheritedTable inherited{environment != nullptr ? environment : no_entries};
    FormedChanges formed{changes};
    std::vector<char*> pointers = merge(inherited, formed.changes());
    return EnvBlock{formed.release(), std::move(pointers)};
}

} // namespace movra
