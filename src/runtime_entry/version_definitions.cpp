#include "runtime_entry/version_definitions.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <limits>

namespace movra {

namespace {

static_assert(std::endian::native == std::endian::little, "the reader takes fields in the machine's byte order");

#if defined(__x86_64__)
constexpr std::uint16_t native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t native_machine = EM_AARCH64;
#else
#error "no ELF machine number for this architecture"
#endif

constexpr std::string_view version_prefix = "GLIBC_";
// Far more than any C library defines; a longer chain is a loop or garbage.
constexpr std::size_t max_definitions = 4096;

// A field of type T at `offset`, when the image holds all of it.
template <class T> std::optional<T> read_at(std::span<const std::byte> image, std::uint64_t offset) noexcept
{
    if (offset > image.size() || image.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// Adds without wrapping around.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) noexcept
{
    if (b > std::numeric_limits<std::uint64_t>::max() - a) {
        return std::nullopt;
    }
    return a + b;
}

struct Segments {
    std::span<const std::byte> image;
    std::uint64_t table;
    std::uint16_t count;

    [[nodiscard]] std::optional<Elf64_Phdr> at(std::uint16_t index) const noexcept
    {
        return read_at<Elf64_Phdr>(image, table + std::uint64_t{index} * sizeof(Elf64_Phdr));
    }

    // The file offset of a virtual address that a loaded segment takes from the file.
    [[nodiscard]] std::optional<std::uint64_t> file_offset(std::uint64_t address) const noexcept
    {
        for (std::uint16_t index = 0; index < count; ++index) {
            const std::optional<Elf64_Phdr> segment = at(index);
            if (!segment) {
                return std::nullopt;
            }
            if (segment->p_type == PT_LOAD && address >= segment->p_vaddr &&
                address - segment->p_vaddr < segment->p_filesz) {
                return add(segment->p_offset, address - segment->p_vaddr);
            }
        }
        return std::nullopt;
    }
};

struct DynamicTable {
    std::optional<std::uint64_t> string_table; // addresses, as the image records them
    std::optional<std::uint64_t> string_table_size;
    std::optional<std::uint64_t> definitions;
    std::optional<std::uint64_t> definition_count;
};

std::optional<DynamicTable> read_dynamic(std::span<const std::byte> image, const Elf64_Phdr& dynamic) noexcept
{
    DynamicTable table;
    const std::uint64_t entries = dynamic.p_filesz / sizeof(Elf64_Dyn);
    for (std::uint64_t index = 0; index < entries; ++index) {
        const std::optional<Elf64_Dyn> entry =
            read_at<Elf64_Dyn>(image, dynamic.p_offset + index * sizeof(Elf64_Dyn));
        if (!entry || entry->d_tag == DT_NULL) {
            break;
        }
        switch (entry->d_tag) {
        case DT_STRTAB:
            table.string_table = entry->d_un.d_ptr;
            break;
        case DT_STRSZ:
            table.string_table_size = entry->d_un.d_val;
            break;
        case DT_VERDEF:
            table.definitions = entry->d_un.d_ptr;
            break;
        case DT_VERDEFNUM:
            table.definition_count = entry->d_un.d_val;
            break;
        default:
            break;
        }
    }
    return table;
}

// The NUL-terminated string at `index` of a string table, when it ends inside the table.
std::optional<std::string_view> string_at(std::span<const std::byte> table, std::uint64_t index) noexcept
{
    if (index >= table.size()) {
        return std::nullopt;
    }
    const std::span<const std::byte> rest = table.subspan(static_cast<std::size_t>(index));
    const void* end = std::memchr(rest.data(), 0, rest.size());
    if (end == nullptr) {
        return std::nullopt;
    }
    return std::string_view{reinterpret_cast<const char*>(rest.data()), // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
                            static_cast<std::size_t>(static_cast<const std::byte*>(end) - rest.data())};
}

// A decimal number without sign or leading zero at the start of `text`, which loses it.
std::optional<unsigned> parse_number(std::string_view& text) noexcept
{
    std::size_t length = 0;
    unsigned value = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        const auto digit = static_cast<unsigned>(text[length] - '0');
        if (value > (std::numeric_limits<unsigned>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++length;
    }
    if (length == 0 || (length > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    text.remove_prefix(length);
    return value;
}

} // namespace

std::optional<LibraryVersion> parse_version_name(std::string_view name) noexcept
{
    if (!name.starts_with(version_prefix)) {
        return std::nullopt;
    }
    name.remove_prefix(version_prefix.size());
    unsigned parts[3] = {0, 0, 0};
    std::size_t count = 0;
    for (;;) {
        const std::optional<unsigned> part = parse_number(name);
        if (!part) {
            return std::nullopt;
        }
        parts[count++] = *part;
        if (name.empty()) {
            break;
        }
        if (count == 3 || name.front() != '.') {
            return std::nullopt;
        }
        name.remove_prefix(1);
    }
    if (count < 2) {
        return std::nullopt;
    }
    return LibraryVersion{.major = parts[0], .minor = parts[1], .patch = parts[2]};
}

std::optional<LibraryVersion> newest_defined_version(std::span<const std::byte> image) noexcept
{
    const std::optional<Elf64_Ehdr> header = read_at<Elf64_Ehdr>(image, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_ident[EI_DATA] != ELFDATA2LSB || header->e_machine != native_machine ||
        header->e_phentsize != sizeof(Elf64_Phdr)) {
        return std::nullopt;
    }
    const Segments segments{.image = image, .table = header->e_phoff, .count = header->e_phnum};
    std::optional<DynamicTable> dynamic;
    for (std::uint16_t index = 0; index < segments.count && !dynamic; ++index) {
        const std::optional<Elf64_Phdr> segment = segments.at(index);
        if (!segment) {
            return std::nullopt;
        }
        if (segment->p_type == PT_DYNAMIC) {
            dynamic = read_dynamic(image, *segment);
        }
    }
    if (!dynamic || !dynamic->string_table || !dynamic->string_table_size || !dynamic->definitions ||
        !dynamic->definition_count) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> strings_at = segments.file_offset(*dynamic->string_table);
    std::optional<std::uint64_t> definition_at = segments.file_offset(*dynamic->definitions);
    if (!strings_at || !definition_at || *strings_at > image.size() ||
        image.size() - *strings_at < *dynamic->string_table_size) {
        return std::nullopt;
    }
    const std::span<const std::byte> strings =
        image.subspan(static_cast<std::size_t>(*strings_at), static_cast<std::size_t>(*dynamic->string_table_size));

    std::optional<LibraryVersion> newest;
    const std::uint64_t count = std::min<std::uint64_t>(*dynamic->definition_count, max_definitions);
    for (std::uint64_t index = 0; index < count && definition_at; ++index) {
        const std::optional<Elf64_Verdef> definition = read_at<Elf64_Verdef>(image, *definition_at);
        if (!definition || definition->vd_version != VER_DEF_CURRENT) {
            return std::nullopt;
        }
        if ((definition->vd_flags & VER_FLG_BASE) == 0 && definition->vd_cnt > 0) {
            const std::optional<std::uint64_t> aux_at = add(*definition_at, definition->vd_aux);
            const std::optional<Elf64_Verdaux> aux =
                aux_at ? read_at<Elf64_Verdaux>(image, *aux_at) : std::nullopt;
            const std::optional<std::string_view> name = aux ? string_at(strings, aux->vda_name) : std::nullopt;
            const std::optional<LibraryVersion> version = name ? parse_version_name(*name) : std::nullopt;
            if (version && (!newest || *version > *newest)) {
                newest = version;
            }
        }
        if (definition->vd_next == 0) {
            break;
        }
        definition_at = add(*definition_at, definition->vd_next);
    }
    return newest;
}

} // namespace movra
