// Whole-process launch timing, and a way to run a program in a synthetic environment.
//
//   launch-timer compare --launcher L --noop N --wrapper W [--env SIZE] [--rounds R] [--runs K]
//     Lays out two packages in a temporary directory, both with the no-op program N as their
//     interpreter: one started through the launcher L, one through the sh wrapper W. Then, round
//     by round, times K starts (fork, execve, waitpid) of each of: N directly, L, W, so that drift
//     of the machine hits all three alike. Prints medians of the per-launch times and of the
//     per-round ratios.
//   launch-timer with-env SIZE PROGRAM ARGS...
//     Executes PROGRAM with the synthetic environment of SIZE entries (see environment.h).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "contract/contract.h"
#include "environment.h"

namespace {

namespace fs = std::filesystem;

// Every synthetic environment holds these, so that the launcher finds a home and sh its tools.
std::vector<std::string> base_entries()
{
    return {std::string{movra::user_home_variable} + "=/home/bench", "PATH=/usr/local/bin:/usr/bin:/bin"};
}

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "launch-timer: %s\n", message.c_str());
    std::exit(2);
}

// Mean microseconds per start over `runs` starts of `program` with `environment`.
double time_launches(const std::string& program, char** environment, int runs)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        const pid_t child = fork();
        if (child < 0) {
            fail(std::string{"fork: "} + std::strerror(errno));
        }
        if (child == 0) {
            execve(argv[0], argv.data(), environment);
            _exit(127);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail(program + " did not exit with status 0 (wait status " + std::to_string(status) + ")");
        }
    }
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / runs;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string make_package(const fs::path& directory, const fs::path& starter, const fs::path& noop)
{
    const fs::path interpreter = directory / movra::interpreter_relative_path;
    const fs::path script = directory / movra::server_script_relative_path;
    const fs::path launcher = directory / movra::launcher_file_name;
    fs::create_directories(interpreter.parent_path());
    fs::create_directories(script.parent_path());
    fs::copy_file(noop, interpreter);
    std::ofstream{script};
    fs::copy_file(starter, launcher);
    fs::permissions(launcher, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    return launcher.string();
}

int compare(const std::vector<std::string_view>& options)
{
    std::string launcher;
    std::string noop;
    std::string wrapper;
    std::size_t environment_size = 0;
    int rounds = 9;
    int runs = 400;
    for (std::size_t index = 0; index + 1 < options.size(); index += 2) {
        const std::string value{options[index + 1]};
        if (options[index] == "--launcher") {
            launcher = value;
        } else if (options[index] == "--noop") {
            noop = value;
        } else if (options[index] == "--wrapper") {
            wrapper = value;
        } else if (options[index] == "--env") {
            environment_size = std::stoul(value);
        } else if (options[index] == "--rounds") {
            rounds = std::stoi(value);
        } else if (options[index] == "--runs") {
            runs = std::stoi(value);
        } else {
            fail("unknown option " + std::string{options[index]});
        }
    }
    if (launcher.empty() || noop.empty() || wrapper.empty() || rounds < 1 || runs < 1) {
        fail("compare needs --launcher, --noop and --wrapper, and positive --rounds and --runs");
    }

    std::string pattern = (fs::temp_directory_path() / "launch-timer.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fail(std::string{"mkdtemp: "} + std::strerror(errno));
    }
    const fs::path scratch{pattern};
    const std::string direct = fs::absolute(noop).string();
    const std::string through_launcher = make_package(scratch / "launcher", launcher, noop);
    const std::string through_wrapper = make_package(scratch / "wrapper", wrapper, noop);
    movra::bench::SyntheticEnvironment environment{environment_size, base_entries()};

    // The wrapper costs many times more per start; fewer starts keep its share of a round sane.
    const int wrapper_runs = std::max(runs / 8, 20);
    std::vector<double> direct_times;
    std::vector<double> launcher_times;
    std::vector<double> wrapper_times;
    std::vector<double> launcher_ratios;
    std::vector<double> wrapper_ratios;
    time_launches(through_launcher, environment.data(), runs / 10 + 1); // warm the caches
    for (int round = 0; round < rounds; ++round) {
        const double direct_time = time_launches(direct, environment.data(), runs);
        const double launcher_time = time_launches(through_launcher, environment.data(), runs);
        const double wrapper_time = time_launches(through_wrapper, environment.data(), wrapper_runs);
        direct_times.push_back(direct_time);
        launcher_times.push_back(launcher_time);
        wrapper_times.push_back(wrapper_time);
        launcher_ratios.push_back(launcher_time / direct_time);
        wrapper_ratios.push_back((wrapper_time - direct_time) / (launcher_time - direct_time));
    }
    fs::remove_all(scratch);

    const double direct_median = median(direct_times);
    const double launcher_median = median(launcher_times);
    const double wrapper_median = median(wrapper_times);
    std::printf("environment: %zu entries, %d rounds of %d starts (%d for the wrapper)\n", environment.size(), rounds,
                runs, wrapper_runs);
    std::printf("  no-op directly        %9.1f us per start\n", direct_median);
    std::printf("  launcher -> no-op     %9.1f us per start (adds %.1f us)\n", launcher_median,
                launcher_median - direct_median);
    std::printf("  sh wrapper -> no-op   %9.1f us per start (adds %.1f us)\n", wrapper_median,
                wrapper_median - direct_median);
    std::printf("  launcher / direct           %.3f (median of per-round ratios)\n", median(launcher_ratios));
    std::printf("  wrapper added / launcher added  %.1f (median of per-round ratios)\n", median(wrapper_ratios));
    return 0;
}

int with_environment(const std::vector<std::string_view>& options)
{
    if (options.size() < 2) {
        fail("with-env needs SIZE and PROGRAM");
    }
    movra::bench::SyntheticEnvironment environment{std::stoul(std::string{options[0]}), base_entries()};
    std::vector<std::string> arguments(options.begin() + 1, options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environment.data());
    fail(arguments[0] + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "compare") {
        return compare({arguments.begin() + 1, arguments.end()});
    }
    if (!arguments.empty() && arguments[0] == "with-env") {
        return with_environment({arguments.begin() + 1, arguments.end()});
    }
    std::fprintf(stderr, "usage: launch-timer compare --launcher L --noop N --wrapper W [--env SIZE] [--rounds R] "
                         "[--runs K]\n       launch-timer with-env SIZE PROGRAM ARGS...\n");
    return 2;
}
