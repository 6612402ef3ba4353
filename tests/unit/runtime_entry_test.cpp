// The pure pieces of the runtime's entry program: version names, the version definitions of real
// and damaged ELF objects, and the venv configuration.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/contract.h"
#include "runtime_entry/venv_config.h"
#include "runtime_entry/version_definitions.h"
#include "support/contract_words.h"
#include "support/files.h"
#include "support/package.h"
#include "support/spawn.h"

namespace movra {
namespace {

using Strings = std::vector<std::string>;

std::span<const std::byte> bytes_of(const std::string& image)
{
    return std::as_bytes(std::span{image.data(), image.size()});
}

TEST(VersionName, TakesTwoOrThreeNumbersAfterThePrefix)
{
    struct Case {
        std::string_view name;
        std::optional<LibraryVersion> version;
    };
    const Case cases[] = {
        {"GLIBC_2.35", LibraryVersion{2, 35, 0}},
        {"GLIBC_2.2.5", LibraryVersion{2, 2, 5}},
        {"GLIBC_10.0", LibraryVersion{10, 0, 0}},
        {"GLIBC_2", std::nullopt},
        {"GLIBC_2.", std::nullopt},
        {"GLIBC_2.35.", std::nullopt},
        {"GLIBC_2.3.4.5", std::nullopt},
        {"GLIBC_02.35", std::nullopt},
        {"GLIBC_+2.35", std::nullopt},
        {"GLIBC_2.35x", std::nullopt},
        {"GLIBC_PRIVATE", std::nullopt},
        {"GLIBC_99999999999.1", std::nullopt},
        {"glibc_2.35", std::nullopt},
        {"GCC_3.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_version_name(c.name), c.version) << c.name;
    }
    EXPECT_LT(*parse_version_name("GLIBC_2.2.5"), *parse_version_name("GLIBC_2.3"));
    EXPECT_LT(*parse_version_name("GLIBC_2.9"), *parse_version_name("GLIBC_2.10"));
}

TEST(VersionName, HashIsTheOneVersionDefinitionsCarry)
{
    // The standard ELF symbol hash: shift in each byte, fold the top nibble back. The values were
    // worked once by a few lines of Python from the hash's published definition, not by this
    // code; from the eighth byte on the fold takes part, and bytes above 0x7f count unsigned.
    struct Case {
        std::string_view name;
        std::uint32_t hash;
    };
    const std::string long_name(64, 'z');
    const std::string high_bytes(12, '\xff');
    std::string repeated;
    for (int copy = 0; copy < 10; ++copy) {
        repeated += "GLIBC_2.2.5";
    }
    const Case cases[] = {
        {"", 0x0U},
        {"a", 0x61U},
        {"ab", 0x672U},
        {"abcdefgh", 0x89abaa8U},
        {"abcdefghi", 0x9abaa69U},
        {"GLIBC_2.2.5", 0x9691a75U},
        {"GLIBC_2.36", 0x69691b6U},
        {"GLIBC_PRIVATE", 0x963cf85U},
        {long_name, 0x497110aU},
        {high_bytes, 0xffffffU},
        {repeated, 0xaf7f325U},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elf_hash(c.name), c.hash) << c.name;
    }
}

// The machine's own C library objects, with readelf's reading of their definitions as the oracle.
const char* const machine_objects[] = {"/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libm.so.6",
                                       "/lib/x86_64-linux-gnu/libpthread.so.0",
                                       "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"};

// The version names that readelf reads from an object's definitions.
Strings defined_by_readelf(const std::string& path)
{
    const test::Finished listed = test::run({.program = "readelf",
                                             .argv = {"readelf", "-V", "--wide", path},
                                             .env = {"PATH=/usr/bin:/bin"},
                                             .search_path = true});
    EXPECT_TRUE(listed.succeeded()) << listed.describe();
    const std::string definitions = listed.out.substr(0, listed.out.find("Version needs section"));
    Strings names;
    constexpr std::string_view field = "Name: GLIBC_";
    for (std::size_t at = definitions.find(field); at != std::string::npos; at = definitions.find(field, at + 1)) {
        // Numbered versions only, as GLIBC_2.2.5; not GLIBC_PRIVATE.
        const std::size_t numbers = at + field.size();
        const std::size_t end = definitions.find_first_not_of("0123456789.", numbers);
        if (end > numbers) {
            names.push_back(definitions.substr(numbers - std::string_view{"GLIBC_"}.size(),
                                               end - numbers + std::string_view{"GLIBC_"}.size()));
        }
    }
    return names;
}

TEST(VersionDefinitions, OfTheMachinesCLibraryAreThoseReadelfReads)
{
    if (!std::filesystem::exists(machine_objects[0])) {
        GTEST_SKIP() << "no C library at " << machine_objects[0] << " to read";
    }
    for (const char* path : machine_objects) {
        if (!std::filesystem::exists(path)) {
            continue;
        }
        const std::string image = test::read_file(path);
        const Strings names = defined_by_readelf(path);
        ASSERT_FALSE(names.empty()) << path;
        for (const std::string& name : names) {
            EXPECT_TRUE(defines_version(bytes_of(image), name)) << path << " " << name;
        }
        for (const char* name : {"GLIBC_99.0", "GLIBC_2.2", "GLIBC_2.2.5x", "GLIBC_", ""}) {
            EXPECT_FALSE(defines_version(bytes_of(image), name)) << path << " " << name;
        }
    }
}

TEST(VersionDefinitions, NoneInObjectsThatDefineNoCLibraryVersion)
{
    // A static program has no dynamic segment; musl's C library defines no versions.
    for (const std::string& path : {test::probe_binary(), std::string{"/usr/lib/x86_64-linux-musl/libc.so"},
                                    std::string{"/lib/x86_64-linux-musl/libc.so"}}) {
        if (std::filesystem::exists(path)) {
            EXPECT_FALSE(defines_version(bytes_of(test::read_file(path)), "GLIBC_2.2.5")) << path;
        }
    }
    EXPECT_FALSE(defines_version({}, "GLIBC_2.2.5"));
    EXPECT_FALSE(defines_version(bytes_of("\x7f"
                                          "ELF"),
                                 "GLIBC_2.2.5"));
}

// A range of an object's bytes that the reader of version definitions reads.
struct Region {
    std::string what;
    std::size_t offset;
    std::size_t size;
};

// A field of an ELF image, or zeros where the image is too short for it.
template <class T> T field_at(const std::string& image, std::size_t offset)
{
    T value{};
    if (offset <= image.size() && image.size() - offset >= sizeof value) {
        std::memcpy(&value, image.data() + offset, sizeof value);
    }
    return value;
}

// Where a 64-bit object holds what the reader follows to the definition of `name`: its ELF
// header, its program headers, its dynamic table, its version definitions and the name in its
// dynamic string table. Found by the section headers, which the reader never looks at, so that
// the places do not come from the code under test.
std::vector<Region> regions_read(const std::string& image, const std::string& name)
{
    const auto header = field_at<Elf64_Ehdr>(image, 0);
    std::vector<Region> regions{{"the ELF header", 0, sizeof header},
                                {"the program headers", header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr)}};
    const auto section = [&](std::size_t index) {
        return field_at<Elf64_Shdr>(image, header.e_shoff + index * sizeof(Elf64_Shdr));
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        const Elf64_Shdr found = section(index);
        const std::string section_name{image.c_str() +
                                       std::min<std::size_t>(names.sh_offset + found.sh_name, image.size())};
        if (section_name == ".dynamic" || section_name == ".gnu.version_d") {
            regions.push_back({section_name, found.sh_offset, found.sh_size});
        } else if (section_name == ".dynstr") {
            const std::string strings = image.substr(found.sh_offset, found.sh_size);
            const std::size_t at = strings.find('\0' + name + '\0');
            EXPECT_NE(at, std::string::npos) << name << " in .dynstr";
            regions.push_back(
                {name + " in .dynstr", found.sh_offset + at + 1, at == std::string::npos ? 0 : name.size() + 1});
        }
    }
    EXPECT_EQ(regions.size(), 5U) << "the object lacks a section that the reader's tables lie in";
    return regions;
}

TEST(VersionDefinitions, DamagedImagesDefineAVersionOnlyWhereTheyStillNameIt)
{
    if (!std::filesystem::exists(machine_objects[0])) {
        GTEST_SKIP() << "no C library at " << machine_objects[0] << " to damage";
    }
    const std::string original = test::read_file(machine_objects[0]);
    const std::string name = defined_by_readelf(machine_objects[0]).back();
    ASSERT_TRUE(defines_version(bytes_of(original), name));
    // Cut short anywhere: the definitions lie far in, so early cuts lose them.
    for (std::size_t length = 0; length < original.size(); length += length < 8192 ? 1 : 4093) {
        const std::string cut = original.substr(0, length);
        EXPECT_TRUE(!defines_version(bytes_of(cut), name) || cut.find(name + '\0') != std::string::npos)
            << "cut at " << length;
    }
    // Bytes overwritten in what the reader follows: a version found is one that the damaged image
    // still names, and in each place some damage loses the version.
    std::mt19937 random{20261220};
    std::uniform_int_distribution<int> value{0, 255};
    std::string damaged = original;
    for (const Region& region : regions_read(original, name)) {
        ASSERT_GT(region.size, 0U) << region.what;
        ASSERT_LE(region.offset + region.size, original.size()) << region.what;
        std::uniform_int_distribution<std::size_t> position{region.offset, region.offset + region.size - 1};
        int lost = 0;
        for (int round = 0; round < 600; ++round) {
            std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(region.offset), region.size,
                        damaged.begin() + static_cast<std::ptrdiff_t>(region.offset));
            for (int change = 0; change < 2; ++change) {
                damaged[position(random)] = static_cast<char>(value(random));
            }
            if (defines_version(bytes_of(damaged), name)) {
                EXPECT_NE(damaged.find(name + '\0'), std::string::npos) << region.what << ", round " << round;
            } else {
                ++lost;
            }
        }
        EXPECT_GT(lost, 0) << "no damage to " << region.what << " lost " << name;
        std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(region.offset), region.size,
                    damaged.begin() + static_cast<std::ptrdiff_t>(region.offset));
    }
}

