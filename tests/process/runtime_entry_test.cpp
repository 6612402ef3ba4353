// The runtime's entry program run from outside, in a runtime laid out as the package's with the
// probe in place of the real interpreter and of the package's loader: which of the two it starts,
// with what, and how it fails.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "contract/contract.h"
#include "harness.h"
#include "support/expected_output.h"
#include "support/files.h"
#include "support/package.h"
#include "support/temp_dir.h"

namespace movra::test {
namespace {

namespace fs = std::filesystem;

// The first version of this architecture's C library, and one newer than any.
constexpr std::string_view always_met = "GLIBC_2.2.5\n";
constexpr std::string_view never_met = "GLIBC_99.0\n";

// The words that put the package's loader in front of the interpreter.
Strings loader_words(const std::string& argv0)
{
    return {"--inhibit-cache", "--library-path", "$ORIGIN/../libc", "--argv0", argv0};
}

std::string gconv_setting(const std::string& directories)
{
    return std::string{runtime_gconv_variable} + "=" + directories;
}

std::string runtime_error_line(std::string_view subject, std::string_view text)
{
    std::string line{runtime_error_prefix};
    if (!subject.empty()) {
        line.append(subject).append(runtime_subject_separator);
    }
    return line.append(text).append("\n");
}

class RuntimeEntry : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the entry program is tested in the native build");
        for (const std::string& file : {entry(), interpreter(), loader()}) {
            make_directories(fs::path{file}.parent_path());
        }
        copy_file(runtime_entry_binary(), entry(), 0755);
        copy_file(probe_binary(), in_runtime(runtime_interpreter_relative_path), 0755);
        copy_file(probe_binary(), in_runtime(runtime_loader_relative_path), 0755);
        set_need(always_met);
    }

    [[nodiscard]] std::string in_runtime(std::string_view relative) const { return in_package(runtime_, relative); }
    [[nodiscard]] std::string entry() const { return in_runtime("bin/python3"); }
    [[nodiscard]] std::string interpreter() const { return in_runtime(runtime_interpreter_relative_path); }
    [[nodiscard]] std::string loader() const { return in_runtime(runtime_loader_relative_path); }
    void set_need(std::string_view contents) const
    {
        write_file(in_runtime(runtime_c_library_need_relative_path), contents);
    }

    [[nodiscard]] Launch start(Strings argv, Strings env = {}) const
    {
        return {.program = entry(), .argv = std::move(argv), .env = std::move(env)};
    }

    TempDir temp;
    std::string runtime_ = temp.path() + "/pkg/runtime";
};

TEST_F(RuntimeEntry, ReplacesItselfWithTheInterpreterChangingNothing)
{
    Launch request = start({entry(), "-c", "", "a b", "\xff\xfe", "--version"},
                           {"B=2", "A=1", "A=3", "PATH=/nowhere", "=odd", "JUNK"});
    request.stdin_mode = Stream::closed;
    request.ignored_signals = {SIGUSR1, SIGPIPE};
    request.blocked_signals = {SIGUSR2};
    request.probe_status = 42;
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_TRUE(outcome.exited_with(42)) << outcome.describe();
    EXPECT_EQ(outcome.probe->pid, outcome.pid);
    EXPECT_EQ(outcome.probe->argv, request.argv);
    EXPECT_EQ(outcome.probe->env, request.env);
    EXPECT_EQ(outcome.probe->fds.at(0), "closed");
    EXPECT_EQ(outcome.probe->ignored_signals, signal_bit(SIGUSR1) | signal_bit(SIGPIPE));
    EXPECT_EQ(outcome.probe->blocked_signals, signal_bit(SIGUSR2));
    EXPECT_EQ(outcome.err, "");
}

