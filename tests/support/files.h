#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace movra::test {

// Creates every missing directory of `path`.
void make_directories(const std::filesystem::path& path);
// Creates or truncates `path` with exactly `contents`, and gives it `mode`.
void write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);
std::string read_file(const std::filesystem::path& path);

} // namespace movra::test
