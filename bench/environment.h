#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace movra::bench {

// A made-up but lifelike process environment: the usual shell and desktop variables, then many
// service-style variables (NAME_SERVICE_PORT_8080_TCP_ADDR and the like) with paths, URLs and
// numbers as values, in no particular order. About 2 in 100 entries repeat an earlier name with
// a new value, and about 1 in 100 is malformed (empty, or without "="). The same size always
// gives the same entries.
class SyntheticEnvironment {
  public:
    explicit SyntheticEnvironment(std::size_t size, std::vector<std::string> base = {});

    // The null-terminated array, as execve and build_env_block take it.
    [[nodiscard]] char** data() noexcept { return pointers_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return texts_.size(); }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

} // namespace movra::bench