TEST_F(RuntimeEntry, StartsTheInterpreterThroughThePackagesLoaderWhenTheHostsCLibraryIsTooOld)
{
    set_need(never_met);
    const Outcome outcome = run(start({entry(), "serve", "--port", "1"}, {"A=1"}));
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    Strings expected{loader()};
    for (const std::string& word : loader_words(entry())) {
        expected.push_back(word);
    }
    expected.insert(expected.end(), {interpreter(), "serve", "--port", "1"});
    EXPECT_EQ(outcome.probe->argv, expected);
    // The environment is the caller's, with the package's C library's iconv path added.
    EXPECT_EQ(outcome.probe->env, (Strings{"A=1", gconv_setting(in_runtime(runtime_gconv_relative_path))}));
    EXPECT_EQ(outcome.probe->pid, outcome.pid);
}

// The package's C library reads its iconv path from a variable of its own, which no host program
// reads: GCONV_PATH's directories first, then the package's modules. An earlier value (a parent
// that was the package's interpreter too) is replaced; GCONV_PATH itself is handed on untouched.
TEST_F(RuntimeEntry, InPackageModeNamesThePackagesIconvModulesAfterTheUsersOwn)
{
    set_need(never_met);
    const std::string modules = in_runtime(runtime_gconv_relative_path);
    struct Case {
        Strings env;
        Strings expected;
    };
    const std::string user = std::string{user_gconv_variable} + "=/srv/gconv:/opt/gconv";
    const Case cases[] = {
        {{}, {gconv_setting(modules)}},
        {{user}, {user, gconv_setting("/srv/gconv:/opt/gconv:" + modules)}},
        {{std::string{user_gconv_variable} + "="}, {std::string{user_gconv_variable} + "=", gconv_setting(modules)}},
        {{gconv_setting("/elsewhere"), "B=2"}, {"B=2", gconv_setting(modules)}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(start({entry()}, c.env));
        ASSERT_TRUE(outcome.probe) << outcome.describe();
        EXPECT_EQ(outcome.probe->env, c.expected);
    }
}

TEST_F(RuntimeEntry, ForcedChoicesWinOverTheHostsCLibrary)
{
    struct Case {
        std::string_view need;
        std::string value;
        bool through_loader;
    };
    for (const Case& c : {Case{.need = never_met, .value = "host", .through_loader = false},
                          Case{.need = always_met, .value = "package", .through_loader = true},
                          Case{.need = always_met, .value = "", .through_loader = false}}) {
        set_need(c.need);
        const Outcome outcome = run(start({entry()}, {std::string{c_library_variable} + "=" + c.value}));
        ASSERT_TRUE(outcome.probe) << c.value << ": " << outcome.describe();
        EXPECT_EQ(outcome.probe->argv.front(), c.through_loader ? loader() : entry()) << c.value;
    }
}

TEST_F(RuntimeEntry, GivesTheInterpreterTheNameItWasStartedByOrItsOwnPath)
{
    // A python3 earlier on PATH that is not this runtime's: CPython's own search would take it.
    const std::string elsewhere = temp.path() + "/elsewhere";
    make_directories(elsewhere);
    write_file(elsewhere + "/python3", "#!/bin/sh\n", 0755);
    const std::string bin = in_runtime("bin");
    const std::string venv_link = temp.path() + "/venv/bin/python";
    make_directories(fs::path{venv_link}.parent_path());
    fs::create_symlink(entry(), venv_link);
    struct Case {
        std::string description;
        std::string program;
        Strings argv;
        Strings env;
        std::string cwd;
        std::string expected;
    };
    const Case cases[] = {
        {"a bare name: the PATH entry that is this file",
         entry(),
         {"python3"},
         {"PATH=" + elsewhere + "::" + bin},
         "",
         bin + "/python3"},
        {"a bare name found nowhere: the file's own path", entry(), {"python3"}, {"PATH=" + elsewhere}, "", entry()},
        {"a bare name without PATH", entry(), {"python3"}, {}, "", entry()},
        {"a relative path, kept", entry(), {"./python3"}, {}, bin, "./python3"},
        {"a venv's link, kept", venv_link, {venv_link}, {}, "", venv_link},
        {"no argv[0] at all", entry(), {}, {}, "", entry()},
    };
    for (const Case& c : cases) {
        Launch request{.program = c.program, .argv = c.argv, .env = c.env, .cwd = c.cwd};
        const Outcome outcome = run(request);
        ASSERT_TRUE(outcome.probe) << c.description << ": " << outcome.describe();
        ASSERT_FALSE(outcome.probe->argv.empty()) << c.description;
        EXPECT_EQ(outcome.probe->argv.front(), c.expected) << c.description;
    }
}

TEST_F(RuntimeEntry, ACopyInAVenvFindsTheRuntimeThroughTheVenvsHome)
{
    const std::string venv = temp.path() + "/venv";
    make_directories(venv + "/bin");
    copy_file(entry(), venv + "/bin/python3", 0755);
    write_file(venv + "/" + std::string{venv_config_name},
               "include-system-site-packages = false\n Home =  " + in_runtime("bin") + " \nversion = 3.11.2\n");
    const std::string copy = venv + "/bin/python3";
    const Outcome outcome = run({.program = copy, .argv = {copy, "x"}});
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->argv, (Strings{copy, "x"}));

    const std::string config = venv + "/" + std::string{venv_config_name};
    struct Case {
        std::string description;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"no configuration: the copy's own runtime lacks its interpreter", [&] { fs::remove_all(config); },
         runtime_error_line(in_package(venv, runtime_interpreter_relative_path), os_error_text(ENOENT))},
        {"a configuration that cannot be read", [&] { make_directories(config); },
         runtime_error_line(config, os_error_text(EISDIR))},
        {"a configuration without home", [&] { write_file(config, "version = 3.11.2\n"); },
         runtime_error_line(config, venv_names_no_runtime_text)},
        {"a home that is no runtime's", [&] { write_file(config, "home = " + temp.path() + "/elsewhere/bin\n"); },
         runtime_error_line(temp.path() + "/elsewhere/" + std::string{runtime_interpreter_relative_path},
                            os_error_text(ENOENT))},
    };
    for (const Case& c : cases) {
        fs::remove_all(config);
        c.arrange();
        const Outcome failed = run({.program = copy, .argv = {copy}});
        EXPECT_TRUE(failed.exited_with(runtime_failure_status)) << c.description << ": " << failed.describe();
        EXPECT_EQ(failed.err, c.line) << c.description;
    }
}

