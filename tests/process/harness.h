#pragma once

// Runs the real launcher binary from outside: a package in a temporary directory with the probe
// as its interpreter, an exact argv and environment, and the descriptors and signal state a case
// needs. What the probe received comes back parsed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "contract/contract.h"

namespace movra::test {

using Strings = std::vector<std::string>;

// The error line for an error text, as the launcher writes it.
std::string error_line(std::string_view text);
inline const std::string incomplete_line = error_line(incomplete_package_text);
// The C library's message for an errno, " (os error ", the number and ")", formed here with the
// library's own message table rather than the launcher's code.
std::string os_error_text(int error_number);
// The fatal output report for `stream` ("stdout" or "stderr") and a failure's text.
std::string output_failure_report(std::string_view stream, std::string_view failure_text);

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

// `relative` under a package's root: the root, "/" unless the root ends in one, `relative`.
std::string in_package(std::string_view root, std::string_view relative);

// A package: the built launcher, the probe as the interpreter and a stand-in server script, under
// `directory` (created with its parents).
class TestPackage {
  public:
    explicit TestPackage(std::string directory);
    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    [[nodiscard]] std::string launcher() const { return in_root(launcher_file_name); }
    [[nodiscard]] std::string interpreter() const { return in_root(interpreter_relative_path); }
    [[nodiscard]] std::string script() const { return in_root(server_script_relative_path); }
    [[nodiscard]] std::string in_root(std::string_view relative) const { return in_package(root_, relative); }

  private:
    std::string root_;
};

// What the probe wrote about itself.
struct ProbeReport {
    long pid = 0;
    long ppid = 0;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<std::string> fds; // "rdwr /dev/null", "closed", ...
    std::string cwd;
    std::uint64_t ignored_signals = 0;
    std::uint64_t blocked_signals = 0;
};

// capture: a file the test reads (stdin: /dev/null); full: /dev/full, where every write fails
// with ENOSPC.
enum class Stream { capture, broken_pipe, read_only, full, closed };

struct Launch {
    std::string program;           // the path handed to execve
    std::vector<std::string> argv; // exactly these, argv[0] included
    std::vector<std::string> env;  // exactly these entries
    std::string cwd;               // empty: the test's own
    Stream stdin_mode = Stream::capture;
    Stream stdout_mode = Stream::capture;
    Stream stderr_mode = Stream::capture;
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
    std::optional<int> probe_status;
    std::function<void()> in_child; // last step before execve
};

struct Outcome {
    pid_t pid = -1;
    int wait_status = 0;
    std::string out;
    std::string err;
    std::optional<ProbeReport> probe;

    [[nodiscard]] bool exited_with(int status) const;
    [[nodiscard]] bool killed_by(int signal_number) const;
    [[nodiscard]] std::string describe() const; // for failure messages
};

Outcome run(const Launch& launch);

// Paths of the binaries under test, fixed at build time.
std::string launcher_binary();
std::string probe_binary();

// A fresh package in a temporary directory, and launches of its launcher.
class PackageTest : public ::testing::Test {
  protected:
    TempDir temp;
    TestPackage package{temp.path() + "/pkg"};

    // The package's launcher by its full path with exactly these forwarded arguments.
    [[nodiscard]] Launch launch(std::vector<std::string> forwarded,
                                std::vector<std::string> env = {"HOME=/home/user"}) const;
    // The block that a run with HOME=/home/user and nothing else hands on.
    [[nodiscard]] static std::vector<std::string> plain_block(const std::string& bundle_root);
    // What the interpreter is handed for these forwarded arguments.
    [[nodiscard]] std::vector<std::string> interpreter_argv(const std::vector<std::string>& forwarded) const;
};

// Creates every missing directory of `path`.
void make_directories(const std::string& path);
void write_file(const std::string& path, std::string_view contents, unsigned mode = 0644);
void copy_file(const std::string& from, const std::string& to, unsigned mode);

} // namespace movra::test
