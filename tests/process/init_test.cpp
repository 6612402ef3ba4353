// The built init run from outside, with tests/probe's child probe (or the probe) as the program it
// starts: as the subreaper of the test's processes and, where the machine lets a test make a PID
// namespace, as its PID 1. Its status, the signals it passes on, the orphans it reaps, the state
// its child gets, and the one line when the child cannot be started.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/errno_error.h"
#include "support/files.h"
#include "support/spawn.h"

namespace movra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where the init runs: as a subreaper under the test, or as PID 1 of a PID namespace of its own
// (`unshare --pid --fork`, which ends the namespace when it is killed itself).
enum class Place { subreaper, namespace_init };

std::string describe(Place place)
{
    return place == Place::subreaper ? "Subreaper" : "Pid1";
}

// Why this machine cannot run the init as PID 1 of a namespace; empty when it can.
const std::string& namespace_refused()
{
    static const std::string reason = [] {
        const Finished tried = run({.program = "unshare",
                                    .argv = {"unshare", "--pid", "--fork", "true"},
                                    .env = {"PATH=/usr/bin:/bin"},
                                    .search_path = true},
                                   30s);
        return tried.succeeded() ? std::string{} : "unshare --pid --fork is refused here: " + tried.describe();
    }();
    return reason;
}

// The parent's pid in /proc/<pid>/stat, or -1 when the process is gone; its state in `state`.
pid_t parent_of(pid_t pid, char* state = nullptr)
{
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return -1;
    }
    // The name in parentheses may hold anything, so the fields are counted from its end.
    std::istringstream fields{stat.substr(stat.rfind(')') + 1)};
    char found = '?';
    pid_t parent = -1;
    fields >> found >> parent;
    if (state != nullptr) {
        *state = found;
    }
    return parent;
}

// The processes whose parent is `pid`, with their states ('Z': a zombie).
std::vector<std::pair<pid_t, char>> children_of(pid_t pid)
{
    std::vector<std::pair<pid_t, char>> children;
    for (const fs::directory_entry& entry : fs::directory_iterator{"/proc"}) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        char state = '?';
        if (parent_of(std::stoi(name), &state) == pid) {
            children.emplace_back(std::stoi(name), state);
        }
    }
    return children;
}

std::string describe(const std::vector<std::pair<pid_t, char>>& processes)
{
    std::string text;
    for (const auto& [pid, state] : processes) {
        text += std::to_string(pid) + " (" + state + ") ";
    }
    return text.empty() ? "none" : text;
}

// The fields of a line of the child probe after its first word.
std::vector<long> numbers_of(const std::string& line)
{
    std::istringstream fields{line};
    std::string word;
    fields >> word;
    std::vector<long> numbers;
    for (long number = 0; fields >> number;) {
        numbers.push_back(number);
    }
    return numbers;
}

// The init under test started with `program` and its arguments, at `place`.
class InitRun {
  public:
    InitRun(Place place, std::vector<std::string> command, std::function<int()> setup = {}) : place_{place}
    {
        std::vector<std::string> argv{init_binary()};
        argv.insert(argv.end(), command.begin(), command.end());
        std::string program = init_binary();
        if (place == Place::namespace_init) {
            argv.insert(argv.begin(), {"unshare", "--pid", "--fork", "--kill-child"});
            program = "/usr/bin/unshare";
        }
        child_.emplace(Child::Options{.program = program, .argv = argv, .env = {}, .setup = std::move(setup)});
    }
    InitRun(const InitRun&) = delete;
    InitRun& operator=(const InitRun&) = delete;
    ~InitRun()
    {
        // A child left behind by a failed case outside a namespace would wait for ever.
        if (probe_ > 0 && place_ == Place::subreaper) {
            ::kill(probe_, SIGKILL);
        }
    }

    Child& child() { return *child_; }

