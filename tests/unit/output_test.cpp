// The write rules, against a scripted write(2): the unit test binary is linked with
// --wrap=write, so every write the launcher's code makes to a scripted descriptor is answered by
// the script below, and every other write goes to the system as usual.

#include "launcher/output.h"
#include "system/system.h"

#include <cstring>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "contract/contract.h"
#include "support/expected_output.h"

extern "C" ssize_t __real_write(int fd, const void* buffer, std::size_t size); // NOLINT
extern "C" ssize_t __wrap_write(int fd, const void* buffer, std::size_t size); // NOLINT

namespace {

// One answer of the scripted write: accept up to `accept` bytes, or fail with `error_number`.
struct Answer {
    std::size_t accept = 0;
    int error_number = 0;
};
Answer accept(std::size_t bytes)
{
    return {.accept = bytes, .error_number = 0};
}
Answer fail(int error_number)
{
    return {.accept = 0, .error_number = error_number};
}

struct Script {
    int fd = -1;
    std::vector<Answer> answers; // once used up, every write is accepted whole
    bool forward_rest = false;   // once used up, writes go to the system instead
    std::size_t next = 0;
    std::vector<std::string> calls; // the bytes offered by each call
    std::string accepted;
};
std::optional<Script> script;

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void* buffer, std::size_t size) // NOLINT
{
    if (!script || fd != script->fd) {
        return __real_write(fd, buffer, size);
    }
    if (script->forward_rest && script->next == script->answers.size()) {
        return __real_write(fd, buffer, size);
    }
    const std::string offered{static_cast<const char*>(buffer), size};
    script->calls.push_back(offered);
    const Answer answer = script->next < script->answers.size() ? script->answers[script->next++] : accept(size);
    if (answer.error_number != 0) {
        errno = answer.error_number;
        return -1;
    }
    const std::size_t taken = std::min(answer.accept, size);
    script->accepted += offered.substr(0, taken);
    return static_cast<ssize_t>(taken);
}

namespace movra {
namespace {

// A descriptor number that is never open, so that nothing could reach the system by mistake.
constexpr int scripted_fd = 1000;

// Answers the writes to descriptor `fd` from a script for the length of a test.
template <int fd> class ScriptedWrites : public ::testing::Test {
  protected:
    void TearDown() override { script.reset(); }
    static void answer_with(std::vector<Answer> answers)
    {
        script.emplace();
        script->fd = fd;
        script->answers = std::move(answers);
    }
};

using WriteFully = ScriptedWrites<scripted_fd>;

TEST_F(WriteFully, ContinuesPartialWritesWithTheRest)
{
    answer_with({accept(3), accept(1), accept(10)});
    ASSERT_TRUE(write_fully(scripted_fd, "one line, 19 bytes\n").has_value());
    EXPECT_EQ(script->accepted, "one line, 19 bytes\n");
    EXPECT_EQ(script->calls,
              (std::vector<std::string>{"one line, 19 bytes\n", " line, 19 bytes\n", "line, 19 bytes\n", "ytes\n"}));
}

TEST_F(WriteFully, RepeatsAWriteInterruptedBySignal)
{
    answer_with({fail(EINTR), accept(2), fail(EINTR), fail(EINTR)});
    ASSERT_TRUE(write_fully(scripted_fd, "abcdef").has_value());
    EXPECT_EQ(script->accepted, "abcdef");
    EXPECT_EQ(script->calls, (std::vector<std::string>{"abcdef", "abcdef", "cdef", "cdef", "cdef"}));
}

TEST_F(WriteFully, CountsABadDescriptorAsWrittenAndDropsTheRest)
{
    // Once the script is used up every write is accepted, so a retry would show in `accepted`.
    answer_with({accept(2), fail(EBADF)});
    ASSERT_TRUE(write_fully(scripted_fd, "abcdef").has_value());
    EXPECT_EQ(script->accepted, "ab");
}

TEST_F(WriteFully, TreatsAWriteThatAcceptsNothingAsFailure)
{
    answer_with({accept(2), accept(0)});
    const auto written = write_fully(scripted_fd, "abcdef");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), LaunchError::fixed(short_write_text));
    EXPECT_EQ(script->accepted, "ab");
}

TEST_F(WriteFully, ReportsAnyOtherFailureWithItsErrno)
{
    for (const int error_number : {EPIPE, ENOSPC, EIO, EAGAIN}) {
        answer_with({accept(1), fail(error_number)});
        const auto written = write_fully(scripted_fd, "abc");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), LaunchError::os(error_number));
        EXPECT_EQ(script->accepted, "a");
    }
}

TEST_F(WriteFully, MakesNoCallForNothing)
{
    answer_with({fail(EIO)});
    EXPECT_TRUE(write_fully(scripted_fd, "").has_value());
    EXPECT_TRUE(script->calls.empty());
}

using ReportError = ScriptedWrites<STDERR_FILENO>;

TEST_F(ReportError, WritesTheErrorLineAPieceAtATime)
{
    answer_with({});
    report_error(LaunchError::os(EACCES));
    EXPECT_EQ(script->calls, (std::vector<std::string>{std::string{error_line_prefix}, ::strerrordesc_np(EACCES),
                                                       std::string{os_error_number_opening}, "13",
                                                       std::string{os_error_number_closing}, "\n"}));

    answer_with({});
    report_error(LaunchError::fixed(no_home_text));
    EXPECT_EQ(script->calls,
              (std::vector<std::string>{std::string{error_line_prefix}, std::string{no_home_text}, "\n"}));
}

TEST_F(ReportError, GoesOnWithTheNextPieceAfterABadDescriptor)
{
    // The first piece is cut short by EBADF and the second refused whole; both count as written,
    // and every later piece is still offered and, here, accepted.
    answer_with({accept(3), fail(EBADF), fail(EBADF)});
    report_error(LaunchError::os(ENOENT));
    const std::string prefix{error_line_prefix};
    const std::vector<std::string> later{std::string{os_error_number_opening}, "2",
                                         std::string{os_error_number_closing}, "\n"};
    std::vector<std::string> offered{prefix, prefix.substr(3), ::strerrordesc_np(ENOENT)};
    offered.insert(offered.end(), later.begin(), later.end());
    EXPECT_EQ(script->calls, offered);
    std::string accepted = prefix.substr(0, 3);
    for (const std::string& piece : later) {
        accepted += piece;
    }
    EXPECT_EQ(script->accepted, accepted);
}

void report_with_second_piece_refused()
{
    script.emplace();
    script->fd = STDERR_FILENO;
    script->answers = {accept(error_line_prefix.size()), fail(EPIPE)};
    script->forward_rest = true; // the report itself reaches the death test's stderr
    report_error(LaunchError::fixed(no_home_text));
}

TEST(ReportErrorDeath, EndsWithStatus101AndTheReportWhenALineCannotBeWritten)
{
    EXPECT_EXIT(
        report_with_second_piece_refused(), ::testing::ExitedWithCode(output_failure_status),
        ::testing::Matcher<const std::string&>{test::output_failure_report(stderr_name, test::os_error_text(EPIPE))});
}

} // namespace
} // namespace movra
