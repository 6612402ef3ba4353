#include "support/isolation.h"

#include <cerrno>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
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

IsolationStep drop_to(uid_t user)
{
    return {.kind = IsolationStep::Kind::drop_to, .user = user};
}

namespace {

bool run_step(const IsolationStep& step) noexcept
{
    switch (step.kind) {
    case IsolationStep::Kind::private_mounts:
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    case IsolationStep::Kind::mount:
        return ::mount(step.source.c_str(), step.target.c_str(), step.type.c_str(), step.flags,
                       step.data.empty() ? nullptr : step.data.c_str()) == 0;
    case IsolationStep::Kind::bind:
        return ::mount(step.source.c_str(), step.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    case IsolationStep::Kind::read_only:
        return ::mount(step.target.c_str(), step.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
               ::mount(nullptr, step.target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    case IsolationStep::Kind::enter_root:
        return ::chroot(step.target.c_str()) == 0 && ::chdir("/") == 0;
    case IsolationStep::Kind::change_directory:
        return ::chdir(step.target.c_str()) == 0;
    case IsolationStep::Kind::drop_to:
        return ::setgroups(0, nullptr) == 0 && ::setgid(step.user) == 0 && ::setuid(step.user) == 0 &&
               ::getuid() == step.user && ::geteuid() == step.user;
    }
    return false;
}

} // namespace

int run_isolation(const std::vector<IsolationStep>& steps) noexcept
{
    for (std::size_t index = 0; index < steps.size(); ++index) {
        if (!run_step(steps[index])) {
            const std::size_t status = first_setup_status + index;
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
    if (child == 0) {
        ::_exit(run_isolation(steps) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "this machine refuses a private mount namespace, a mount (on /tmp or over /proc) or chroot "
               "(unshare(CLONE_NEWNS), mount, chroot), which a root of its own needs";
    }
    return {};
}

} // namespace movra::test
