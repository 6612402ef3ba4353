/*
 * Pins down which entries of argv are forwarded and which argument lists count as a version
 * request. The first tests pass counts that match the array, fall short of it or reach past a null
 * entry. The parameterized suite builds its near misses from version_option itself, so the cases
 * follow that constant.
 */
#include "launcher/arguments.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "contract/contract.h"
#include "support/contract_words.h"

namespace movra {
namespace {

using Arguments = std::vector<std::string_view>;

TEST(CollectForwardedArguments, DropsTheProgramNameAndKeepsTheRestInOrder)
{
    // The empty argument and the bytes that are not valid UTF-8 have to come through unchanged;
    // the count of 6 leaves out the closing null.
    const char* entries[] = {"movra-server", "serve", "", "--port", "8080", "\xff\xfe", nullptr};
    EXPECT_EQ(collect_forwarded_arguments(6, entries), (Arguments{"serve", "", "--port", "8080", "\xff\xfe"}));
}

TEST(CollectForwardedArguments, StopsAtTheCountOrTheFirstNullEntry)
{
    const char* entries[] = {"movra-server", "a", nullptr, "hidden", nullptr};
    // The count covers "hidden", but the null at index 2 ends the list before it.
    EXPECT_EQ(collect_forwarded_arguments(4, entries), (Arguments{"a"}));
    EXPECT_EQ(collect_forwarded_arguments(1, entries), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(2, entries), (Arguments{"a"}));
    const char* more[] = {"movra-server", "a", "b", "c", nullptr};
    // Here the count ends the list: "c" is at index 3, with no null before it.
    EXPECT_EQ(collect_forwarded_arguments(3, more), (Arguments{"a", "b"}));
}

TEST(CollectForwardedArguments, HasNoneWithoutEntries)
{
    const char* only_null[] = {nullptr};
    const char* entries[] = {"movra-server", "a", nullptr};
    // A zero or negative count, a null array and a null first entry all give an empty list.
    EXPECT_EQ(collect_forwarded_arguments(0, entries), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(-1, entries), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(3, nullptr), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(1, only_null), Arguments{});
}

struct VersionCase {
    std::vector<std::string> arguments;
    bool is_request;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.arguments.size() << " arguments";
}

class VersionRequest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionRequest, OnlyTheExactNineBytesCount)
{
    // The views point into the strings of the test parameter, which outlives this body.
    const Arguments arguments{GetParam().arguments.begin(), GetParam().arguments.end()};
    EXPECT_EQ(is_version_request(arguments), GetParam().is_request);
}

const std::string option{version_option};

// The option counts at any position, even after "--" or when repeated. The last case appends a
// zero byte, which a comparison as C strings would miss.
INSTANTIATE_TEST_SUITE_P(Cases, VersionRequest,
                         ::testing::Values(VersionCase{{}, false}, VersionCase{{option}, true},
                                           VersionCase{{"serve", "--port", "1", option}, true},
                                           VersionCase{{option, option}, true}, VersionCase{{"--", option}, true},
                                           VersionCase{{option + "=1"}, false}, VersionCase{{"-V"}, false},
                                           VersionCase{{option.substr(1)}, false},
                                           VersionCase{{test::in_capitals(option)}, false},
                                           VersionCase{{test::in_capitals(option, 2, 1)}, false},
                                           VersionCase{{option.substr(2)}, false}, VersionCase{{option + " "}, false},
                                           VersionCase{{" " + option}, false},
                                           VersionCase{{option.substr(0, option.size() - 1)}, false},
                                           VersionCase{{""}, false}, VersionCase{{option + '\0'}, false}));

} // namespace
} // namespace movra
