#pragma once

#include <string>

namespace movra::test {

// A directory under the system's temporary directory ($TMPDIR or /tmp), removed with everything
// in it, even entries left without write or search permission.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

} // namespace movra::test
