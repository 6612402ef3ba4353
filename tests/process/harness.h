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

namespace movra::test {

using Strings = std::vector<std::string>;

// What the launcher writes, spelled out here rather than taken from its sources.
inline constexpr std::string_view version_output = "Movra Server 2.38.0\n";
inline constexpr std::string_view incomplete_line =
    "Movra Server: Incomplete package: keep movra-server with its runtime, app and bin directories\n";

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

// A package: the built launcher, the probe as runtime/bin/python3 and an empty server script,
// under `directory` (created with its parents).
class TestPackage {
  public:
    explicit TestPackage(std::string directory);
    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    [[nodiscard]] std::string launcher() const { return root_ + "/movra-server"; }
    [[nodiscard]] std::string interpreter() const { return root_ + "/runtime/bin/python3"; }
    [[nodiscard]] std::string script() const { return root_ + "/app/V2/scripts/server_cli.py"; }

  private:
    std::string root_;
};

// What the probe wrote about itself.
struct ProbeReport {
    long pid = 0;
    long ppid = 0;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<std::string> fds; // of 0, 1 and 2: "rdwr /dev/null", "path /dev/zero", "closed", ...
    std::vector<int> open_fds;    // every open descriptor, the harness's 8 and 9 included
    std::string cwd;
    std::uint64_t ignored_signals = 0;
    std::uint64_t blocked_signals = 0;
};

// capture: a file the test reads (stdin: /dev/null); full: /dev/full, where every write fails
// with ENOSPC; path_only: /dev/zero opened with O_PATH, open but neither readable nor writable.
enum class Stream { capture, broken_pipe, read_only, full, path_only, closed };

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

// The user-mode emulator that runs a cross-built launcher under test as its guest, or empty. Cases
// that the emulator cannot take part in skip with SKIP_UNDER_EMULATION(reason).
std::string_view launcher_emulator();
#define SKIP_UNDER_EMULATION(reason)                                                                                   \
    if (!::movra::test::launcher_emulator().empty()) {                                                                 \
        GTEST_SKIP() << "launcher run by the user-mode emulator " << ::movra::test::launcher_emulator() << ": "        \
                     << (reason);                                                                                      \
    }
inline constexpr std::string_view emulator_signals_reason =
    "it handles the signals that end a process by default itself, so the ignored ones are not handed on";

// The C library's message for an errno, as the launcher's error line carries it.
std::string os_error_text(int error_number);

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
