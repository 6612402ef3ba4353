/*
 * Checks how build_env_block merges an inherited environment with a set of changes into one
 * sorted, null-terminated block. Most tests go through block_for, which turns the result into
 * plain strings that can be compared with a written list. The fixed cases pin the rules one by
 * one, and the last test compares the block with reference_block, a small map model, on random
 * input. A change to the rules has to be made in both the cases and the model.
 */
#include "handover/env_block.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include <ostream>

#include <gtest/gtest.h>

#include "contract/contract.h"
#include "support/c_strings.h"
#include "support/contract_words.h"
#include "support/expected_output.h"

namespace movra {
namespace {

using Entries = std::vector<std::string>;
using test::entry;
using test::in_small_letters;

const std::string home_name{server_home_directory_name};

Entries block_for(const Entries& inherited, const EnvChanges& changes)
{
    const test::CStringArray environment{inherited};
    const EnvBlock block = build_env_block(changes, environment.data());
    // The entries are copied into strings before the block and the array behind it are destroyed,
    // so the result points into neither.
    Entries entries;
    for (const char* entry : block.entries()) {
        entries.emplace_back(entry);
    }
    return entries;
}

EnvChanges launcher_changes(std::string_view bundle_root, std::string_view server_home)
{
    // The changes come from a real launch plan, so the expectations also cover what the plan sets
    // and removes.
    return build_launch_plan({.interpreter_path = "/r/i",
                              .server_script_path = "/r/s",
                              .bundle_root = bundle_root,
                              .server_home = server_home,
                              .forwarded_arguments = {}})
        .env_changes();
}

EnvChange set(std::string_view value)
{
    return {.kind = EnvChange::Kind::set, .value = std::string{value}};
}
EnvChange removed()
{
    return {.kind = EnvChange::Kind::remove, .value = {}};
}

TEST(BuildEnvBlock, SortsKeepsTheLastDuplicateAndAppliesTheChanges)
{
    // Only two of the six entries are expected through as inherited: the user's home and the
    // second LANG, since the later duplicate wins. JUNK has no "=" and is dropped.
    const Entries inherited{
        entry(python_path_variable, "/opt/lib"), "LANG=C.UTF-8", entry(user_home_variable, "/home/user"),
        entry(utf8_mode_variable, "0"),          "JUNK",         "LANG=en_US.UTF-8"};
    EXPECT_EQ(block_for(inherited, launcher_changes("/opt/pkg", "/home/user/" + home_name)),
              test::handed_on_block("/opt/pkg", "/home/user/" + home_name,
                                    {entry(user_home_variable, "/home/user"), "LANG=en_US.UTF-8"}));
}

TEST(BuildEnvBlock, OnlyTheServerHomeInheritedGivesFiveEntries)
{
    EXPECT_EQ(block_for({entry(server_home_variable, "/srv/h")}, launcher_changes("/opt/pkg", "/srv/h")),
              test::handed_on_block("/opt/pkg", "/srv/h", {}));
}

struct InheritedCase {
    const char* name;
    Entries inherited;
    Entries block; // with no changes
};

void PrintTo(const InheritedCase& c, std::ostream* os)
{
    *os << c.name;
}

class InheritedEntries : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedEntries, AreSkippedOrHandedOnAsTheSameText)
{
    EXPECT_EQ(block_for(GetParam().inherited, {}), GetParam().block);
}

// The separator is searched from byte 1: "=A=1" has the name "=A", "==" has the name "=" with an
// empty value, and "=" and "=x" have no separator and are dropped. "A=" gives way to "A==B", as
// both are named A. Order goes by unsigned bytes of the name: "B" (0x42) comes before "_" (0x5f),
// so ABC precedes A_, and 0xc3 comes after "z" (0x7a), where a signed comparison would put it
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, InheritedEntries,
    ::testing::Values(
        InheritedCase{"Nothing", {}, {}}, InheritedCase{"MalformedAreDropped", {"", "JUNK", "=", "=x", "B=2"}, {"B=2"}},
        InheritedCase{"SeparatorIsTheFirstEqualsAfterByteZero", {"=A=1", "A=", "A==B", "=="}, {"==", "=A=1", "A==B"}},
        InheritedCase{"EmptyValueStays", {"A="}, {"A="}},
        InheritedCase{"LaterDuplicateWins", {"A=1", "B=1", "A=2", "A=3", "B=2"}, {"A=3", "B=2"}},
        InheritedCase{"DuplicateWithEmptyValue", {"A=1", "A="}, {"A="}},
        InheritedCase{"CaseMatters", {"path=a", "PATH=b", "Path=c"}, {"PATH=b", "Path=c", "path=a"}},
        InheritedCase{"PrefixSortsFirst", {"AB=2", "A=1", "A_=3", "ABC=4"}, {"A=1", "AB=2", "ABC=4", "A_=3"}},
        InheritedCase{"UnsignedBytes", {"\xc3\xa9=1", "\x7f=2", "z=3"}, {"z=3", "\x7f=2", "\xc3\xa9=1"}},
        InheritedCase{"ValueBytesUntouched", {"K=\xff\xfe\x01 =;\n"}, {"K=\xff\xfe\x01 =;\n"}}),
    [](const auto& test_param) { return std::string{test_param.param.name}; });

