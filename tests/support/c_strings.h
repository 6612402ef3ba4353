#pragma once

#include <string>
#include <vector>

namespace movra::test {

// The strings as a null-terminated array of pointers, as execve, environ and the launcher's
// entry points take them. The strings must outlive it and stay unchanged.
class CStringArray {
  public:
    explicit CStringArray(const std::vector<std::string>& strings)
    {
        pointers_.reserve(strings.size() + 1);
        for (const std::string& text : strings) {
            // execve and environ take non-const pointers but write through none of them.
            pointers_.push_back(const_cast<char*>(text.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
        }
        pointers_.push_back(nullptr);
    }

    [[nodiscard]] char** data() noexcept { return pointers_.data(); }
    [[nodiscard]] char* const* data() const noexcept { return pointers_.data(); }

  private:
    std::vector<char*> pointers_;
};

} // namespace movra::test
