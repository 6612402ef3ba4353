#pragma once

#include <string>
#include <string_view>

namespace movra::test {

// Paths of the binaries under test, fixed at build time.
std::string launcher_binary();
std::string probe_binary();
std::string runtime_entry_binary();
std::string init_binary();
// The program that the init's tests start under it (tests/probe/child_probe.cpp).
std::string child_probe_binary();

// The top directory of the package's Python runtime ("runtime"): its interpreter lies at
// bin/python3 inside it.
std::string runtime_relative_dir();

// `relative` under a package's root: the root, "/" unless the root ends in one, `relative`.
std::string in_package(std::string_view root, std::string_view relative);

// A package laid out as cmake/contract.cmake says: the built launcher, the probe as the
// interpreter and a stand-in server script, under `directory` (created with its parents).
class TestPackage {
  public:
    explicit TestPackage(std::string directory);
    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    [[nodiscard]] std::string launcher() const;
    [[nodiscard]] std::string interpreter() const;
    [[nodiscard]] std::string script() const;
    [[nodiscard]] std::string in_root(std::string_view relative) const { return in_package(root_, relative); }

  private:
    std::string root_;
};

} // namespace movra::test