TEST(BuildEnvBlock, RemovesOnlyTheExactName)
{
    const std::string path_name{python_path_variable};
    // A longer name and another spelling in case are different names and stay; removing a name
    // that is not there changes nothing.
    EXPECT_EQ(
        block_for({entry(path_name, "/x"), entry(in_small_letters(path_name), "/y"), entry(path_name + "_X", "1"),
                   entry(python_home_variable, "/z")},
                  {{std::string{python_home_variable}, removed()}, {path_name, removed()}, {"NOT_THERE", removed()}}),
        (Entries{entry(path_name + "_X", "1"), entry(in_small_letters(path_name), "/y")}));
}

TEST(BuildEnvBlock, SetsReplaceEveryInheritedEntryOfTheName)
{
    const std::string home_variable{server_home_variable};
    const std::string utf8_variable{utf8_mode_variable};
    // Both duplicates give way to a single entry. Setting an empty value keeps the entry, unlike a
    // removal, and a value may itself contain "=".
    EXPECT_EQ(block_for({entry(home_variable, "/a"), entry(utf8_variable, "0"), entry(home_variable, "/b"),
                         entry(utf8_variable, "0")},
                        {{home_variable, set("")}, {utf8_variable, set("1")}, {"NEW", set("v=w")}}),
              (Entries{entry(home_variable, ""), "NEW=v=w", entry(utf8_variable, "1")}));
}

TEST(BuildEnvBlock, ChangesAloneWithoutAnEnvironment)
{
    // A null environment counts as an empty one, and the removal of C leaves no trace in the
    // block.
    const EnvBlock block = build_env_block({{"B", set("2")}, {"A", set("1")}, {"C", removed()}}, nullptr);
    ASSERT_EQ(block.entries().size(), 2U);
    EXPECT_STREQ(block.entries()[0], "A=1");
    EXPECT_STREQ(block.entries()[1], "B=2");
}

TEST(BuildEnvBlock, EndsWithANullPointerAndSurvivesAMove)
{
    std::vector<std::string> storage;
    // Names run from V499 down to V0, so the input is far from sorted; in byte order V10 comes
    // before V9.
    for (int index = 0; index < 500; ++index) {
        storage.push_back("V" + std::to_string(499 - index) + "=" + std::to_string(index));
    }
    const test::CStringArray environment{storage};
    EnvBlock block = build_env_block({{"A", set("1")}}, environment.data());
    EnvBlock moved = std::move(block);
    char** data = moved.data();
    std::size_t count = 0;
    // Counting up to the null pointer checks the terminator as well: 500 inherited entries and the
    // new A make 501.
    while (data[count] != nullptr) {
        ++count;
    }
    ASSERT_EQ(count, 501U);
    EXPECT_STREQ(data[0], "A=1");
    // Only the names are compared. Cutting at the first "=" is enough here because none of these
    // names contains one.
    EXPECT_TRUE(std::is_sorted(data, data + count, [](const char* left, const char* right) {
        const std::string_view l{left, static_cast<std::size_t>(std::strchr(left, '=') - left)};
        const std::string_view r{right, static_cast<std::size_t>(std::strchr(right, '=') - right)};
        return l < r;
    }));
}

TEST(BuildEnvBlock, OrdersNamesThatAgreeInTheirFirstBytes)
{
    // Names around 8 and 16 bytes long that agree in a long prefix and differ at or after the
    // eighth and sixteenth byte, high bytes among them.
    const std::string p8 = "ABCDEFGH";
    const std::string p16 = "ABCDEFGHIJKLMNOP";
    // Some literals are split after an escape because a hex escape takes in all hex digits that
    // follow, so "\xff" and "AAAAAAA" cannot be written as one.
    const Entries names{p8,
                        p8.substr(0, 7),
                        p8 + "I",
                        p8 + "\x80",
                        p8 + "\x01",
                        p16.substr(0, 15),
                        p16,
                        p16 + "Q",
                        p16 + "\xff",
                        p16 + "Q" + std::string(20, 'z'),
                        p16 + "Q" + std::string(20, 'z') + "\x7f",
                        p16 + "R",
                        p16 + "AAAAAAAA",
                        p16 + "AAAABAAA",
                        p16 + "\xff" + "AAAAAAA",
                        p16 + "AAAAAAAA" + "AAAAAAAA" + "\x01",
                        p16.substr(0, 15) + "\xff",
                        p8.substr(0, 7) + "\xff" + "IJKLMNOP"};
    Entries inherited;
    for (const std::string& name : names) {
        // The index as value makes each entry distinct, so a mismatch shows which name is out of
        // place.
        inherited.push_back(name + "=" + std::to_string(inherited.size()));
    }
    Entries expected = inherited;
    // std::string compares bytes as unsigned values, which is the order the block must have; the
    // values after the separator take no part.
    std::ranges::sort(expected, [](const std::string& left, const std::string& right) {
        return left.substr(0, left.find('=', 1)) < right.substr(0, right.find('=', 1));
    });
    EXPECT_EQ(block_for(inherited, {}), expected);
    // The names are all different, so the order of the input must not affect the result.
    std::ranges::reverse(inherited);
    EXPECT_EQ(block_for(inherited, {}), expected);
}

