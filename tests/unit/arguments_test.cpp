#include "launcher/arguments.h"

#include <ostream>

#include <gtest/gtest.h>

namespace movra {
namespace {

using Arguments = std::vector<std::string_view>;

TEST(CollectForwardedArguments, DropsTheProgramNameAndKeepsTheRestInOrder)
{
    const char* entries[] = {"movra-server", "serve", "", "--port", "8080", "\xff\xfe", nullptr};
    EXPECT_EQ(collect_forwarded_arguments(6, entries), (Arguments{"serve", "", "--port", "8080", "\xff\xfe"}));
}

TEST(CollectForwardedArguments, StopsAtTheCountOrTheFirstNullEntry)
{
    const char* entries[] = {"movra-server", "a", nullptr, "hidden", nullptr};
    EXPECT_EQ(collect_forwarded_arguments(4, entries), (Arguments{"a"}));
    EXPECT_EQ(collect_forwarded_arguments(1, entries), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(2, entries), (Arguments{"a"}));
    const char* more[] = {"movra-server", "a", "b", "c", nullptr};
    EXPECT_EQ(collect_forwarded_arguments(3, more), (Arguments{"a", "b"}));
}

TEST(CollectForwardedArguments, HasNoneWithoutEntries)
{
    const char* only_null[] = {nullptr};
    const char* entries[] = {"movra-server", "a", nullptr};
    EXPECT_EQ(collect_forwarded_arguments(0, entries), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(-1, entries), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(3, nullptr), Arguments{});
    EXPECT_EQ(collect_forwarded_arguments(1, only_null), Arguments{});
}

struct VersionCase {
    Arguments arguments;
    bool is_request;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.arguments.size() << " arguments";
}

class VersionRequest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionRequest, OnlyTheExactNineBytesCount)
{
    EXPECT_EQ(is_version_request(GetParam().arguments), GetParam().is_request);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionRequest,
                         ::testing::Values(VersionCase{{}, false}, VersionCase{{"--version"}, true},
                                           VersionCase{{"serve", "--port", "1", "--version"}, true},
                                           VersionCase{{"--version", "--version"}, true},
                                           VersionCase{{"--", "--version"}, true}, VersionCase{{"--version=1"}, false},
                                           VersionCase{{"-V"}, false}, VersionCase{{"-version"}, false},
                                           VersionCase{{"--VERSION"}, false}, VersionCase{{"--Version"}, false},
                                           VersionCase{{"version"}, false}, VersionCase{{"--version "}, false},
                                           VersionCase{{" --version"}, false}, VersionCase{{"--versio"}, false},
                                           VersionCase{{""}, false},
                                           VersionCase{{std::string_view{"--version\0", 10}}, false}));

} // namespace
} // namespace movra
