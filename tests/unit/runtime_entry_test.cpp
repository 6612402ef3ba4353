// The pure pieces of the runtime's entry program: version names, the version definitions of real
// and damaged ELF objects, and the venv configuration.
#include <cstddef>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>

#include "runtime_entry/venv_config.h"
#include "runtime_entry/version_definitions.h"
#include "support/files.h"
#include "support/package.h"
#include "support/spawn.h"

namespace movra {
namespace {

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

// The machine's own C library objects, with readelf's reading of their definitions as the oracle.
const char* const machine_objects[] = {"/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libm.so.6",
                                       "/lib/x86_64-linux-gnu/libpthread.so.0",
                                       "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"};

std::optional<LibraryVersion> newest_by_readelf(const std::string& path)
{
    const test::Finished listed =
        test::run({.program = "readelf", .argv = {"readelf", "--version-info", "--wide", path},
                   .env = {"PATH=/usr/bin:/bin"}, .search_path = true});
    EXPECT_TRUE(listed.succeeded()) << listed.describe();
    const std::string definitions = listed.out.substr(0, listed.out.find("Version needs section"));
    std::optional<LibraryVersion> newest;
    const std::regex name{R"(Name: (GLIBC_[0-9.]+)\b)"};
    for (auto match = std::sregex_iterator(definitions.begin(), definitions.end(), name);
         match != std::sregex_iterator(); ++match) {
        const std::optional<LibraryVersion> version = parse_version_name((*match)[1].str());
        if (version && (!newest || *version > *newest)) {
            newest = version;
        }
    }
    return newest;
}

TEST(VersionDefinitions, OfTheMachinesCLibraryAreThoseReadelfReads)
{
    for (const char* path : machine_objects) {
        if (!std::filesystem::exists(path)) {
            continue;
        }
        const std::string image = test::read_file(path);
        const std::optional<LibraryVersion> expected = newest_by_readelf(path);
        ASSERT_TRUE(expected.has_value()) << path;
        EXPECT_EQ(newest_defined_version(bytes_of(image)), expected) << path;
    }
}

TEST(VersionDefinitions, NoneInObjectsThatDefineNoCLibraryVersion)
{
    // A static program has no dynamic segment; the other objects define no GLIBC_ version.
    for (const std::string& path : {test::probe_binary(), std::string{"/usr/lib/x86_64-linux-musl/libc.so"},
                                   std::string{"/lib/x86_64-linux-musl/libc.so"}}) {
        if (std::filesystem::exists(path)) {
            EXPECT_EQ(newest_defined_version(bytes_of(test::read_file(path))), std::nullopt) << path;
        }
    }
    EXPECT_EQ(newest_defined_version({}), std::nullopt);
    EXPECT_EQ(newest_defined_version(bytes_of("\x7f" "ELF")), std::nullopt);
}

TEST(VersionDefinitions, DamagedImagesReadAsNoneOrAVersionTheyName)
{
    const std::string original = test::read_file(machine_objects[0]);
    const std::optional<LibraryVersion> whole = newest_defined_version(bytes_of(original));
    ASSERT_TRUE(whole.has_value());
    // Cut short anywhere: the definitions lie far in, so early cuts lose them.
    for (std::size_t length = 0; length < original.size(); length += length < 8192 ? 1 : 4093) {
        const std::optional<LibraryVersion> cut = newest_defined_version(bytes_of(original.substr(0, length)));
        EXPECT_TRUE(!cut || *cut <= *whole) << "cut at " << length;
    }
    // Bytes overwritten in the headers and tables that the reader follows, which lie in the first
    // pages: whatever comes out is a version that the damaged image names.
    std::mt19937 random{20261220};
    std::uniform_int_distribution<std::size_t> position{0, 65535};
    std::uniform_int_distribution<int> value{0, 255};
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = original;
        for (int change = 0; change < 4; ++change) {
            damaged[position(random)] = static_cast<char>(value(random));
        }
        const std::optional<LibraryVersion> version = newest_defined_version(bytes_of(damaged));
        if (version) {
            std::string name = "GLIBC_" + std::to_string(version->major) + "." + std::to_string(version->minor);
            if (version->patch != 0) {
                name += "." + std::to_string(version->patch);
            }
            EXPECT_NE(damaged.find(name + '\0'), std::string::npos) << name << " in round " << round;
        }
    }
}

TEST(VenvConfig, FindsTheKeyAsCPythonDoes)
{
    struct Case {
        std::string_view config;
        std::optional<std::string_view> home;
    };
    const Case cases[] = {
        {"home = /opt/pkg/runtime/bin\ninclude-system-site-packages = false\n", "/opt/pkg/runtime/bin"},
        {"version = 3.11\r\n  HOME\t=\t/a b/bin \r\n", "/a b/bin"},
        {"home=/x\nhome=/y\n", "/x"},
        {"homes = /x\nhome\n", std::nullopt},
        {"home = /last/line/without/newline", "/last/line/without/newline"},
        {"home =\n", ""},
        {"", std::nullopt},
        {"=home\n", std::nullopt},
        {"home = /a=b\n", "/a=b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(venv_config_value(c.config, "home"), c.home) << c.config;
    }
}

} // namespace
} // namespace movra
