/*
 * Reads ELF images held as plain bytes, without loading them, to tell whether a library defines a
 * symbol version and whether an image suits this machine. The version search goes from the ELF
 * header through the program headers to the dynamic segment, turns the addresses found there into
 * file offsets by way of the loaded segments, and then walks the chain of version definitions.
 * Structures are copied out through one bounds-checked reader, and an image that does not hold
 * together gives false, not an error of its own.
 */
#include "runtime_entry/version_definitions.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <limits>

namespace movra {

namespace {

// Fields are copied without swapping bytes, which fits the little-endian images that
// read_native_header accepts.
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

// Reads a field of type T at `offset` into `value`, when the image holds all of it.
template <class T> [[nodiscard]] bool read_at(std::span<const std::byte> image, std::uint64_t offset, T& value) noexcept
{
    // Testing the offset first keeps the subtraction from wrapping, as offset + sizeof(T) could
    // for an offset near the top of the range.
    if (offset > image.size() || image.size() - offset < sizeof(T)) {
        return false;
    }
    // Copied, not cast, because an offset taken from the image need not be aligned for T.
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return true;
}

// Adds to `sum` without wrapping around.
[[nodiscard]] bool add(std::uint64_t& sum, std::uint64_t more) noexcept
{
    if (more > std::numeric_limits<std::uint64_t>::max() - sum) {
        return false;
    }
    sum += more;
    return true;
}

// The program header table as the ELF header describes it. Nothing is checked until at() reads an
// entry, and the bytes remain the caller's.
struct Segments {
    std::span<const std::byte> image;
    std::uint64_t table;
    std::uint16_t count;

    [[nodiscard]] bool at(std::uint16_t index, Elf64_Phdr& segment) const noexcept
    {
        return read_at(image, table + std::uint64_t{index} * sizeof(Elf64_Phdr), segment);
    }

    // The file offset of a virtual address that a loaded segment takes from the file.
    [[nodiscard]] bool file_offset(std::uint64_t address, std::uint64_t& offset) const noexcept
    {
        for (std::uint16_t index = 0; index < count; ++index) {
            Elf64_Phdr segment{};
            if (!at(index, segment)) {
                return false;
            }
            // With p_vaddr 0x2000, p_filesz 0x500 and p_offset 0x1000, address 0x2100 becomes
            // offset 0x1100, while 0x2500 is refused: memory past p_filesz has no bytes in the
            // file. The offset may still lie beyond a truncated image, so callers check it again.
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
                address - segment.p_vaddr < segment.p_filesz) {
                offset = segment.p_offset;
                return add(offset, address - segment.p_vaddr);
            }
        }
        return false;
    }
};

// The entries of the dynamic segment that lead to the version definitions, as addresses.
struct DynamicTable {
    std::uint64_t string_table = 0;
    std::uint64_t string_table_size = 0;
    std::uint64_t definitions = 0;
    std::uint64_t definition_count = 0;
    unsigned found = 0; // one bit per entry above

