// Stands in for the launcher under the init in the process tests: it does what its arguments say
// and writes what it sees on standard output, one line a write, so that the lines of its
// grandchildren do not mix with its own.
//
//   exit N           exits with status N
//   raise N          ends by signal N (its default disposition, unblocked)
//   report-signals   blocks every signal it can wait for, writes "ready <pid> <ppid>", then
//                    "signal <number> <si_code> <si_pid>" for each signal that comes; exits with 0
//                    after SIGTERM
//   orphans N        double-forks N grandchildren, each of which waits until its parent has ended,
//                    writes "orphan <pid> <new ppid>" and exits; then writes "orphaned" and waits
//                    for a signal with every disposition at its default
//   leave-group      puts itself in a process group of its own, then does what report-signals does

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

class Line {
  public:
    Line& operator<<(std::string_view piece)
    {
        for (const char c : piece) {
            if (used_ < sizeof text_) {
                text_[used_++] = c;
            }
        }
        return *this;
    }
    Line& operator<<(long long value)
    {
        char digits[24];
        const std::to_chars_result formed = std::to_chars(std::begin(digits), std::end(digits), value);
        return *this << std::string_view{std::begin(digits), formed.ptr};
    }
    ~Line()
    {
        *this << "\n";
        if (::write(STDOUT_FILENO, text_, used_) != static_cast<ssize_t>(used_)) {
            std::_Exit(120);
        }
    }
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

  private:
    char text_[256];
    std::size_t used_ = 0;
};

long number(const char* text)
{
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

void sleep_a_little()
{
    const timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
    ::nanosleep(&pause, nullptr);
}

[[noreturn]] void report_signals()
{
    sigset_t waited;
    sigfillset(&waited);
    for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
        sigdelset(&waited, fault);
    }
    ::sigprocmask(SIG_BLOCK, &waited, nullptr);
    Line{} << "ready " << ::getpid() << " " << ::getppid();
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&waited, &info) < 0) {
            continue;
        }
        Line{} << "signal " << info.si_signo << " " << info.si_code << " " << info.si_pid;
        if (info.si_signo == SIGTERM) {
            std::_Exit(0);
        }
    }
}

[[noreturn]] void make_orphans(long count)
{
    for (long made = 0; made < count; ++made) {
        const pid_t middle = ::fork();
        if (middle < 0) {
            std::_Exit(121);
        }
        if (middle == 0) {
            const pid_t parent = ::getpid();
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                // Ten seconds at most for the middle child to end and the orphan to move.
                for (int tries = 0; ::getppid() == parent && tries < 1000; ++tries) {
                    sleep_a_little();
                }
                Line{} << "orphan " << ::getpid() << " " << ::getppid();
                std::_Exit(0);
            }
            std::_Exit(grandchild < 0 ? 122 : 0);
        }
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Line{} << "orphaned";
    for (;;) {
        ::pause();
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "exit") {
        return static_cast<int>(number(argv[2]));
    }
    if (command == "raise") {
        const int signal_number = static_cast<int>(number(argv[2]));
        std::signal(signal_number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal_number);
        return 119;
    }
    if (command == "report-signals") {
        report_signals();
    }
    if (command == "leave-group") {
        ::setpgid(0, 0);
        report_signals();
    }
    if (command == "orphans") {
        make_orphans(number(argv[2]));
    }
    return 118;
}