// The loader maps every loaded segment of a library from its file: a library cut short anywhere
// inside them is not whole, whatever it still names.
TEST(WholeLibrary, IsOneWhoseLoadedSegmentsLieInsideTheImage)
{
    if (!std::filesystem::exists(machine_objects[0])) {
        GTEST_SKIP() << "no C library at " << machine_objects[0] << " to read";
    }
    const std::string library = test::read_file(machine_objects[0]);
    Elf64_Ehdr header{};
    std::memcpy(&header, library.data(), sizeof header);
    std::size_t loaded_end = 0;
    for (std::size_t index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment{};
        std::memcpy(&segment, library.data() + header.e_phoff + index * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            loaded_end = std::max<std::size_t>(loaded_end, segment.p_offset + segment.p_filesz);
        }
    }
    ASSERT_GT(loaded_end, 0U);
    struct Case {
        std::string description;
        std::string image;
        bool whole;
    };
    const Case cases[] = {
        {"the machine's C library", library, true},
        {"its loaded bytes alone", library.substr(0, loaded_end), true},
        {"one byte short of them", library.substr(0, loaded_end - 1), false},
        {"cut in half", library.substr(0, library.size() / 2), false},
        {"its headers alone", library.substr(0, 4096), false},
        {"nothing", "", false},
        {"the static probe, a program", test::read_file(test::probe_binary()), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_whole_native_library(bytes_of(c.image)), c.whole) << c.description;
    }
}