    // The init's pid as the test sees it: the child, or the one child of unshare.
    pid_t init_pid()
    {
        if (place_ == Place::subreaper) {
            return child_->pid();
        }
        for (auto until = std::chrono::steady_clock::now() + 10s; init_ <= 0;) {
            const auto found = children_of(child_->pid());
            if (!found.empty()) {
                init_ = found.front().first;
            } else if (std::chrono::steady_clock::now() > until) {
                throw std::runtime_error("unshare started no init");
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        return init_;
    }

    // The init's pid as its child sees it.
    pid_t init_pid_inside() { return place_ == Place::namespace_init ? 1 : init_pid(); }

    // The child probe's "ready" line: its pid (as the test sees it, outside a namespace) and its
    // parent's as it sees it.
    pid_t wait_until_ready()
    {
        const std::optional<std::string> ready = child_->wait_for_line("ready ", 30s);
        if (!ready) {
            ADD_FAILURE() << "the child probe did not start: " << child_->finish(10s).describe();
            return -1;
        }
        const std::vector<long> numbers = numbers_of(*ready);
        EXPECT_EQ(numbers.at(1), init_pid_inside()) << "the child's parent is not the init: " << *ready;
        if (place_ == Place::subreaper) {
            probe_ = static_cast<pid_t>(numbers.at(0));
        }
        return static_cast<pid_t>(numbers.at(0));
    }

    // The child probe's next signal line; empty when none came.
    std::string next_signal_line() { return child_->wait_for_line("signal ", 30s).value_or(""); }

    // The line that the child probe writes for a signal that `sender` sent with kill(2).
    std::string sent_line(int signal_number, pid_t sender)
    {
        return "signal " + std::to_string(signal_number) + " " + std::to_string(SI_USER) + " " + std::to_string(sender);
    }

  private:
    Place place_;
    std::optional<Child> child_;
    pid_t init_ = -1;
    pid_t probe_ = -1;
};

void PrintTo(Place place, std::ostream* os)
{
    *os << describe(place);
}

class Init : public ::testing::TestWithParam<Place> {
  protected:
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the emulator takes the signals and the children of its guest itself");
        if (GetParam() == Place::namespace_init && !namespace_refused().empty()) {
            GTEST_SKIP() << namespace_refused();
        }
    }
};

// --- the status -----------------------------------------------------------------------------------

struct StatusCase {
    std::vector<std::string> command;
    int status;
};

TEST_P(Init, EndsWithTheChildsExitStatusOr128PlusTheSignalThatEndedIt)
{
    const StatusCase cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"exit", "255"}, 255},
        {{"raise", std::to_string(SIGTERM)}, 128 + SIGTERM},
        {{"raise", std::to_string(SIGKILL)}, 128 + SIGKILL},
        {{"raise", std::to_string(SIGUSR1)}, 128 + SIGUSR1},
    };
    for (const StatusCase& c : cases) {
        std::vector<std::string> command{child_probe_binary()};
        command.insert(command.end(), c.command.begin(), c.command.end());
        InitRun init{GetParam(), command};
        const Finished done = init.child().finish(30s);
        EXPECT_TRUE(done.exited() && done.exit_status() == c.status)
            << c.command.front() << " " << c.command.back() << ": " << done.describe();
        EXPECT_EQ(done.err, "");
    }
}

// --- signals --------------------------------------------------------------------------------------

// Every signal that an engine may send and the init does not keep: the stop and the job-control
// ones included, and the real-time ones at both ends.
std::vector<int> forwarded_signals()
{
    return {SIGHUP,   SIGINT,  SIGQUIT, SIGABRT,  SIGUSR1,      SIGUSR2,  SIGPIPE, SIGALRM,   SIGSTKFLT,
            SIGCONT,  SIGTSTP, SIGTTIN, SIGTTOU,  SIGURG,       SIGXCPU,  SIGXFSZ, SIGVTALRM, SIGPROF,
            SIGWINCH, SIGIO,   SIGPWR,  SIGRTMIN, SIGRTMIN + 3, SIGRTMAX, SIGTERM};
}

TEST_P(Init, PassesEverySignalOnToTheChildAloneAndEndsAfterItsLast)
{
    InitRun init{GetParam(), {child_probe_binary(), "report-signals"}};
    ASSERT_GT(init.wait_until_ready(), 0);
    for (const int signal_number : forwarded_signals()) {
        ASSERT_EQ(::kill(init.init_pid(), signal_number), 0);
        EXPECT_EQ(init.next_signal_line(), init.sent_line(signal_number, init.init_pid_inside()))
            << sigabbrev_np(signal_number);
    }
    // The probe ends after SIGTERM with status 0, and so does the init.
    const Finished done = init.child().finish(30s);
    EXPECT_TRUE(done.succeeded()) << done.describe();
}

