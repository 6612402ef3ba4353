#pragma once

// Programs run as children of the test, each described by one ChildProgram: the exact argv and
// environment, the signal state, a set-up hook and a working directory. start_process is the one
// layer that forks and execs it, with descriptors placed as asked and every other one closed.
// Child runs a program on it with stdin on /dev/null and stdout and stderr on pipes that the test
// reads while the child runs; the process harness of tests/process runs the launcher on it with
// the descriptors of a case.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace movra::test {

// A child that fails before its program runs exits with one of these statuses, far from what the
// programs under test return. A set-up hook numbers its own steps from first_setup_status.
inline constexpr int streams_failed_status = 110;
inline constexpr int cwd_failed_status = 111;
inline constexpr int exec_failed_status = 112;
inline constexpr int first_setup_status = 113;
inline constexpr int last_setup_status = 125;

// A program to run as a child.
struct ChildProgram {
    std::string program; // execve's path, used as given unless search_path
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd{}; // empty: the test's own; entered after `setup`
    // Runs in the child after fork, with the descriptors and signals in place, and returns 0 or the
    // status (first_setup_status to last_setup_status) for the step that failed. Only
    // async-signal-safe calls belong in it.
    std::function<int()> setup{};
    // A program name without "/" is looked up in the PATH of `env`, as a shell would: for the
    // machine's own tools, never for the programs under test.
    bool search_path = false;
    std::vector<int> ignored_signals{}; // every other signal at its default
    std::vector<int> blocked_signals{}; // the signal mask, exactly
};

// Descriptor `first` becomes a copy of `second`, or is closed when `second` is -1. Every other
// descriptor is closed.
using DescriptorPlacements = std::vector<std::pair<int, int>>;

// Forks the child that `program` describes, its descriptors placed so, and returns its pid; the
// caller reaps it.
pid_t start_process(const ChildProgram& program, const DescriptorPlacements& descriptors);

// How a child ended, with everything it wrote.
struct Finished {
    int wait_status = 0;
    std::string out;
    std::string err;
    bool timed_out = false; // the child outlived the wait and was killed

    [[nodiscard]] bool exited() const;
    [[nodiscard]] int exit_status() const; // only meaningful when exited()
    [[nodiscard]] bool succeeded() const;  // exited with status 0
    [[nodiscard]] std::string describe() const;
};

// A running child. The destructor kills and reaps a child still running.
class Child {
  public:
    using Options = ChildProgram;

    explicit Child(const Options& options);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads stdout until a complete line containing `needle` has arrived, and returns that line;
    // nothing when the child closes stdout or `limit` passes first.
    std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds limit);

    // Reads both pipes to their end and reaps the child. A child still running after `limit` is
    // killed with SIGKILL, and the result says so.
    Finished finish(std::chrono::milliseconds limit);

  private:
    // Takes what is ready on the open pipes, waiting at most `limit`; false once both are shut.
    bool pump(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t out_scanned_ = 0;
};

// Starts a child and finishes it; for programs that end by themselves.
Finished run(const Child::Options& options, std::chrono::milliseconds limit = std::chrono::seconds{60});

} // namespace movra::test