TEST_F(RuntimeEntry, ItsOwnFailuresGiveOneLineNamingWhatIsMissing)
{
    struct Case {
        std::string description;
        std::function<void()> damage;
        Strings env;
        std::string line;
    };
    const Case cases[] = {
        {"no real interpreter",
         [&] { fs::remove(interpreter()); },
         {},
         runtime_error_line(interpreter(), os_error_text(ENOENT))},
        {"no need file",
         [&] { fs::remove(in_runtime(runtime_c_library_need_relative_path)); },
         {},
         runtime_error_line(in_runtime(runtime_c_library_need_relative_path), os_error_text(ENOENT))},
        {"a need file without a version",
         [&] { set_need("GLIBC_2.x\n"); },
         {},
         runtime_error_line(in_runtime(runtime_c_library_need_relative_path), damaged_need_text)},
        {"no loader",
         [&] { fs::remove(loader()); },
         {std::string{c_library_variable} + "=package"},
         runtime_error_line(loader(), os_error_text(ENOENT))},
        {"an unknown choice",
         [] {},
         {std::string{c_library_variable} + "=musl"},
         runtime_error_line("", bad_c_library_choice_text)},
    };
    for (const Case& c : cases) {
        SetUp();
        c.damage();
        Launch request = start({entry()}, c.env);
        const Outcome outcome = run(request);
        EXPECT_TRUE(outcome.exited_with(runtime_failure_status)) << c.description << ": " << outcome.describe();
        EXPECT_EQ(outcome.err, c.line) << c.description;
        EXPECT_EQ(outcome.out, "") << c.description;
    }
}

} // namespace
} // namespace movra::test