TEST_P(Init, ReapsEveryDoubleForkedOrphanAndLeavesNoZombie)
{
    constexpr std::size_t orphans = 5;
    InitRun init{GetParam(), {child_probe_binary(), "orphans", std::to_string(orphans)}};
    // The orphans' lines and the probe's "orphaned", in any order.
    std::vector<pid_t> reported;
    for (bool orphaned = false; !orphaned || reported.size() < orphans;) {
        const std::optional<std::string> line = init.child().wait_for_line("orphan", 30s);
        ASSERT_TRUE(line) << init.child().finish(10s).describe();
        if (*line == "orphaned") {
            orphaned = true;
            continue;
        }
        const std::vector<long> numbers = numbers_of(*line);
        EXPECT_EQ(numbers.at(1), init.init_pid_inside()) << "the orphan did not come to the init: " << *line;
        reported.push_back(static_cast<pid_t>(numbers.at(0)));
    }
    // Every orphan has ended; what is left of the init's children is the probe, running.
    auto left = children_of(init.init_pid());
    for (auto until = std::chrono::steady_clock::now() + 10s;
         left.size() != 1 && std::chrono::steady_clock::now() < until; left = children_of(init.init_pid())) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(left.size(), 1U) << "the init's children: " << describe(left);
    EXPECT_NE(left.front().second, 'Z') << describe(left);
    if (GetParam() == Place::subreaper) {
        for (const pid_t orphan : reported) {
            EXPECT_EQ(parent_of(orphan), -1) << orphan << " is still there";
        }
    }
    // The probe has no SIGTERM handler now, so SIGTERM ends it, which the init reports as 128 + 15.
    ASSERT_EQ(::kill(init.init_pid(), SIGTERM), 0);
    const Finished done = init.child().finish(30s);
    EXPECT_TRUE(done.exited() && done.exit_status() == 128 + SIGTERM) << done.describe();
}

INSTANTIATE_TEST_SUITE_P(Places, Init, ::testing::Values(Place::subreaper, Place::namespace_init),
                         [](const ::testing::TestParamInfo<Place>& place) { return describe(place.param); });

// A terminal's keystroke signals its whole foreground process group, the child with the init
// while it stays in the init's group: the init sends it no second copy, but it sends one to a
// child that has left the group. The init leads a session of its own on a new pseudo-terminal.
class InitOnATerminal : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the emulator takes the signals of its guest itself");
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
        }
        terminal_ = ::ptsname(master_);
    }
    void TearDown() override
    {
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    // Runs in the child: a new session whose controlling terminal is the pseudo-terminal, kept open
    // so that the terminal stays up.
    [[nodiscard]] std::function<int()> controlling_terminal() const
    {
        return [path = terminal_]() {
            if (::setsid() < 0) {
                return first_setup_status;
            }
            const int fd = ::open(path.c_str(), O_RDWR); // NOLINT(cppcoreguidelines-pro-type-vararg)
            if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) {
                return first_setup_status + 1;
            }
            return 0;
        };
    }

    void press_interrupt() const { ASSERT_EQ(::write(master_, "\x03", 1), 1); }

    int master_ = -1;
    std::string terminal_;
};

TEST_F(InitOnATerminal, SendsNoSecondCopyOfAKeystrokesSignalToAChildInItsGroup)
{
    InitRun init{Place::subreaper, {child_probe_binary(), "report-signals"}, controlling_terminal()};
    ASSERT_GT(init.wait_until_ready(), 0);
    press_interrupt();
    EXPECT_EQ(init.next_signal_line(), "signal " + std::to_string(SIGINT) + " " + std::to_string(SI_KERNEL) + " 0");
    // A copy from the init would come before this, which the init passes on after the keystroke's.
    ASSERT_EQ(::kill(init.init_pid(), SIGUSR1), 0);
    EXPECT_EQ(init.next_signal_line(), init.sent_line(SIGUSR1, init.init_pid()));
    ASSERT_EQ(::kill(init.init_pid(), SIGTERM), 0);
    EXPECT_TRUE(init.child().finish(30s).succeeded());
}

TEST_F(InitOnATerminal, SendsAKeystrokesSignalOnToAChildThatLeftItsGroup)
{
    InitRun init{Place::subreaper, {child_probe_binary(), "leave-group"}, controlling_terminal()};
    ASSERT_GT(init.wait_until_ready(), 0);
    press_interrupt();
    EXPECT_EQ(init.next_signal_line(), init.sent_line(SIGINT, init.init_pid()));
    ASSERT_EQ(::kill(init.init_pid(), SIGTERM), 0);
    EXPECT_TRUE(init.child().finish(30s).succeeded());
}

// --- what the child gets --------------------------------------------------------------------------

