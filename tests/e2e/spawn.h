#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace movra::e2e {

// How a child ended, with everything it wrote.
struct Finished {
    int wait_status = 0;
    std::string out;
    std::string err;
    bool timed_out = false; // the child outlived the wait and was killed

    [[nodiscard]] bool exited() const;
    [[nodiscard]] int exit_status() const; // only meaningful when exited()
    [[nodiscard]] std::string describe() const;
};

// A child started with execve: the exact argv and environment given, stdin on /dev/null, stdout
// and stderr on pipes that the test reads. The destructor kills and reaps a child still running.
class Child {
  public:
    struct Options {
        std::string program; // execve's path, used as given
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string cwd{}; // empty: the test's own
    };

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

} // namespace movra::e2e