// The block by the rules, written as plainly as possible: a map from name to the last value.
Entries reference_block(const Entries& inherited, const EnvChanges& changes)
{
    std::map<std::string, std::string> working;
    for (const std::string& entry : inherited) {
        const std::size_t separator = entry.empty() ? std::string::npos : entry.find('=', 1);
        if (separator != std::string::npos) {
            // Assignment lets a later duplicate replace an earlier one, and storing the whole
            // entry keeps its bytes as they were.
            working[entry.substr(0, separator)] = entry;
        }
    }
    // Applied after the inherited entries, so a change overrides whatever was inherited under its
    // name.
    for (const auto& [name, change] : changes) {
        if (change.kind == EnvChange::Kind::set) {
            working[name] = name + "=" + change.value;
        } else {
            working.erase(name);
        }
    }
    Entries block;
    // The map iterates in the byte order of its names, so the model needs no sort of its own.
    for (const auto& [name, entry] : working) {
        block.push_back(entry);
    }
    return block;
}

TEST(BuildEnvBlock, AgreesWithAPlainModelOnRandomEnvironments)
{
    // The seed is fixed, so a round that fails does so again on the next run with the same
    // standard library.
    std::mt19937 random{20261220};
    // The lengths 0, 1, 6, 8, 15, 16 and 24 make many names agree in a long prefix and end near 8
    // and 16 bytes.
    const std::string prefixes[] = {
        "", "P", "PYTHON", "ABCDEFGH", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQRSTUVWX"};
    // "=" puts separators inside names, and the bytes on both sides of 0x80 expose signed
    // comparisons. Zero is left out because it would end the C string.
    const char alphabet[] = {'A', 'B', '_', '=', '\x01', '\x7e', '\x7f', '\x80', '\x81', '\xfe', '\xff'};
    // Gives 0 to count - 1, so pick(12) adds at most 11 bytes. A count of 0 would wrap around and
    // must not be passed.
    auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>{0, count - 1}(random); };
    auto some_name = [&] {
        std::string name = prefixes[pick(std::size(prefixes))];
        for (std::size_t extra = pick(12); extra > 0; --extra) {
            name.push_back(alphabet[pick(std::size(alphabet))]);
        }
        return name;
    };
    for (int round = 0; round < 3000; ++round) {
        Entries inherited;
        for (std::size_t count = pick(30); count > 0; --count) {
            // On average one entry in eight is empty, one is a bare name and six have a separator.
            switch (pick(8)) {
            case 0:
                inherited.emplace_back(); // empty
                break;
            case 1:
                inherited.push_back(some_name()); // maybe without "="
                break;
            default:
                inherited.push_back(some_name() + "=" + some_name());
                break;
            }
        }
        EnvChanges changes;
        for (std::size_t count = pick(10); count > 0; --count) {
            std::string name = some_name();
            if (name.empty() || name.find('=', 1) != std::string::npos) {
                continue; // the plan's names are well formed
            }
            // A name drawn twice keeps the later change; about one change in three is a removal.
            changes[name] = pick(3) == 0 ? removed() : set(some_name());
        }
        // Each string in an allocation of its exact size, so that the sanitizer build catches a
        // read past its end.
        std::vector<std::unique_ptr<char[]>> owned;
        std::vector<const char*> environment;
        for (const std::string& entry : inherited) {
            owned.push_back(std::make_unique_for_overwrite<char[]>(entry.size() + 1));
            // The extra byte copies the terminator. The arrays in `owned` have to outlive the
            // block's use below, since `environment` holds only pointers into them.
            std::memcpy(owned.back().get(), entry.c_str(), entry.size() + 1);
            environment.push_back(owned.back().get());
        }
        environment.push_back(nullptr);
        const EnvBlock block = build_env_block(changes, environment.data());
        Entries actual;
        for (const char* entry : block.entries()) {
            actual.emplace_back(entry);
        }
        // ASSERT ends the test at the first round that differs, and the round number identifies
        // it.
        ASSERT_EQ(actual, reference_block(inherited, changes)) << "round " << round;
    }
}

} // namespace
} // namespace movra
