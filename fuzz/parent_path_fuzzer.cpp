// parent_path over arbitrary bytes, against a reference model that splits the whole path first
// and decides afterwards, and against the plain rule for the kernel's form of a path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "check.h"
#include "paths/paths.h"

namespace {

struct Piece {
    std::size_t begin;
    std::size_t end;
};

// Every piece between slashes, then the rule: a leading "/" is the root, empty and "." pieces
// go, except a "." that is the very first piece of a relative path.
std::optional<std::string_view> reference_parent(std::string_view path)
{
    std::vector<Piece> pieces;
    std::size_t begin = 0;
    for (std::size_t at = 0; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            pieces.push_back({begin, at});
            begin = at + 1;
        }
    }
    const bool absolute = !path.empty() && path[0] == '/';
    // Component ends; the root's end is 1, and it is marked by its index 0 when absolute.
    std::vector<std::size_t> ends;
    if (absolute) {
        ends.push_back(1);
    }
    for (std::size_t index = absolute ? 1 : 0; index < pieces.size(); ++index) {
        const std::string_view text = path.substr(pieces[index].begin, pieces[index].end - pieces[index].begin);
        const bool keep_leading_dot = !absolute && index == 0 && text == ".";
        if (text.empty() || (text == "." && !keep_leading_dot)) {
            continue;
        }
        ends.push_back(pieces[index].end);
    }
    if (ends.empty() || (absolute && ends.size() == 1)) {
        return std::nullopt;
    }
    if (ends.size() == 1) {
        return path.substr(0, 0);
    }
    return path.substr(0, ends[ends.size() - 2]);
}

// Absolute, no empty piece (doubled or trailing slash) and no "." piece.
bool is_kernel_form(std::string_view path)
{
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
        return false;
    }
    std::size_t begin = 1;
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string_view piece = path.substr(begin, at - begin);
            if (piece.empty() || piece == ".") {
                return false;
            }
            begin = at + 1;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view path{reinterpret_cast<const char*>(data), size}; // NOLINT
    const std::optional<std::string_view> parent = movra::parent_path(path);

    if (parent) {
        // A leading part of the input itself, never a copy.
        FUZZ_CHECK(parent->size() <= path.size());
        FUZZ_CHECK(parent->empty() || parent->data() == path.data());
        FUZZ_CHECK(path.starts_with(*parent));
    }
    const std::optional<std::string_view> expected = reference_parent(path);
    FUZZ_CHECK(parent.has_value() == expected.has_value());
    if (parent) {
        FUZZ_CHECK(*parent == *expected);
    }
    if (is_kernel_form(path)) {
        const std::size_t slash = path.rfind('/');
        FUZZ_CHECK(parent.has_value());
        FUZZ_CHECK(*parent == (slash == 0 ? path.substr(0, 1) : path.substr(0, slash)));
        FUZZ_CHECK(*parent == "/" || is_kernel_form(*parent));
    }
    return 0;
}
