#pragma once

// What the package tests share: the built package and tarball, host commands run to their end,
// and children started inside a root of their own (a private mount namespace and chroot).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace movra::package_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Fixed when the build was configured.
fs::path package_dir();
fs::path tarball();
std::string package_name(); // the package directory's name, the tarball's top directory

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

  private:
    fs::path path_;
};

// How a child ended, with everything it wrote.
struct Finished {
    int wait_status = 0;
    std::string out;
    std::string err;
    bool timed_out = false;

    [[nodiscard]] bool succeeded() const; // exited with status 0
    [[nodiscard]] std::string describe() const;
};

// A program of this machine run to its end (search path used), stdin on /dev/null.
Finished run_host(const Strings& argv, const Strings& extra_env = {},
                  std::chrono::seconds limit = std::chrono::seconds{120});

// How a child is started: `setup` runs in the child after fork and returns 0 or a status for
// the step that failed; then the child executes `program`.
struct Spawn {
    std::string program;
    Strings argv;
    Strings env;
    std::function<int()> setup;
};

// A running child with stdout and stderr on pipes. The destructor kills and reaps it.
class Child {
  public:
    explicit Child(const Spawn& spawn);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Reads stdout until a whole line holding `needle` has come; nothing on end of file or time-out.
    std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds limit);
    Finished finish(std::chrono::milliseconds limit);

  private:
    bool pump(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t scanned_ = 0;
};

// The files of the machine's C library package, from dpkg's records; empty when there are none.
const Strings& c_library_files();

// Every entry under `root`, by relative path: its type, mode, size, modification time and a
// digest of its contents or link target. Equal snapshots mean an unchanged tree.
std::map<std::string, std::string> snapshot(const fs::path& root);

// What a check of the machine says about running children in a root of their own; empty when
// it allows it, else the reason to skip.
std::string isolation_refused();

// A fresh root that holds only the C library's files, an empty /dev/null and /proc to mount
// onto, and the tarball unpacked under /opt.
class IsolatedRoot {
  public:
    IsolatedRoot();
    [[nodiscard]] const fs::path& path() const noexcept { return root_; }
    // The package's directory as the root names it, e.g. /opt/movra-server-2.38.0.
    [[nodiscard]] std::string package() const { return package_; }
    void set_package(std::string inside) { package_ = std::move(inside); }
    [[nodiscard]] fs::path outside(std::string_view inside) const { return root_ / inside.substr(1); }

    struct Options {
        std::string program; // as the root names it
        Strings argv;
        Strings env;
        std::string cwd = "/";
        std::optional<uid_t> user;            // drop to this uid and gid after chroot
        std::optional<std::string> read_only; // bind this directory of the root read-only
    };
    // The setup of a child that enters the root: private mounts, /proc and /dev/null, chroot.
    [[nodiscard]] Spawn spawn(const Options& options) const;

  private:
    TempDir temp_;
    fs::path root_;
    std::string package_;
};

// The lines "name: value" of the demo script's output whose name is `name`, in order.
Strings values_of(std::string_view output, std::string_view name);

} // namespace movra::package_test