struct SignalState {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> blocked;
};

void PrintTo(const SignalState& state, std::ostream* os)
{
    *os << state.name;
}

class InitHandsOn : public ::testing::TestWithParam<SignalState> {};

// The probe reports what it got: the init's own mask and SIGCHLD's default are its alone.
TEST_P(InitHandsOn, TheArgumentsEnvironmentDescriptorsAndSignalStateItReceived)
{
    SKIP_UNDER_EMULATION(emulator_signals_reason);
    const SignalState& state = GetParam();
    Launch launch;
    launch.program = init_binary();
    launch.argv = {"init", probe_binary(), "serve", "", "two words"};
    launch.env = {"B=2", "A=1", "A=again"};
    launch.ignored_signals = state.ignored;
    launch.blocked_signals = state.blocked;
    launch.probe_status = 7;
    const Outcome outcome = test::run(launch);
    ASSERT_TRUE(outcome.exited_with(7)) << outcome.describe();
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    const ProbeReport& probe = *outcome.probe;
    EXPECT_EQ(probe.ppid, outcome.pid);
    EXPECT_EQ(probe.argv, (Strings{probe_binary(), "serve", "", "two words"}));
    EXPECT_EQ(probe.env, launch.env);
    EXPECT_EQ(probe.open_fds, (std::vector<int>{0, 1, 2, 8, 9}));
    std::uint64_t ignored = 0;
    for (const int signal_number : state.ignored) {
        ignored |= signal_bit(signal_number);
    }
    std::uint64_t blocked = 0;
    for (const int signal_number : state.blocked) {
        blocked |= signal_bit(signal_number);
    }
    EXPECT_EQ(probe.ignored_signals, ignored);
    EXPECT_EQ(probe.blocked_signals, blocked);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(States, InitHandsOn,
                         ::testing::Values(SignalState{"Defaults", {}, {}},
                                           SignalState{"IgnoredAndBlocked",
                                                       {SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGWINCH},
                                                       {SIGUSR1, SIGQUIT, SIGTERM, SIGCHLD, SIGRTMIN}}),
                         [](const ::testing::TestParamInfo<SignalState>& state) {
                             return std::string{state.param.name};
                         });

// --- a child that cannot be started ---------------------------------------------------------------

struct Unstartable {
    const char* name;
    std::vector<std::string> command; // after the init's name; "@" stands for the temporary directory
    std::string subject;              // the path that the line names; empty: none
    std::string text;                 // after it
};

void PrintTo(const Unstartable& c, std::ostream* os)
{
    *os << c.name;
}

class InitCannotStart : public ::testing::TestWithParam<Unstartable> {};

TEST_P(InitCannotStart, WritesOneLineAndEndsWith127)
{
    const TempDir temp;
    write_file(temp.path() + "/not-executable", "#!/bin/sh\n");
    ::chmod((temp.path() + "/not-executable").c_str(), 0644);
    const auto placed = [&](std::string text) {
        if (const std::size_t at = text.find('@'); at != std::string::npos) {
            text.replace(at, 1, temp.path());
        }
        return text;
    };
    std::vector<std::string> argv{"init"};
    for (const std::string& word : GetParam().command) {
        argv.push_back(placed(word));
    }
    const Finished done = run({.program = init_binary(), .argv = argv, .env = {}}, 30s);
    std::string line{init_error_prefix};
    if (!GetParam().subject.empty()) {
        line += placed(GetParam().subject) + std::string{init_subject_separator};
    }
    line += GetParam().text + "\n";
    EXPECT_TRUE(done.exited() && done.exit_status() == init_failure_status) << done.describe();
    EXPECT_EQ(done.err, line);
    EXPECT_EQ(done.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitCannotStart,
    ::testing::Values(Unstartable{"NothingNamed", {}, "", std::string{init_no_program_text}},
                      Unstartable{"Missing", {"@/missing", "serve"}, "@/missing", os_error_text(ENOENT)},
                      Unstartable{"NotExecutable", {"@/not-executable"}, "@/not-executable", os_error_text(EACCES)},
                      Unstartable{"ADirectory", {"@"}, "@", os_error_text(EACCES)},
                      Unstartable{"NotSearchedFor", {"sh", "-c", "exit 0"}, "sh", os_error_text(ENOENT)}),
    [](const ::testing::TestParamInfo<Unstartable>& c) { return std::string{c.param.name}; });

} // namespace
} // namespace movra::test
