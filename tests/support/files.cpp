/*
 * Makes the directories, files and file capabilities that tests need on disk, with modes that do
 * not depend on the umask. The writing helpers throw on failure, while give_file_capability
 * returns the errno so that its caller can tell a refusal from success. nested_components only
 * computes names and creates nothing.
 */
#include "support/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/errno_error.h"

namespace movra::test {

void make_directories(const std::filesystem::path& path)
{
    // Each directory made is 0755 whatever the caller's umask: the tests' roots and trees are
    // read by other users (children dropped to nobody), as a system's directories are.
    std::filesystem::path made;
    for (const std::filesystem::path& component : path) {
        made /= component;
        // create_directory returns true only for a directory it made, so existing ones keep their
        // mode.
        if (std::filesystem::create_directory(made)) {
            std::filesystem::permissions(made, std::filesystem::perms{0755});
        }
    }
}

void write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode)
{
    // The mode given to open is cut by the umask and ignored for an existing file, hence the
    // fchmod after the write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw_errno("open " + path.string());
    }
    // A short write counts as a failure; it is not resumed.
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        throw_errno("write " + path.string());
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

void copy_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, static_cast<std::filesystem::perms>(mode));
}

std::string read_file(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream file{path, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> nested_components(std::size_t base_length, std::size_t length)
{
    constexpr std::size_t longest = 200;
    std::vector<std::string> components;
    std::size_t used = base_length;
    while (used < length) {
        const std::size_t room = length - used - 1; // after the next "/"
        std::size_t size = std::min(room, longest);
        // From base 10 to length 212, room is 201: a name of 200 would end at 211 and leave space
        // for a "/" only. With 198 the path reaches 209, and a second name of 2 bytes ends it at
        // 212.
        if (room > longest && room - longest < 2) {
            size = longest - 2; // never leave a gap of one byte, which "/" alone cannot fill
        }
        components.emplace_back(size, 'd');
        used += size + 1;
    }
    return components;
}

namespace {
constexpr const char* capability_attribute = "security.capability";
}

int give_file_capability(const std::filesystem::path& path)
{
    // Revision 2: one 64-bit set of each kind, here only CAP_NET_BIND_SERVICE.
    const vfs_cap_data capability{.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE,
                                  .data = {{.permitted = 1U << CAP_NET_BIND_SERVICE, .inheritable = 0}, {}}};
    // The effective part is a single flag in magic_etc, not a set of its own. Flags of 0 let the
    // call create the attribute or replace it.
    return ::setxattr(path.c_str(), capability_attribute, &capability, sizeof capability, 0) == 0 ? 0 : errno;
}

void remove_file_capabilities(const std::filesystem::path& path)
{
    if (::removexattr(path.c_str(), capability_attribute) != 0) {
        throw_errno("removexattr " + path.string());
    }
}

} // namespace movra::test
