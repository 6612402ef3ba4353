#pragma once

#include <optional>
#include <string_view>

namespace movra {

// The base runtime's bin/ that a venv's configuration file (venv_config_name) names, as CPython
// reads it: the value of the first line "key = value" whose key, without surrounding blanks and in
// any letter case, is venv_home_key; the value without surrounding blanks. Lines without "=" are
// skipped.
[[nodiscard]] std::optional<std::string_view> venv_config_home(std::string_view config) noexcept;

} // namespace movra
