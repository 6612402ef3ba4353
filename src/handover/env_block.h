#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "handover/launch_plan.h"

namespace movra {

// The interpreter's whole environment: "name=value" entries in ascending order of the names'
// bytes, one per name, then a null pointer. Inherited entries that survive unchanged are the
// inherited strings themselves (their text is exactly name, "=", value); entries that the plan
// sets are formed in a buffer the block owns.
class EnvBlock {
  public:
    EnvBlock(const EnvBlock&) = delete;
    EnvBlock& operator=(const EnvBlock&) = delete;
    EnvBlock(EnvBlock&&) noexcept = default;
    EnvBlock& operator=(EnvBlock&&) noexcept = default;
    ~EnvBlock() = default;

    // The null-terminated array, as the process environment pointer wants it.
    [[nodiscard]] char** data() noexcept { return pointers_.data(); }
    // The entries without the final null pointer.
    [[nodiscard]] std::span<char* const> entries() const noexcept { return {pointers_.data(), pointers_.size() - 1}; }

  private:
    friend EnvBlock build_env_block(const EnvChanges& changes, const char* const* environment);

    EnvBlock(std::vector<char> formed_entries, std::vector<char*> pointers) noexcept
        : formed_entries_{std::move(formed_entries)}, pointers_{std::move(pointers)}
    {
    }

    // A vector keeps its heap buffer when moved, so the pointers into it stay valid.
    std::vector<char> formed_entries_;
    std::vector<char*> pointers_;
};

// Entries of `environment` (up to its null pointer) that are empty or hold no "=" after their
// first byte are skipped; of several entries with one name the last one counts. Then the plan's
// changes are applied: a set inserts or replaces, a remove deletes.
[[nodiscard]] EnvBlock build_env_block(const EnvChanges& changes, const char* const* environment);

} // namespace movra
