#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace movra::test {

// Creates every missing directory of `path`, each with mode 0755 whatever the umask.
void make_directories(const std::filesystem::path& path);
// Creates or truncates `path` with exactly `contents`, and gives it `mode`.
void write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);
std::string read_file(const std::filesystem::path& path);

// Gives `path` the file capability CAP_NET_BIND_SERVICE, permitted and effective, as setcap
// writes it; 0, or the errno (EPERM without CAP_SETFCAP, ENOTSUP on a file system without such
// attributes). remove_file_capabilities takes them away again.
int give_file_capability(const std::filesystem::path& path);
void remove_file_capabilities(const std::filesystem::path& path);

// Names of directories to nest below a directory whose path has `base_length` bytes, so that the
// path of the innermost one has exactly `length` bytes: each name at most 200 bytes, each after
// its "/". Empty when `length` is `base_length`; `length` must not be `base_length` + 1, which a
// "/" alone cannot fill.
std::vector<std::string> nested_components(std::size_t base_length, std::size_t length);

} // namespace movra::test
