#include "runtime_entry/host_c_library.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "contract/contract.h"
#include "paths/paths.h"
#include "runtime_entry/version_definitions.h"
#include "system/system.h"

namespace movra {

namespace {

// The contract's words under this file's names: the loader as a C string (a literal, so
// null-terminated) for the system calls.
constexpr const char* host_loader = host_program_interpreter.data();
constexpr std::string_view c_library_name = c_library_file_name;
// An ELF header of a 64-bit file.
constexpr std::size_t elf_header_size = 64;
// Links from the loader's name to its file: one or two on every distribution.
constexpr int max_links = 16;
// A C library is a few megabytes; anything near this is not one.
constexpr unsigned long long max_c_library_size = 256ULL << 20;

// The loader's own file, reached by following each link from the directory that holds it. The
// path is never made canonical: the kernel resolves "..", as it does for the loader itself.
[[nodiscard]] std::optional<std::string> loader_file()
{
    std::string path = host_loader;
    for (int hop = 0; hop < max_links; ++hop) {
        auto target = read_link(path.c_str());
        if (!target) {
            // EINVAL: a file, not a link; anything else: no loader to speak of.
            return target.error().error_number() == EINVAL ? std::optional{path} : std::nullopt;
        }
        if (target->starts_with('/')) {
            path = std::move(*target);
        } else {
            const std::optional<std::string_view> directory = parent_path(path);
            if (!directory) {
                return std::nullopt;
            }
            path = join_path(*directory, *target);
        }
    }
    return std::nullopt;
}

// The C library at `path`, mapped whole when it is a regular file of a C library's size: not
// read, so only the few pages that the reader touches come in.
[[nodiscard]] std::expected<MappedFile, LaunchError> map_library(const std::string& path)
{
    const auto file = open_regular_file(path.c_str());
    if (!file) {
        return std::unexpected(file.error());
    }
    auto image = file->size > 0 && file->size <= max_c_library_size
                     ? map_file(file->fd, static_cast<std::size_t>(file->size))
                     : std::unexpected(LaunchError::fixed(not_a_whole_library_text));
    close_file(file->fd);
    return image;
}

[[nodiscard]] bool file_defines(const std::string& path, std::string_view name)
{
    const auto image = map_library(path);
    return image && is_whole_native_library(image->bytes()) && defines_version(image->bytes(), name);
}

[[nodiscard]] std::string c_library_beside(std::string_view loader)
{
    const std::optional<std::string_view> directory = parent_path(loader);
    return join_path(directory ? *directory : std::string_view{"/"}, c_library_name);
}

} // namespace

std::expected<std::string, HostLoaderFault> usable_host_loader()
{
    // Only what the kernel needs of a program interpreter before it runs it: one that fails any
    // of these would end the start with an error that seems to be the real interpreter's.
    std::array<char, elf_header_size> header{};
    const auto length = read_file_start(host_loader, header);
    if (!length) {
        return std::unexpected(HostLoaderFault{.loader = host_loader, .error = length.error()});
    }
    if (const auto permitted = execute_permission(host_loader); !permitted) {
        return std::unexpected(HostLoaderFault{.loader = host_loader, .error = permitted.error()});
    }
    if (!is_native_program_header(std::as_bytes(std::span{header.data(), *length}))) {
        return std::unexpected(HostLoaderFault{.loader = host_loader, .error = LaunchError::fixed(not_a_loader_text)});
    }
    std::optional<std::string> file = loader_file();
    if (!file) {
        // The loader was there a moment ago; a link changed since.
        return std::unexpected(HostLoaderFault{.loader = host_loader, .error = LaunchError::os(ENOENT)});
    }
    return std::move(*file);
}

std::string_view host_loader_path() noexcept
{
    return host_loader;
}

std::expected<void, HostLibraryFault> usable_host_c_library(const std::string& loader)
{
    std::string library = c_library_beside(loader);
    const auto image = map_library(library);
    if (!image) {
        return std::unexpected(HostLibraryFault{.library = std::move(library), .error = image.error()});
    }
    if (!is_whole_native_library(image->bytes())) {
        return std::unexpected(
            HostLibraryFault{.library = std::move(library), .error = LaunchError::fixed(not_a_whole_library_text)});
    }
    return {};
}

bool host_c_library_defines(const std::string& loader, const char* user_library_path, std::string_view name)
{
    // The host's own library comes with its loader, which must be as new.
    if (!file_defines(c_library_beside(loader), name)) {
        return false;
    }
    if (user_library_path == nullptr) {
        return true;
    }
    // As the loader reads the list: either separator, an empty entry for the working directory.
    // An entry with a substitution ("$ORIGIN", "$LIB") is not judged.
    std::string_view entries = user_library_path;
    while (!entries.empty()) {
        const std::size_t end = entries.find_first_of(":;");
        const std::string_view entry = entries.substr(0, end);
        entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
        if (entry.find('$') != std::string_view::npos) {
            continue;
        }
        const std::string candidate = join_path(entry.empty() ? "." : entry, c_library_name);
        if (regular_file(candidate.c_str())) {
            // The one that the loader would load in its place.
            return file_defines(candidate, name);
        }
    }
    return true;
}

} // namespace movra
