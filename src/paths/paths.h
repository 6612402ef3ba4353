#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra {

// The parent of `path` by components: a leading "/" is the root; empty and "." pieces are
// skipped (a relative path that is "." or starts with "./" keeps that first "."); ".." is an
// ordinary component. The result is a leading part of `path`, its bytes untouched, and empty when
// only one relative component is present. No parent when there is no component or the last one
// is the root.
[[nodiscard]] std::optional<std::string_view> parent_path(std::string_view path) noexcept;

// `base`, then "/" unless `base` is empty or already ends in "/", then `relative`.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view relative);

} // namespace movra