TEST(ProgramHeader, IsOnlyThatOfAProgramThisMachineCanLoad)
{
    const std::size_t loader = 3; // the loader in machine_objects
    if (!std::filesystem::exists(machine_objects[loader])) {
        GTEST_SKIP() << "no loader at " << machine_objects[loader] << " to read";
    }
    const std::string header = test::read_file(machine_objects[loader]).substr(0, sizeof(Elf64_Ehdr));
    // A copy of the header with the bytes at `offset` replaced.
    const auto changed = [&](std::size_t offset, std::string_view bytes) {
        std::string copy = header;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        std::string description;
        std::string header;
        bool program;
    };
    const Case cases[] = {
        {"the machine's loader", header, true},
        {"the static probe", test::read_file(test::probe_binary()).substr(0, sizeof(Elf64_Ehdr)), true},
        {"a fixed-address program", changed(offsetof(Elf64_Ehdr, e_type), std::string{"\x02\x00", 2}), true},
        {"nothing", "", false},
        {"a header cut short", header.substr(0, header.size() - 1), false},
        {"no ELF magic",
         changed(0, "\x7f"
                    "ELG"),
         false},
        {"32-bit", changed(EI_CLASS, "\x01"), false},
        {"big-endian", changed(EI_DATA, "\x02"), false},
        {"another machine", changed(offsetof(Elf64_Ehdr, e_machine), std::string{"\x03\x00", 2}), false},
        {"a relocatable object", changed(offsetof(Elf64_Ehdr, e_type), std::string{"\x01\x00", 2}), false},
        {"a core file", changed(offsetof(Elf64_Ehdr, e_type), std::string{"\x04\x00", 2}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_native_program_header(bytes_of(c.header)), c.program) << c.description;
    }
}

TEST(VenvConfig, FindsTheKeyAsCPythonDoes)
{
    struct Case {
        std::string config;
        std::optional<std::string_view> home;
    };
    const std::string key{venv_home_key};
    const Case cases[] = {
        {key + " = /opt/pkg/runtime/bin\ninclude-system-site-packages = false\n", "/opt/pkg/runtime/bin"},
        {"version = 3.11\r\n  " + test::in_capitals(key) + "\t=\t/a b/bin \r\n", "/a b/bin"},
        {key + "=/x\n" + key + "=/y\n", "/x"},
        {key + "s = /x\n" + key + "\n", std::nullopt},
        {key + " = /last/line/without/newline", "/last/line/without/newline"},
        {key + " =\n", ""},
        {"", std::nullopt},
        {"=" + key + "\n", std::nullopt},
        {key + " = /a=b\n", "/a=b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(venv_config_home(c.config), c.home) << c.config;
    }
}

} // namespace
} // namespace movra
