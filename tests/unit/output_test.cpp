#include "launcher/output.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace movra {
namespace {

TEST(WriteFully, ContinuesPartialWritesUntilEveryByteIsAccepted)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A small pipe accepts a large buffer only a part at a time.
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    std::string sent(1 << 20, '\0');
    for (std::size_t index = 0; index < sent.size(); ++index) {
        sent[index] = static_cast<char>(index * 131 % 251);
    }
    std::string received;
    std::thread reader{[&] {
        char buffer[1000];
        ssize_t got = 0;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }};
    const auto written = write_fully(fds[1], sent);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(written.has_value());
    EXPECT_EQ(received, sent);
}

TEST(WriteFully, CountsABadDescriptorAsWritten)
{
    EXPECT_TRUE(write_fully(-1, "dropped").has_value());
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    EXPECT_TRUE(write_fully(read_only, "dropped").has_value());
    ::close(read_only);
}

TEST(WriteFully, ReportsOtherFailuresWithTheirErrno)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const auto written = write_fully(fds[1], "x");
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), LaunchError::os(EPIPE));
}

} // namespace
} // namespace movra
