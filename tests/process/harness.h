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
#include "support/contract_words.h"
#include "support/expected_output.h"
#include "support/files.h"
#include "support/package.h"
#include "support/sanitized.h"
#include "support/signals.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace movra::test {

using Strings = std::vector<std::string>;

inline const std::string incomplete_line = error_line(incomplete_package_text);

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

// The launcher (or the entry program) as a child program, argv[0] included and exactly these
// environment entries, with its standard streams in these modes and the probe told how to end.
struct Launch : ChildProgram {
    Stream stdin_mode = Stream::capture;
    Stream stdout_mode = Stream::capture;
    Stream stderr_mode = Stream::capture;
    std::optional<int> probe_status;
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

// Starts `launch` in a child (fork, then its set-up, then execve of launch.program) and waits
// for it; the output and the probe's report come back with its wait status.
Outcome run(const Launch& launch);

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

// A fresh package in a temporary directory with the probe as its interpreter, and launches of
// its launcher.
class ProbePackageTest : public ::testing::Test {
  protected:
    TempDir temp;
    TestPackage package{temp.path() + "/pkg"};

    // The package's launcher by its full path with exactly these forwarded arguments.
    [[nodiscard]] Launch launch(std::vector<std::string> forwarded,
                                std::vector<std::string> env = {entry(user_home_variable, "/home/user")}) const;
    // The block that a run with the user's home at /home/user and nothing else hands on.
    [[nodiscard]] static std::vector<std::string> plain_block(const std::string& bundle_root);
    // What the interpreter is handed for these forwarded arguments.
    [[nodiscard]] std::vector<std::string> interpreter_argv(const std::vector<std::string>& forwarded) const;
};

} // namespace movra::test
