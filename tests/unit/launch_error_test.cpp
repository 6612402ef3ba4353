/*
 * Checks the text of a launch error, both as the sequence of pieces handed to a callback and
 * through the two conversions that take a caller's buffer. One collector gathers the pieces into
 * strings, which are compared with contract constants, literal messages or std::to_string. The
 * literal messages are the C library's English ones, so they hold only while the process stays in
 * the default locale.
 */
#include "error/launch_error.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <ostream>

#include <gtest/gtest.h>

#include "contract/contract.h"

namespace movra {
namespace {

// Copies each piece, so the result does not depend on how long the views stay valid. The callback
// returns true every time, because false would end the walk early.
std::vector<std::string> pieces_of(const LaunchError& error)
{
    std::vector<std::string> pieces;
    for_each_error_piece(error, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    });
    return pieces;
}

TEST(ErrorText, FixedMessageIsOnePieceUnchanged)
{
    EXPECT_EQ(pieces_of(LaunchError::fixed(no_home_text)), std::vector<std::string>{std::string{no_home_text}});
}

struct OsCase {
    int error_number;
    std::string message;
};

void PrintTo(const OsCase& c, std::ostream* os)
{
    *os << c.error_number;
}

class OsErrorText : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsErrorText, IsTheLibraryMessageThenTheNumberInFourPieces)
{
    const auto& [error_number, message] = GetParam();
    EXPECT_EQ(pieces_of(LaunchError::os(error_number)),
              (std::vector<std::string>{message, std::string{os_error_number_opening}, std::to_string(error_number),
                                        std::string{os_error_number_closing}}));
}

INSTANTIATE_TEST_SUITE_P(Numbers, OsErrorText,
                         ::testing::Values(OsCase{ENOENT, "No such file or directory"},
                                           OsCase{EACCES, "Permission denied"}, OsCase{E2BIG, "Argument list too long"},
                                           OsCase{EPIPE, "Broken pipe"}, OsCase{ENOEXEC, "Exec format error"},
                                           OsCase{0, "Success"},
                                           // Values the library does not know still get its own text, sign included.
                                           OsCase{4096, "Unknown error 4096"}, OsCase{-5, "Unknown error -5"},
                                           OsCase{INT_MAX, "Unknown error 2147483647"},
                                           OsCase{INT_MIN, "Unknown error -2147483648"}));

TEST(ErrorText, StopsWhenTheSinkRefusesAPiece)
{
    int offered = 0;
    // The first piece makes the count 1 and is taken, the second makes it 2 and is refused. An OS
    // error has four pieces, so a walk that ignored the refusal would count past 2.
    const bool completed = for_each_error_piece(LaunchError::os(EPIPE), [&](std::string_view) {
        ++offered;
        return offered < 2;
    });
    EXPECT_FALSE(completed);
    EXPECT_EQ(offered, 2);
}

TEST(CLibraryMessage, IsTheLibrarysOwnTextForEveryValue)
{
    // The GNU strerror of the same library, in the same default locale, is an independent source
    // of the same texts; none of them comes near the 127 bytes the buffer leaves.
    for (int error_number = -300; error_number < 300; ++error_number) {
        MessageBuffer buffer;
        // Compared within the same round, since a later strerror call may overwrite the text that
        // this one returned.
        ASSERT_EQ(c_library_message(error_number, buffer), std::string_view{std::strerror(error_number)})
            << error_number;
    }
}

struct DecimalCase {
    int value;
    std::string_view text;
};

void PrintTo(const DecimalCase& c, std::ostream* os)
{
    *os << c.value;
}

class FormatDecimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(FormatDecimal, WritesSignedDecimal)
{
    DecimalBuffer buffer;
    EXPECT_EQ(format_decimal(GetParam().value, buffer), GetParam().text);
}

// INT_MIN is the case to keep: its magnitude, 2147483648, does not fit in an int, so negating the
// value before writing its digits would overflow. With its sign it is also the longest text here,
// at 11 characters.
INSTANTIATE_TEST_SUITE_P(Values, FormatDecimal,
                         ::testing::Values(DecimalCase{0, "0"}, DecimalCase{7, "7"}, DecimalCase{10, "10"},
                                           DecimalCase{13, "13"}, DecimalCase{-1, "-1"},
                                           DecimalCase{INT_MAX, "2147483647"}, DecimalCase{INT_MIN, "-2147483648"}));

} // namespace
} // namespace movra
