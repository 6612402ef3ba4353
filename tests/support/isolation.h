#pragma once

// Putting a child in a root of its own: an ordered list of steps that the child runs after fork
// and before exec (a private mount namespace, mounts, binds, chroot, a working directory, another
// user), one probe of whether this machine allows it, and one reason to give when it does not.
//
// The tools, the build root and the entry program's roots are entered through tools/enter-root;
// the steps here are for what it cannot do, between fork and exec: the launcher started with an
// argv[0] other than its path (which neither unshare nor env can set), or from a memory file by
// its descriptor once inside the root; a service that drops to a user keeping one ambient
// capability after the chroot, in a network namespace of its own; /proc hidden in the machine's
// own root.

#include <string>
#include <sys/types.h>
#include <vector>

namespace movra::test {

struct IsolationStep {
    enum class Kind { private_mounts, private_network, mount, bind, read_only, enter_root, change_directory, drop_to };
    Kind kind;
    std::string source; // mount: the file system's name; bind: what is bound
    std::string target; // the path it concerns, as the child sees it at that step
    std::string type;   // mount: the file system type
    std::string data;   // mount: its options
    unsigned long flags = 0;
    uid_t user = 0;
    int ambient_capability = -1; // drop_to: kept as an ambient capability
};

// A mount namespace of the child's own, whose mounts do not travel back to the machine's.
IsolationStep private_mounts();
IsolationStep mount_file_system(std::string type, std::string target, unsigned long flags, std::string data = {});
IsolationStep bind_mount(std::string source, std::string target);
// `target` bound onto itself, then made read-only.
IsolationStep read_only(std::string target);
IsolationStep enter_root(std::string root);
IsolationStep change_directory(std::string directory);
// A network namespace of the child's own, with its loopback up; where `unprivileged_ports_from` is
// given, the first port that any user may bind there (the kernel's per-namespace setting).
IsolationStep private_network(std::string unprivileged_ports_from = {});
// No supplementary groups, then `user` as the group and the user, checked; with `capability`
// (CAP_...), that one capability kept through the change as an ambient one, as a service manager
// hands it down, so that it survives the execs that follow.
IsolationStep drop_to(uid_t user, int capability = -1);

// Runs the steps in order in the child; 0, or the set-up status (first_setup_status onwards, see
// spawn.h) that numbers the first step that failed. Async-signal-safe: it allocates nothing.
int run_isolation(const std::vector<IsolationStep>& steps) noexcept;

// Empty when this machine lets a child take a private mount namespace, mount in it and chroot;
// else the reason to skip a test that needs them.
std::string isolation_refused();

} // namespace movra::test
