/*
 * Describes kernel set-up steps as plain data, then carries them out in a forked child. The
 * builder functions fill the fields that their kind of step uses; run_isolation takes the list in
 * order, hands each step to run_step and turns the first failure into an exit status. Order
 * matters, since a step acts on what earlier ones left: paths after enter_root are resolved inside
 * the new root, and a step that needs privileges must come before drop_to. The strings are built
 * before the fork, which leaves mainly system calls to the child.
 */
#include "support/isolation.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/errno_error.h"
#include "support/spawn.h"

namespace movra::test {

IsolationStep private_mounts()
{
    return {.kind = IsolationStep::Kind::private_mounts};
}

IsolationStep mount_file_system(std::string type, std::string target, unsigned long flags, std::string data)
{
    // The type doubles as the source, which is a mere label for a file system without a device,
    // such as tmpfs.
    return {.kind = IsolationStep::Kind::mount,
            .source = type,
            .target = std::move(target),
            .type = type,
            .data = std::move(data),
            .flags = flags};
}

IsolationStep bind_mount(std::string source, std::string target)
{
    return {.kind = IsolationStep::Kind::bind, .source = std::move(source), .target = std::move(target)};
}

IsolationStep read_only(std::string target)
{
    return {.kind = IsolationStep::Kind::read_only, .target = std::move(target)};
}

IsolationStep enter_root(std::string root)
{
    return {.kind = IsolationStep::Kind::enter_root, .target = std::move(root)};
}

IsolationStep change_directory(std::string directory)
{
    return {.kind = IsolationStep::Kind::change_directory, .target = std::move(directory)};
}

IsolationStep private_network(std::string unprivileged_ports_from)
{
    return {.kind = IsolationStep::Kind::private_network, .data = std::move(unprivileged_ports_from)};
}

IsolationStep drop_to(uid_t user, int capability)
{
    return {.kind = IsolationStep::Kind::drop_to, .user = user, .ambient_capability = capability};
}

namespace {

bool loopback_up() noexcept
{
    // The interface ioctl needs some socket as its handle; nothing is sent through it. It acts on
    // the network namespace in which the socket was made.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    // The request is zeroed above, so the two letters form a terminated "lo".
    request.ifr_name[0] = 'l';
    request.ifr_name[1] = 'o';
    request.ifr_flags = IFF_UP;
    const bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// The sysctl files of the network belong to the namespace of the process that opens them.
bool write_setting(const char* path, const std::string& value) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return written;
}

bool private_network_step(const IsolationStep& step) noexcept
{
    // unshare must come first, so that the socket and the setting belong to the new namespace. The
    // setting needs a /proc visible at this point, so this step goes before one that hides it.
    // Empty data leaves the kernel's default.
    return ::unshare(CLONE_NEWNET) == 0 && loopback_up() &&
           (step.data.empty() || write_setting("/proc/sys/net/ipv4/ip_unprivileged_port_start", step.data));
}

bool drop_step(const IsolationStep& step) noexcept
{
    const bool keep = step.ambient_capability >= 0;
    // Leaving user 0 normally clears the permitted capabilities; this flag keeps them through
    // setuid, so that capset below can still choose from them.
    if (keep && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        return false;
    }
    // Groups and group ID go first, because after setuid the process may no longer change them.
    // The user's number serves as the group's too.
    if (::setgroups(0, nullptr) != 0 || ::setgid(step.user) != 0 || ::setuid(step.user) != 0 ||
        ::getuid() != step.user || ::geteuid() != step.user) {
        return false;
    }
    if (!keep) {
        return true;
    }
    // An ambient capability must be permitted and inheritable first.
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    // One 32-bit word holds capabilities 0 to 31, so the number must lie in that range:
    // CAP_NET_BIND_SERVICE, which is 10, gives 0x400.
    const auto bit = 1U << static_cast<unsigned>(step.ambient_capability);
    __user_cap_data_struct data[2] = {{.effective = bit, .permitted = bit, .inheritable = bit}, {}};
    // capset drops every other capability and makes this one effective again, which setuid had
    // cleared. Raising the ambient one has to follow setuid, since leaving user 0 empties the
    // ambient set.
    return ::syscall(SYS_capset, &header, data) == 0 &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, step.ambient_capability, 0, 0) == 0;
}

bool run_step(const IsolationStep& step) noexcept
{
    switch (step.kind) {
    case IsolationStep::Kind::private_mounts:
        // The new namespace copies the mounts with their propagation; where "/" is shared, later
        // mounts would still reach the machine's without the recursive MS_PRIVATE.
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    case IsolationStep::Kind::private_network:
        return private_network_step(step);
    case IsolationStep::Kind::mount:
        return ::mount(step.source.c_str(), step.target.c_str(), step.type.c_str(), step.flags,
                       step.data.empty() ? nullptr : step.data.c_str()) == 0;
    case IsolationStep::Kind::bind:
        return ::mount(step.source.c_str(), step.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    case IsolationStep::Kind::read_only:
        // A first bind ignores MS_RDONLY, so read-only takes a second, remounting call. That call
        // changes the top mount alone; mounts below it, brought along by MS_REC, keep their own
        // flags.
        return ::mount(step.target.c_str(), step.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
               ::mount(nullptr, step.target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    case IsolationStep::Kind::enter_root:
        // chroot leaves the working directory where it was, outside the new root; chdir moves it
        // inside.
        return ::chroot(step.target.c_str()) == 0 && ::chdir("/") == 0;
    case IsolationStep::Kind::change_directory:
        return ::chdir(step.target.c_str()) == 0;
    case IsolationStep::Kind::drop_to:
        return drop_step(step);
    }
    return false;
}

} // namespace

int run_isolation(const std::vector<IsolationStep>& steps) noexcept
{
    for (std::size_t index = 0; index < steps.size(); ++index) {
        if (!run_step(steps[index])) {
            const std::size_t status = first_setup_status + index;
            // A failure at index 2 gives first_setup_status + 2. Steps past the end of the range
            // share last_setup_status, so the result stays within it.
            return static_cast<int>(status <= last_setup_status ? status : last_setup_status);
        }
    }
    return 0;
}

std::string isolation_refused()
{
    // A child tries what every root of its own needs; the parent only reads its status.
    // Both the mounts that the tests make: a file system of their own, and one over /proc.
    const std::vector<IsolationStep> steps{private_mounts(), mount_file_system("tmpfs", "/tmp", 0, "size=4k"),
                                           mount_file_system("tmpfs", "/proc", 0, "size=4k"), enter_root("/")};
    const pid_t child = ::fork();
    if (child < 0) {
        throw_errno("fork");
    }
    // _exit skips the parent's exit handlers and buffered output, which the child has copies of.
    // Its mounts vanish with its namespace.
    if (child == 0) {
        ::_exit(run_isolation(steps) == 0 ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as a refusal too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "this machine refuses a private mount namespace, a mount (on /tmp or over /proc) or chroot "
               "(unshare(CLONE_NEWNS), mount, chroot), which a root of its own needs";
    }
    return {};
}

} // namespace movra::test
