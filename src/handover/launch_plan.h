#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movra {

struct EnvChange {
    enum class Kind { set, remove };
    Kind kind;
    std::string value; // empty for a remove

    friend bool operator==(const EnvChange&, const EnvChange&) = default;
};

// Ordered by the names' bytes as unsigned values, a proper prefix first: the order in which
// std::string compares.
using EnvChanges = std::map<std::string, EnvChange, std::less<>>;

// What the hand-over executes. Every string is the plan's own copy.
class LaunchPlan {
  public:
    // argv starts as a second copy of the program path.
    explicit LaunchPlan(std::string_view program_path);

    void add_arg(std::string_view argument);
    // The last change recorded for a name replaces any earlier one.
    void set_env(std::string_view name, std::string_view value);
    void remove_env(std::string_view name);

    [[nodiscard]] const std::string& program_path() const noexcept { return program_path_; }
    [[nodiscard]] const std::vector<std::string>& argv() const noexcept { return argv_; }
    [[nodiscard]] const EnvChanges& env_changes() const noexcept { return env_changes_; }

  private:
    void record(std::string_view name, EnvChange change);

    std::string program_path_;
    std::vector<std::string> argv_;
    EnvChanges env_changes_;
};

// What the earlier steps found, by name: four paths side by side would be easy to pass in the
// wrong order. The plan copies what it keeps, so these may be views.
struct LaunchPlanInputs {
    std::string_view interpreter_path;
    std::string_view server_script_path;
    std::string_view bundle_root;
    std::string_view server_home;
    std::span<const std::string_view> forwarded_arguments;
};

// The interpreter with the server script and the forwarded arguments; the server's two variables
// and the interpreter's isolation settings set, and its search-path overrides removed.
[[nodiscard]] LaunchPlan build_launch_plan(const LaunchPlanInputs& inputs);

} // namespace movra
