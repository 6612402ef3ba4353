// A real start of the self-contained package against the machine's own Python.
//
//   package-timer --package DIR --python PYTHON --script SCRIPT [--rounds R] [--runs K]
//                 [--package-env NAME=VALUE]... ARG...
//     Round by round, alternately starts DIR/movra-server ARG... and PYTHON SCRIPT ARG... (the
//     same script, the machine's interpreter with its own bytecode), K times each, timing each
//     start from fork to the end of waitpid. Prints the median time of each and the median of
//     the per-round ratios package / machine.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "contract/contract.h"

namespace {

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "package-timer: %s\n", message.c_str());
    std::exit(2);
}

// Seconds for one start of argv with env, its output thrown away.
double time_start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    std::vector<char*> args;
    std::vector<char*> envp;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    for (const std::string& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        fail(std::string{"fork: "} + std::strerror(errno));
    }
    if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(argv[0] + " did not exit with status 0 (wait status " + std::to_string(status) + ")");
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string package;
    std::string python;
    std::string script;
    int rounds = 9;
    int runs = 10;
    std::vector<std::string> arguments;
    std::vector<std::string> package_env; // only the package's starts get these
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                fail("missing value after " + std::string{option});
            }
            return std::string{argv[++i]};
        };
        if (option == "--package") {
            package = value();
        } else if (option == "--python") {
            python = value();
        } else if (option == "--script") {
            script = value();
        } else if (option == "--rounds") {
            rounds = std::stoi(value());
        } else if (option == "--runs") {
            runs = std::stoi(value());
        } else if (option == "--package-env") {
            package_env.push_back(value());
        } else {
            arguments.emplace_back(option);
        }
    }
    if (package.empty() || python.empty() || script.empty() || rounds < 1 || runs < 1) {
        fail("usage: package-timer --package DIR --python PYTHON --script SCRIPT [--rounds R] [--runs K] "
             "[--package-env NAME=VALUE] ARG...");
    }

    // Both get what the launcher hands the package's interpreter, so only the runtime differs.
    std::vector<std::string> env = {std::string{movra::user_home_variable} + "=/nonexistent", "PATH=/usr/bin:/bin"};
    for (const std::string_view name :
         {movra::no_bytecode_variable, movra::no_user_site_variable, movra::utf8_mode_variable}) {
        env.push_back(std::string{name}.append("=").append(movra::isolation_value));
    }
    std::vector<std::string> with_package_env = env;
    with_package_env.insert(with_package_env.end(), package_env.begin(), package_env.end());
    std::vector<std::string> through_package = {package + "/" + std::string{movra::launcher_file_name}};
    std::vector<std::string> direct = {python, script};
    through_package.insert(through_package.end(), arguments.begin(), arguments.end());
    direct.insert(direct.end(), arguments.begin(), arguments.end());

    time_start(through_package, with_package_env); // the first start of each fills the page cache
    time_start(direct, env);
    std::vector<double> package_times;
    std::vector<double> direct_times;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double package_sum = 0;
        double direct_sum = 0;
        for (int run = 0; run < runs; ++run) {
            const double a = time_start(through_package, with_package_env);
            const double b = time_start(direct, env);
            package_sum += a;
            direct_sum += b;
            package_times.push_back(a);
            direct_times.push_back(b);
        }
        ratios.push_back(package_sum / direct_sum);
    }
    std::printf("package's movra-server: median %.1f ms per start\n", median(package_times) * 1e3);
    std::printf("%s running the script directly: median %.1f ms per start\n", python.c_str(),
                median(direct_times) * 1e3);
    std::printf("package / machine's python3: median of %d per-round ratios %.3f (min %.3f, max %.3f)\n", rounds,
                median(ratios), *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
    return 0;
}
