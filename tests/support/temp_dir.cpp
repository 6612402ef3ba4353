/*
 * Makes a uniquely named directory on construction and removes the whole tree on destruction,
 * ignoring errors in the cleanup.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include "support/errno_error.h"

namespace movra::test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string{base != nullptr && *base != '\0' ? base : "/tmp"} + "/movra-test.XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw_errno("mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests may leave directories without write or search permission behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace movra::test
