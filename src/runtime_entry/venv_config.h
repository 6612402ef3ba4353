#pragma once

#include <optional>
#include <string_view>

namespace movra {

// The value of `key` in a venv's configuration (pyvenv.cfg) as CPython reads it: the first line
// "key = value" whose key, without surrounding blanks and in any letter case, is `key`; the value
// without surrounding blanks. Lines without "=" are skipped.
std::optional<std::string_view> venv_config_value(std::string_view config, std::string_view key) noexcept;

} // namespace movra
