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

// Names of directories to nest below a directory whose path has `base_length` bytes, so that the
// path of the innermost one has exactly `length` bytes: each name at most 200 bytes, each after
// its "/". Empty when `length` is `base_length`; `length` must not be `base_length` + 1, which a
// "/" alone cannot fill.
std::vector<std::string> nested_components(std::size_t base_length, std::size_t length);

} // namespace movra::test