    // Presence is judged by the bits, not the values, since a zero value would look the same as an
    // absent entry.
    [[nodiscard]] bool complete() const noexcept { return found == 0xfU; }
};

// Stops at DT_NULL, at the end of the segment or at the first entry outside the image, and leaves
// it to complete() to tell whether enough was found. When a tag repeats, the last one counts.
[[nodiscard]] DynamicTable read_dynamic(std::span<const std::byte> image, const Elf64_Phdr& dynamic) noexcept
{
    DynamicTable table;
    const std::uint64_t entries = dynamic.p_filesz / sizeof(Elf64_Dyn);
    for (std::uint64_t index = 0; index < entries; ++index) {
        Elf64_Dyn entry{};
        if (!read_at(image, dynamic.p_offset + index * sizeof(Elf64_Dyn), entry) || entry.d_tag == DT_NULL) {
            break;
        }
        switch (entry.d_tag) {
        case DT_STRTAB:
            table.string_table = entry.d_un.d_ptr;
            table.found |= 1U;
            break;
        case DT_STRSZ:
            table.string_table_size = entry.d_un.d_val;
            table.found |= 2U;
            break;
        case DT_VERDEF:
            table.definitions = entry.d_un.d_ptr;
            table.found |= 4U;
            break;
        case DT_VERDEFNUM:
            table.definition_count = entry.d_un.d_val;
            table.found |= 8U;
            break;
        default:
            break;
        }
    }
    return table;
}

// Whether the string at `index` of a string table is `name`, ending inside the table.
[[nodiscard]] bool string_is(std::span<const std::byte> table, std::uint64_t index, std::string_view name) noexcept
{
    // The "<=" keeps one byte for the terminator: "GLIBC_2.36" has 10 characters and needs 11
    // bytes. Without the terminator test below, "GLIBC_2.3" would match the start of "GLIBC_2.36".
    if (index > table.size() || table.size() - index <= name.size()) {
        return false;
    }
    const std::byte* const start = table.data() + index;
    return std::memcmp(start, name.data(), name.size()) == 0 && start[name.size()] == std::byte{0};
}

// The ELF header of an image of this machine's kind.
[[nodiscard]] bool read_native_header(std::span<const std::byte> image, Elf64_Ehdr& header) noexcept
{
    // The read comes first, so the fields are examined only once they are filled. The entry size
    // must match because Segments::at steps through the table by sizeof(Elf64_Phdr).
    return read_at(image, 0, header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
           header.e_machine == native_machine && header.e_phentsize == sizeof(Elf64_Phdr);
}

// The dynamic table of an image of this machine's kind, and its program headers.
[[nodiscard]] bool find_dynamic(std::span<const std::byte> image, Segments& segments, DynamicTable& dynamic) noexcept
{
    Elf64_Ehdr header{};
    if (!read_native_header(image, header)) {
        return false;
    }
    segments = {.image = image, .table = header.e_phoff, .count = header.e_phnum};
    for (std::uint16_t index = 0; index < segments.count; ++index) {
        Elf64_Phdr segment{};
        if (!segments.at(index, segment)) {
            return false;
        }
        // The first dynamic segment decides; when its table is incomplete, no later one is tried.
        if (segment.p_type == PT_DYNAMIC) {
            dynamic = read_dynamic(image, segment);
            return dynamic.complete();
        }
    }
    return false;
}

// A decimal number without sign or leading zero at the start of `text`, which loses it. Nine
// digits always fit.
[[nodiscard]] std::optional<unsigned> parse_number(std::string_view& text) noexcept
{
    constexpr std::size_t max_digits = 9;
    std::size_t length = 0;
    unsigned value = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        if (length == max_digits) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(text[length] - '0');
        ++length;
    }
    // "0" passes, but "036" does not, so a number has a single spelling.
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
    // "GLIBC_2.2.5" gives 2, 2 and 5, and "GLIBC_2.36" gives 2, 36 and a patch of 0. "GLIBC_2."
    // fails because no digit follows the dot, and "GLIBC_2" fails the count test after the loop.
    for (;;) {
        const std::optional<unsigned> part = parse_number(name);
        if (!part) {
            return std::nullopt;
        }
        parts[count++] = *part;
        if (name.empty()) {
            break;
        }
        // Refusing more text after the third part also keeps the next pass from writing beyond
        // parts.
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

bool defines_version(std::span<const std::byte> image, std::string_view name) noexcept
{
    Segments segments{};
    DynamicTable dynamic;
    std::uint64_t strings_at = 0;
    std::uint64_t definition_at = 0;
    // The order matters: find_dynamic fills the segments and addresses that the two translations
    // use. The last two tests make the subspan below valid.
    if (!find_dynamic(image, segments, dynamic) || !segments.file_offset(dynamic.string_table, strings_at) ||
        !segments.file_offset(dynamic.definitions, definition_at) || strings_at > image.size() ||
        image.size() - strings_at < dynamic.string_table_size) {
        return false;
    }
    const std::span<const std::byte> strings =
        image.subspan(static_cast<std::size_t>(strings_at), static_cast<std::size_t>(dynamic.string_table_size));

    // As the loader checks a version: by the hash that each definition carries, then by name.
    const std::uint32_t hash = elf_hash(name);
    const std::uint64_t count = std::min<std::uint64_t>(dynamic.definition_count, max_definitions);
    for (std::uint64_t index = 0; index < count; ++index) {
        Elf64_Verdef definition{};
        if (!read_at(image, definition_at, definition) || definition.vd_version != VER_DEF_CURRENT) {
            return false;
        }
        // The base definition names the library itself, not a version, so it is passed over. A
        // definition's first auxiliary entry holds its own name and later ones name its
        // predecessors, so only the first is read.
        if (definition.vd_hash == hash && (definition.vd_flags & VER_FLG_BASE) == 0 && definition.vd_cnt > 0) {
            // vd_aux counts from the start of this definition, not from the start of the image.
            std::uint64_t aux_at = definition_at;
            Elf64_Verdaux aux{};
            if (add(aux_at, definition.vd_aux) && read_at(image, aux_at, aux) &&
                string_is(strings, aux.vda_name, name)) {
                return true;
            }
        }
        // vd_next is a distance in bytes from this definition, and zero marks the last. A step
        // that leads outside the image is caught by the read at the top of the next pass.
        if (definition.vd_next == 0 || !add(definition_at, definition.vd_next)) {
            break;
        }
    }
    return false;
}

// Needs only the bytes of the ELF header, so the start of a file is enough; a shorter span gives
// false. ET_DYN is accepted too, as loaders and position-independent programs carry it.
bool is_native_program_header(std::span<const std::byte> header) noexcept
{
    Elf64_Ehdr fields{};
    return read_native_header(header, fields) && (fields.e_type == ET_DYN || fields.e_type == ET_EXEC);
}

bool is_whole_native_library(std::span<const std::byte> image) noexcept
{
    Elf64_Ehdr header{};
    if (!read_native_header(image, header) || header.e_type != ET_DYN) {
        return false;
    }
    const Segments segments{.image = image, .table = header.e_phoff, .count = header.e_phnum};
    bool loads = false;
    for (std::uint16_t index = 0; index < segments.count; ++index) {
        Elf64_Phdr segment{};
        if (!segments.at(index, segment)) {
            return false;
        }
        std::uint64_t end = segment.p_offset;
        // A loaded segment at offset 0x1000 with 0x500 bytes needs an image of at least 0x1500.
        // Missing bytes outside the loaded segments, such as section headers at the end, do not
        // count against it.
        if (segment.p_type == PT_LOAD && (!add(end, segment.p_filesz) || end > image.size())) {
            return false;
        }
        loads = loads || segment.p_type == PT_LOAD;
    }
    // An image without a loaded segment passes the loop untested, so it is refused here.
    return loads;
}

// Has to agree with the hash stored in vd_hash, or defines_version would find nothing. "GL" goes
// from 0x47 to 0x470 + 0x4c = 0x4bc.
std::uint32_t elf_hash(std::string_view name) noexcept
{
    std::uint32_t hash = 0;
    for (const char c : name) {
        // The cast keeps a byte above 0x7f from being sign-extended where char is signed.
        hash = (hash << 4U) + static_cast<unsigned char>(c);
        const std::uint32_t high = hash & 0xf0000000U;
        // The top four bits are folded into bits 4 to 7 and then cleared, so the hash stays within
        // 28 bits and the next shift drops none.
        hash ^= high >> 24U;
        hash &= ~high;
    }
    return hash;
}

} // namespace movra
