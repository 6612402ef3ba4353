// The runtime's entry program run from outside, in a runtime laid out as the package's with the
// probe in place of the real interpreter and of the package's loader: which of the two it starts,
// with what, and how it fails.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "contract/contract.h"
#include "harness.h"
#include "support/expected_output.h"
#include "support/files.h"
#include "support/isolation.h"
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
    // The words stand between the loader's own path, which the caller puts first, and the
    // interpreter's path, which has to follow them. The name given last is what the interpreter
    // will see as its argv[0], since its path no longer stands in that place.
    return {std::string{loader_inhibit_cache_option}, std::string{loader_library_path_option},
            std::string{package_c_library_directory}, std::string{loader_argv0_option}, argv0};
}

// Makes one whole NAME=value entry, so that it can be compared with an environment entry as the
// probe reports it.
std::string gconv_setting(const std::string& directories)
{
    return std::string{runtime_gconv_variable} + "=" + directories;
}

// Builds the complete expected stderr: prefix, subject, separator, text and newline. The tests
// compare it for equality, so a second line or a different subject fails them as surely as a wrong
// text.
std::string runtime_error_line(std::string_view subject, std::string_view text)
{
    std::string line{runtime_error_prefix};
    // A failure that concerns no file has an empty subject, and then the separator goes too. The
    // unknown C library choice is such a case: its text follows the prefix directly.
    if (!subject.empty()) {
        line.append(subject).append(runtime_subject_separator);
    }
    return line.append(text).append("\n");
}

void make_fifo(const std::string& path)
{
    // The path must not exist yet, as mkfifo fails with EEXIST on one that does. The case loops
    // therefore remove what the previous case left before they arrange the next.
    if (::mkfifo(path.c_str(), 0644) != 0) {
        throw std::runtime_error("cannot make the FIFO " + path);
    }
}

// A start that could hang (a FIFO opened for reading waits for a writer) ends with SIGALRM
// instead; every other start is far below the bound.
constexpr unsigned bound_seconds = 30;
// Meant as the setup step of a launch. A pending alarm is kept across execve, so it goes on
// counting in the program that replaces the caller, and the default action of SIGALRM ends that
// program.
int bounded()
{
    ::alarm(bound_seconds);
    return 0;
}

// Lays out a small runtime under a temporary directory: the entry program under test as
// bin/python3, and the probe both where the interpreter and where the package's loader belong.
// Because the probe reports its argv, a test can tell from the first word which of the two was
// started. The tests then steer the choice through the need file, the environment or damage to the
// tree.
class RuntimeEntry : public ::testing::Test {
  protected:
    // ItsOwnFailuresGiveOneLineNamingWhatIsMissing calls this again before each of its cases to
    // restore what the last one damaged. Each step must therefore also work on a tree that is
    // already there.
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the entry program is tested in the native build");
        // The parent directories come first, since the copies below go into them.
        for (const std::string& file : {entry(), interpreter(), loader()}) {
            make_directories(fs::path{file}.parent_path());
        }
        copy_file(runtime_entry_binary(), entry(), 0755);
        copy_file(probe_binary(), in_runtime(runtime_interpreter_relative_path), 0755);
        copy_file(probe_binary(), in_runtime(runtime_loader_relative_path), 0755);
        // The default need is one that the host meets, so a test that changes nothing gets host
        // mode, in which the interpreter is started directly.
        set_need(always_met);
    }

    [[nodiscard]] std::string in_runtime(std::string_view relative) const { return in_package(runtime_, relative); }
    [[nodiscard]] std::string entry() const { return in_runtime("bin/python3"); }
    [[nodiscard]] std::string interpreter() const { return in_runtime(runtime_interpreter_relative_path); }
    [[nodiscard]] std::string loader() const { return in_runtime(runtime_loader_relative_path); }
    void set_need(std::string_view contents) const
    {
        // Rewriting this file is how a test moves the automatic choice: a version that the host
        // has leads to the interpreter itself, one that it lacks leads to the package's loader.
        write_file(in_runtime(runtime_c_library_need_relative_path), contents);
    }

    // The file executed is always the runtime's entry, while argv is the caller's alone. Its first
    // word may therefore name another file, or be absent, which the tests of the interpreter's
    // name rely on.
    [[nodiscard]] Launch start(Strings argv, Strings env = {}) const
    {
        return {{.program = entry(), .argv = std::move(argv), .env = std::move(env)}};
    }

    TempDir temp;
    // Initialised from temp.path(), so it has to be declared after temp: members are initialised
    // in the order of their declaration.
    std::string runtime_ = temp.path() + "/pkg/runtime";
};

TEST_F(RuntimeEntry, ReplacesItselfWithTheInterpreterChangingNothing)
{
    // The words are chosen to show up any parsing or rebuilding on the way: an empty one, one with
    // a space, bytes that are not UTF-8 and an option that the entry program could take for its
    // own. The environment likewise holds a name twice, an entry with an empty name and one
    // without a sign, in no sorted order.
    Launch request = start({entry(), "-c", "", "a b", "\xff\xfe", std::string{version_option}},
                           {"B=2", "A=1", "A=3", "PATH=/nowhere", "=odd", "JUNK"});
    // With descriptor 0 closed, the first file that the entry program opens gets that number. The
    // probe has to find it closed again, so nothing opened on the way may be left to the
    // interpreter.
    request.stdin_mode = Stream::closed;
    // Ignored signals and the blocked mask both survive execve, so a change that the entry program
    // made to either would show in the probe.
    request.ignored_signals = {SIGUSR1, SIGPIPE};
    request.blocked_signals = {SIGUSR2};
    // A status that the probe is told to end with. Seeing it outside shows that the interpreter's
    // own status is what the caller gets.
    request.probe_status = 42;
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_TRUE(outcome.exited_with(42)) << outcome.describe();
    // The same process id means that the entry program was replaced by execve and did not start a
    // child and wait for it.
    EXPECT_EQ(outcome.probe->pid, outcome.pid);
    EXPECT_EQ(outcome.probe->argv, request.argv);
    EXPECT_EQ(outcome.probe->env, request.env);
    EXPECT_EQ(outcome.probe->fds.at(0), "closed");
    // Equality of the whole mask checks both directions: the two signals are still ignored, and no
    // further one has become so.
    EXPECT_EQ(outcome.probe->ignored_signals, signal_bit(SIGUSR1) | signal_bit(SIGPIPE));
    EXPECT_EQ(outcome.probe->blocked_signals, signal_bit(SIGUSR2));
    EXPECT_EQ(outcome.err, "");
}

TEST_F(RuntimeEntry, StartsTheInterpreterThroughThePackagesLoaderWhenTheHostsCLibraryIsTooOld)
{
    // No host has this version, so the automatic choice has to fall on the package's loader
    // without a forcing variable.
    set_need(never_met);
    const Outcome outcome = run(start({entry(), "serve", "--port", "1"}, {"A=1"}));
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    // The expected order is the loader, its five words, the interpreter, then the caller's
    // arguments. The caller's argv[0] has moved behind the loader's argv0 option, so what follows
    // the interpreter starts with "serve".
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
// reads: the directories of the user's iconv variable first, then the package's modules. An
// earlier value (a parent that was the package's interpreter too) is replaced; the user's
// variable itself is handed on untouched.
TEST_F(RuntimeEntry, InPackageModeNamesThePackagesIconvModulesAfterTheUsersOwn)
{
    set_need(never_met);
    const std::string modules = in_runtime(runtime_gconv_relative_path);
    // Both lists are whole environments. They are compared in order, so the added setting is
    // expected at the end and the caller's entries where they stood.
    struct Case {
        Strings env;
        Strings expected;
    };
    const std::string user = std::string{user_gconv_variable} + "=/srv/gconv:/opt/gconv";
    // With the user's variable at /srv/gconv:/opt/gconv the setting becomes
    // /srv/gconv:/opt/gconv:<modules>. An unset and an empty user variable both give the modules'
    // directory alone, without a leading colon.
    const Case cases[] = {
        {{}, {gconv_setting(modules)}},
        {{user}, {user, gconv_setting("/srv/gconv:/opt/gconv:" + modules)}},
        {{std::string{user_gconv_variable} + "="}, {std::string{user_gconv_variable} + "=", gconv_setting(modules)}},
        {{gconv_setting("/elsewhere"), "B=2"}, {"B=2", gconv_setting(modules)}},
        // Every earlier entry of the name goes, wherever it stands; a longer name or the name
        // without its sign stays.
        {{"A=1", gconv_setting("/one"), std::string{runtime_gconv_variable} + "X=3", gconv_setting("/two"),
          std::string{runtime_gconv_variable}},
         {"A=1", std::string{runtime_gconv_variable} + "X=3", std::string{runtime_gconv_variable},
          gconv_setting(modules)}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(start({entry()}, c.env));
        ASSERT_TRUE(outcome.probe) << outcome.describe();
        EXPECT_EQ(outcome.probe->env, c.expected);
    }
}

TEST_F(RuntimeEntry, ForcedChoicesWinOverTheHostsCLibrary)
{
    // In the two forced cases the need alone would lead to the opposite mode, so the result can
    // come only from the variable.
    struct Case {
        std::string_view need;
        std::string value;
        bool through_loader;
    };
    // An empty value counts as no choice: with a need that the host meets, the third case ends in
    // host mode like a start without the variable.
    for (const Case& c :
         {Case{.need = never_met, .value = std::string{host_c_library_value}, .through_loader = false},
          Case{.need = always_met, .value = std::string{package_c_library_value}, .through_loader = true},
          Case{.need = always_met, .value = "", .through_loader = false}}) {
        set_need(c.need);
        const Outcome outcome = run(start({entry()}, {std::string{c_library_variable} + "=" + c.value}));
        ASSERT_TRUE(outcome.probe) << c.value << ": " << outcome.describe();
        // The first word tells the modes apart. Through the loader it is the loader's path; in
        // host mode the interpreter keeps the name that the entry program was started by.
        EXPECT_EQ(outcome.probe->argv.front(), c.through_loader ? loader() : entry()) << c.value;
    }
}

// File capabilities on the runtime's file that the kernel executes would put the loader in its
// secure mode and pass to any program that anybody starts with that file, so the entry program
// refuses them, in the mode that would execute the file; the host's loader, which host mode with
// LD_LIBRARY_PATH executes instead, is the host's affair.
TEST_F(RuntimeEntry, RefusesFileCapabilitiesOnTheFileItWouldExecute)
{
    // A trial run, as setting file capabilities takes privileges and a filesystem that stores
    // them. Where either is lacking the test is skipped with the system's reason.
    if (const int refused = give_file_capability(loader()); refused != 0) {
        GTEST_SKIP() << "cannot give " << loader() << " file capabilities: " << os_error_text(refused);
    }
    // The trial's capabilities have to go again, or the loader would still carry them in the cases
    // that put them on the interpreter.
    remove_file_capabilities(loader());
    const std::string mode_variable = std::string{c_library_variable} + "=";
    struct Case {
        std::string description;
        std::string file;
        Strings env;
        bool refused;
    };
    // The interpreter appears three times with the same capabilities, and is refused only where
    // the kernel would execute it. In the last two cases the kernel executes a loader and the
    // interpreter is merely a file that the loader maps, so its capabilities take no effect.
    const Case cases[] = {
        {"package mode, the package's loader", loader(), {mode_variable + std::string{package_c_library_value}}, true},
        {"host mode, the interpreter", interpreter(), {mode_variable + std::string{host_c_library_value}}, true},
        {"host mode through the host's loader, the interpreter",
         interpreter(),
         {mode_variable + std::string{host_c_library_value}, "LD_LIBRARY_PATH=/nonexistent"},
         false},
        {"package mode, the interpreter that the loader maps",
         interpreter(),
         {mode_variable + std::string{package_c_library_value}},
         false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(give_file_capability(c.file), 0) << c.description;
        const Outcome outcome = run(start({entry()}, c.env));
        // Taken away before the expectations are checked, so each case starts with capabilities on
        // its own file alone, whatever the outcome of the one before.
        remove_file_capabilities(c.file);
        if (c.refused) {
            EXPECT_TRUE(outcome.exited_with(runtime_failure_status)) << c.description << ": " << outcome.describe();
            EXPECT_EQ(outcome.err, runtime_error_line(c.file, file_capabilities_text)) << c.description;
        } else {
            EXPECT_TRUE(outcome.probe) << c.description << ": " << outcome.describe();
        }
    }
}

// CPython finds its venv configuration and its prefix from the directories of the name it was
// given, so only a name that leads there from this runtime or a venv of it is kept.
TEST_F(RuntimeEntry, GivesTheInterpreterTheNameItWasStartedByOrItsOwnPath)
{
    // A python3 earlier on PATH that is not this runtime's: CPython's own search would take it.
    const std::string elsewhere = temp.path() + "/elsewhere";
    make_directories(elsewhere);
    write_file(elsewhere + "/python3", "#!/bin/sh\n", 0755);
    const std::string bin = in_runtime("bin");
    // Writes a configuration of a single line, the home key. In a venv that line is what leads
    // from a name in its bin/ to the runtime it belongs to.
    const auto venv_config = [](const std::string& venv, const std::string& home) {
        write_file(venv + "/" + std::string{venv_config_name}, std::string{venv_home_key} + " = " + home + "\n");
    };
    // Links in venvs: one of this runtime, one whose configuration leads to another, one whose
    // configuration holds a NUL.
    const auto make_link = [&](const std::string& venv, const std::string& home) {
        make_directories(venv + "/bin");
        // The link is called python, not python3, so a name is not judged by being spelled like
        // the runtime's own file.
        fs::create_symlink(entry(), venv + "/bin/python");
        venv_config(venv, home);
        return venv + "/bin/python";
    };
    const std::string venv_link = make_link(temp.path() + "/venv", bin);
    // A second runtime with its interpreter in place. A home that leads here is thus a working
    // place that is merely not this runtime, rather than a missing one.
    make_directories(temp.path() + "/other/libexec");
    copy_file(probe_binary(), temp.path() + "/other/" + std::string{runtime_interpreter_relative_path}, 0755);
    const std::string foreign_link = make_link(temp.path() + "/foreign-link", temp.path() + "/other/bin");
    // The length is given because the literal would otherwise end at its NUL. What stands before
    // the NUL is exactly this runtime's bin/, so a reader that stopped there would take the
    // configuration for a good one.
    const std::string nul_link = make_link(temp.path() + "/nul", bin + std::string{"\0/x", 3});
    // The runtime by another path, through a link to its directory.
    const std::string alias = temp.path() + "/alias";
    fs::create_symlink(runtime_, alias);
    // Copies in venvs: one of this runtime, one whose configuration leads to another.
    const auto make_copy = [&](const std::string& venv, const std::string& home) {
        make_directories(venv + "/bin");
        // A copy is a file of its own, with another inode, so comparing files cannot tie it to the
        // runtime. Its venv's home line is what decides whether the name is kept.
        copy_file(entry(), venv + "/bin/python3", 0755);
        venv_config(venv, home);
        return venv + "/bin/python3";
    };
    const std::string venv_copy = make_copy(temp.path() + "/copies", bin);
    const std::string foreign_copy = make_copy(temp.path() + "/foreign", temp.path() + "/other/bin");
    // The same file by names whose directories are not the runtime's: a hard link and a link
    // elsewhere, each below a directory that holds a venv configuration of anybody's making, and a
    // link to the runtime's bin/ itself.
    const std::string strangers = temp.path() + "/strangers";
    make_directories(strangers + "/bin");
    venv_config(strangers, temp.path() + "/other/bin");
    // A hard link is the same file by device and inode, so identity alone would accept this name.
    // Its directories, however, lead to the configuration in strangers, which names the other
    // runtime.
    fs::create_hard_link(entry(), strangers + "/bin/python3");
    fs::create_symlink(entry(), strangers + "/bin/python3-link");
    const std::string bin_alias = strangers + "/runtime-bin";
    // Taken as text, the directory above runtime-bin is strangers and not the runtime, so a prefix
    // derived from this name would go wrong although the link itself ends in the right bin/.
    fs::create_symlink(bin, bin_alias);
    // The program is the file that is executed, and argv[0] is merely what it is told, so the two
    // differ in many cases. A working directory is given just where argv[0] is a relative path.
    struct Case {
        std::string description;
        std::string program;
        Strings argv;
        Strings env;
        std::string cwd;
        std::string expected;
    };
    // In the first case PATH is searched in order: elsewhere holds another file, the empty entry
    // means the working directory, and bin holds this file. In the second, both earlier entries
    // reach this same file but by directories that do not lead to the runtime, so the search has
    // to go on to bin.
    const Case cases[] = {
        {"a bare name: the PATH entry that is this file",
         entry(),
         {"python3"},
         {"PATH=" + elsewhere + "::" + bin},
         "",
         bin + "/python3"},
        {"a bare name: a PATH entry that is this file elsewhere is passed over",
         entry(),
         {"python3"},
         {"PATH=" + strangers + "/bin:" + bin_alias + ":" + bin},
         "",
         bin + "/python3"},
        {"a bare name found nowhere: the file's own path", entry(), {"python3"}, {"PATH=" + elsewhere}, "", entry()},
        {"a bare name without PATH", entry(), {"python3"}, {}, "", entry()},
        {"a relative path, kept", entry(), {"./python3"}, {}, bin, "./python3"},
        {"a relative path from above, kept", entry(), {"../bin/python3"}, {}, in_runtime("libexec"), "../bin/python3"},
        {"a venv's link, kept", venv_link, {venv_link}, {}, "", venv_link},
        {"this file by another path, kept", entry(), {alias + "/bin/python3"}, {}, "", alias + "/bin/python3"},
        {"a venv's copy of this runtime, kept", entry(), {venv_copy}, {}, "", venv_copy},
        {"a venv's copy of another runtime: the file's own path", entry(), {foreign_copy}, {}, "", entry()},
        {"a venv's link to this file leading to another runtime: the file's own path",
         foreign_link,
         {foreign_link},
         {},
         "",
         entry()},
        {"a venv configuration holding a NUL: the file's own path", nul_link, {nul_link}, {}, "", entry()},
        {"a hard link elsewhere: the file's own path", entry(), {strangers + "/bin/python3"}, {}, "", entry()},
        {"a link elsewhere: the file's own path", entry(), {strangers + "/bin/python3-link"}, {}, "", entry()},
        {"through a link to the runtime's bin/: the file's own path",
         entry(),
         {bin_alias + "/python3"},
         {},
         "",
         entry()},
        {"\"..\" after a link: the file's own path", entry(), {alias + "/lib/../bin/python3"}, {}, "", entry()},
        {"/proc/self/exe: the file's own path", entry(), {"/proc/self/exe"}, {}, "", entry()},
        {"another file: the file's own path", entry(), {elsewhere + "/python3"}, {}, "", entry()},
        {"a missing path: the file's own path", entry(), {temp.path() + "/nowhere/python3"}, {}, "", entry()},
        {"a relative path to another file: the file's own path",
         entry(),
         {"elsewhere/python3"},
         {},
         temp.path(),
         entry()},
        {"no argv[0] at all", entry(), {}, {}, "", entry()},
    };
    for (const Case& c : cases) {
        Launch request{{.program = c.program, .argv = c.argv, .env = c.env, .cwd = c.cwd}};
        const Outcome outcome = run(request);
        ASSERT_TRUE(outcome.probe) << c.description << ": " << outcome.describe();
        // Calling front() on an empty vector is undefined, and one case starts the program without
        // an argv[0], so the list is checked first.
        ASSERT_FALSE(outcome.probe->argv.empty()) << c.description;
        EXPECT_EQ(outcome.probe->argv.front(), c.expected) << c.description;
    }
}

TEST_F(RuntimeEntry, ACopyInAVenvFindsTheRuntimeThroughTheVenvsHome)
{
    const std::string venv = temp.path() + "/venv";
    make_directories(venv + "/bin");
    copy_file(entry(), venv + "/bin/python3", 0755);
    // The key is written with a leading space and a capital letter, and the value with extra
    // spaces on both sides, between two unrelated lines. The start below succeeds only if the key
    // is matched regardless of case and both are trimmed.
    write_file(venv + "/" + std::string{venv_config_name},
               "include-system-site-packages = false\n Home =  " + in_runtime("bin") + " \nversion = 3.11.2\n");
    const std::string copy = venv + "/bin/python3";
    const Outcome outcome = run(Launch{{.program = copy, .argv = {copy, "x"}}});
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    // The name is kept as the copy's path while the probe that answers lies in the runtime, so the
    // home line was used to find the interpreter but not to rename it.
    EXPECT_EQ(outcome.probe->argv, (Strings{copy, "x"}));

    const std::string config = venv + "/" + std::string{venv_config_name};
    // A directory of someone else's making, holding an interpreter where a relative home leads.
    const std::string theirs = temp.path() + "/theirs";
    // This directory gets an interpreter and a need that the host meets, enough for a start to
    // succeed. Were a relative home resolved against the working directory, or a home cut at its
    // NUL, the probe would run and the case would fail visibly.
    make_directories(theirs + "/bin");
    for (const std::string_view relative : {runtime_interpreter_relative_path, runtime_c_library_need_relative_path}) {
        make_directories(fs::path{in_package(theirs, relative)}.parent_path());
    }
    copy_file(probe_binary(), in_package(theirs, runtime_interpreter_relative_path), 0755);
    write_file(in_package(theirs, runtime_c_library_need_relative_path), always_met);
    // Each case makes the configuration anew through arrange and gives the whole stderr it
    // expects. The working directory is left empty except where a relative home is tried.
    struct Case {
        std::string description;
        std::function<void()> arrange;
        std::string line;
        std::string cwd;
    };
    // Without a configuration the copy takes the directory above its own bin/ for the runtime, so
    // the error names the interpreter below the venv. With a home of elsewhere/bin it names the
    // one below elsewhere. The other failures name the configuration itself, as that is what has
    // to be corrected.
    const Case cases[] = {
        {"no configuration: the copy's own runtime lacks its interpreter", [&] { fs::remove_all(config); },
         runtime_error_line(in_package(venv, runtime_interpreter_relative_path), os_error_text(ENOENT))},
        {"a configuration that cannot be read", [&] { make_directories(config); },
         runtime_error_line(config, os_error_text(EISDIR))},
        {"a configuration that is a FIFO", [&] { make_fifo(config); },
         runtime_error_line(config, not_regular_file_text)},
        {"a configuration that is a dangling link", [&] { fs::create_symlink(temp.path() + "/gone.cfg", config); },
         runtime_error_line(config, dangling_link_text)},
        {"a configuration without home", [&] { write_file(config, "version = 3.11.2\n"); },
         runtime_error_line(config, venv_names_no_runtime_text)},
        {"a relative home, taken from nobody's working directory",
         [&] { write_file(config, std::string{venv_home_key} + " = bin\n"); },
         runtime_error_line(config, venv_home_not_absolute_text), theirs},
        {"a home cut short by a NUL, where another runtime's interpreter is",
         [&] {
             // The explicit length of 4 keeps the NUL and the text after it. Up to the NUL the
             // value is the bin/ of the directory prepared above, whose interpreter would start.
             write_file(config, std::string{venv_home_key} + " = " + theirs + "/bin" + std::string{"\0/x\n", 4});
         },
         runtime_error_line(config, venv_config_nul_text)},
        {"the root as home", [&] { write_file(config, std::string{venv_home_key} + " = /\n"); },
         runtime_error_line(config, venv_home_in_no_runtime_text)},
        {"a home that is no runtime's",
         [&] { write_file(config, std::string{venv_home_key} + " = " + temp.path() + "/elsewhere/bin\n"); },
         runtime_error_line(temp.path() + "/elsewhere/" + std::string{runtime_interpreter_relative_path},
                            os_error_text(ENOENT))},
    };
    for (const Case& c : cases) {
        // The last case may have left a file, a directory, a FIFO or a dangling link. remove_all
        // takes each of them, removes a link and not its target, and does not mind a path that is
        // already gone.
        fs::remove_all(config);
        c.arrange();
        // The bound matters for the FIFO: opening it for reading in blocking mode would wait for a
        // writer that never comes.
        const Outcome failed = run(Launch{{.program = copy, .argv = {copy}, .cwd = c.cwd, .setup = bounded}});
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
    // The missing loader is tried with package mode forced, because with the default need the
    // entry program starts the interpreter directly and has no use for the loader.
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
        // Puts back the files that the previous case removed and the need file that it overwrote,
        // so each case has one defect only.
        SetUp();
        c.damage();
        Launch request = start({entry()}, c.env);
        const Outcome outcome = run(request);
        EXPECT_TRUE(outcome.exited_with(runtime_failure_status)) << c.description << ": " << outcome.describe();
        EXPECT_EQ(outcome.err, c.line) << c.description;
        // Nothing may go to stdout, where a caller that reads the interpreter's output would take
        // it for data.
        EXPECT_EQ(outcome.out, "") << c.description;
    }
}

// The loader that the runtime's interpreter names, as the distributions' C library gives it.
constexpr std::string_view host_loader = host_program_interpreter;

// The entry program in a root of its own whose host loader and C library a case makes, with the
// static probe as the real interpreter and as the package's loader, so that either mode runs
// whatever the root's loader is.
class RuntimeEntryInARoot : public ::testing::Test {
  protected:
    // Prepares all that the cases have in common and leaves out the host's loader and C library:
    // of those, just the directory is made. Each case has to place them itself, or leave them
    // missing on purpose.
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the entry program is tested in the native build");
        SKIP_IN_SANITIZED_BUILD("the entry program is linked against the sanitizer runtimes, which the root lacks");
        if (const std::string refused = isolation_refused(); !refused.empty()) {
            GTEST_SKIP() << refused;
        }
        make_directories(root + "/proc");
        for (const std::string_view relative : {runtime_interpreter_relative_path, runtime_loader_relative_path}) {
            make_directories(fs::path{outside(in_runtime(relative))}.parent_path());
            copy_file(probe_binary(), outside(in_runtime(relative)), 0755);
        }
        make_directories(outside(runtime + "/bin"));
        copy_file(runtime_entry_binary(), outside(entry), 0755);
        // The need is one that the machine's C library meets, so whether host mode is taken
        // depends on the state of the loader and library that a case places.
        write_file(outside(in_runtime(runtime_c_library_need_relative_path)), always_met);
        make_directories(fs::path{outside(std::string{host_loader})}.parent_path());
    }

    // Turns a path as seen in the root into one that the test can write to. It is plain
    // concatenation, so the argument must start with a slash: /opt/runtime/bin becomes
    // <root>/opt/runtime/bin.
    [[nodiscard]] std::string outside(const std::string& inside) const { return root + inside; }
    [[nodiscard]] std::string in_runtime(std::string_view relative) const { return in_package(runtime, relative); }
    // The machine's own loader and C library, copied beside each other where the root's loader lies.
    [[nodiscard]] static std::string machine_loader() { return fs::canonical(std::string{host_loader}).string(); }
    void place_loader(unsigned mode) const { copy_file(machine_loader(), outside(std::string{host_loader}), mode); }
    void place_c_library() const
    {
        copy_file(fs::path{machine_loader()}.parent_path() / c_library_file_name, outside(c_library()), 0755);
    }
    // The path as seen inside the root, which is the one that error lines name. It is taken from
    // the loader's path as written, unlike the source of the copy, which lies beside the resolved
    // file.
    [[nodiscard]] static std::string c_library()
    {
        return (fs::path{std::string{host_loader}}.parent_path() / c_library_file_name).string();
    }

    // Through the helper that the tools enter their roots with, which hands the entry program
    // exactly `env`.
    [[nodiscard]] Outcome start(const Strings& env) const
    {
        // What follows "--" is the command to run in the root: the entry program by its absolute
        // path and without arguments. In host mode the probe therefore reports an argv of that one
        // word.
        Strings argv{MOVRA_ENTER_ROOT, root, "--proc", "--clear-env"};
        for (const std::string& variable : env) {
            argv.insert(argv.end(), {"--env", variable});
        }
        argv.insert(argv.end(), {"--", entry});
        // The PATH given here is for the helper. The entry program's environment is made up of the
        // --env pairs alone, because of --clear-env.
        return run(Launch{{.program = MOVRA_ENTER_ROOT,
                           .argv = std::move(argv),
                           .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                           .setup = bounded}});
    }

    TempDir temp;
    // The order of these members matters: root is initialised from temp, and entry from runtime.
    // The last two are paths inside the root and need outside() before the test can use them on
    // disk.
    std::string root = temp.path() + "/root";
    std::string runtime = "/opt/runtime";
    std::string entry = runtime + "/bin/python3";
};

TEST_F(RuntimeEntryInARoot, TakesTheHostsCLibraryOnlyWithAUsableLoaderAndARegularLibrary)
{
    const std::string loader = std::string{host_loader};
    const std::string forced_host = std::string{c_library_variable} + "=" + std::string{host_c_library_value};
    struct Case {
        std::string description;
        std::function<void()> arrange;
        Strings env;
        std::string expected; // the probe's argv[0] (which mode ran), or the error line
    };
    // These two words are how a case says which mode it expects: in host mode the interpreter is
    // started under the entry program's own name, in package mode argv[0] is the package's loader.
    const std::string host = entry;
    const std::string package = in_runtime(runtime_loader_relative_path);
    const auto loader_line = [&](std::string_view text) { return runtime_error_line(loader, text); };
    const auto library_line = [&](std::string_view text) { return runtime_error_line(c_library(), text); };
    // The loader maps the library's segments: those past the end would end the start with SIGBUS.
    const auto place_truncated_c_library = [&] {
        // Cutting the file in half keeps its beginning, where the headers and the version
        // definitions are. A check of the versions alone would thus pass, and the missing part
        // shows only when the segments are compared with the file's size.
        const std::string whole = read_file(fs::path{machine_loader()}.parent_path() / c_library_file_name);
        write_file(outside(c_library()), whole.substr(0, whole.size() / 2), 0755);
    };
    // The same defects are tried in both ways. Left to choose, the entry program falls back to
    // package mode without a word; with host mode forced there is nothing to fall back to, so the
    // start fails with a line that names the loader or the library at fault.
    const Case cases[] = {
        {"the machine's loader and C library",
         [&] {
             place_loader(0755);
             place_c_library();
         },
         {},
         host},
        {"a C library that is a FIFO",
         [&] {
             // The loader is sound here, so the library is the one thing that can rule out host
             // mode. The cases with a bad loader pair it with a sound library for the same reason.
             place_loader(0755);
             make_fifo(outside(c_library()));
         },
         {},
         package},
        {"a loader that is a directory",
         [&] {
             make_directories(outside(loader));
             place_c_library();
         },
         {},
         package},
        {"a loader that is a FIFO",
         [&] {
             make_fifo(outside(loader));
             place_c_library();
         },
         {},
         package},
        {"an empty loader",
         [&] {
             write_file(outside(loader), "", 0755);
             place_c_library();
         },
         {},
         package},
        {"a loader without its execute bit",
         [&] {
             // The content is intact and just the mode differs. Even root cannot execute a file
             // that has no execute bit at all.
             place_loader(0644);
             place_c_library();
         },
         {},
         package},
        {"a loader of garbage",
         [&] {
             // The magic bytes are right and nothing after them is, so looking at the first four
             // bytes is not enough. The literal is split because E is a hexadecimal digit and
             // would otherwise be read as part of the \x7f escape.
             write_file(outside(loader),
                        "\x7f"
                        "ELF garbage",
                        0755);
             place_c_library();
         },
         {},
         package},
        {"host mode forced without a loader", [] {}, {forced_host}, loader_line(os_error_text(ENOENT))},
        {"host mode forced with a directory",
         [&] { make_directories(outside(loader)); },
         {forced_host},
         loader_line(os_error_text(EISDIR))},
        {"host mode forced without the execute bit",
         [&] { place_loader(0644); },
         {forced_host},
         loader_line(os_error_text(EACCES))},
        {"host mode forced with an empty loader",
         [&] { write_file(outside(loader), "", 0755); },
         {forced_host},
         loader_line(not_a_loader_text)},
        {"a truncated C library, whose versions are still there",
         [&] {
             place_loader(0755);
             place_truncated_c_library();
         },
         {},
         package},
        {"host mode forced with a C library that is a FIFO",
         [&] {
             // A sound loader has to be in place, or the error would name the loader and the
             // library would not be what is tested.
             place_loader(0755);
             make_fifo(outside(c_library()));
         },
         {forced_host},
         library_line(not_regular_file_text)},
        {"host mode forced with a truncated C library",
         [&] {
             place_loader(0755);
             place_truncated_c_library();
         },
         {forced_host},
         library_line(not_a_whole_library_text)},
        {"host mode forced without a C library",
         [&] { place_loader(0755); },
         {forced_host},
         library_line(os_error_text(ENOENT))},
    };
    for (const Case& c : cases) {
        // Both places are emptied first, as a directory or FIFO left from the last case would
        // stand in the way of the next copy, and some cases rely on one of the two being missing.
        fs::remove_all(outside(loader));
        fs::remove_all(outside(c_library()));
        c.arrange();
        const Outcome outcome = start(c.env);
        // The expected text tells the kinds of case apart: an error line begins with the runtime's
        // prefix, a path in the root does not. A failed start has no probe report, so this branch
        // must not go on to the checks below.
        if (c.expected.starts_with(runtime_error_prefix)) {
            EXPECT_TRUE(outcome.exited_with(runtime_failure_status)) << c.description << ": " << outcome.describe();
            EXPECT_EQ(outcome.err, c.expected) << c.description;
            continue;
        }
        if (!outcome.probe) {
            // Recorded without leaving the test, unlike an ASSERT, so the remaining cases still
            // run.
            ADD_FAILURE() << c.description << ": " << outcome.describe();
            continue;
        }
        EXPECT_EQ(outcome.probe->argv.front(), c.expected) << c.description;
    }
}

TEST_F(RuntimeEntryInARoot, PutsTheUsersLibraryPathAfterThePackagesOwnInEitherMode)
{
    // The probe as the host's loader too, to report how it is started.
    copy_file(probe_binary(), outside(std::string{host_loader}), 0755);
    // The C library beside the probe is the machine's real one, so the checks that precede host
    // mode find a whole library there.
    place_c_library();
    // This directory stays empty. A search for a C library passes over it and goes on to the next
    // entry, or to the host's own library when there is none.
    make_directories(outside("/srv/lib"));
    make_directories(outside("/srv/old"));
    make_directories(outside("/srv/new"));
    // A libc.so.6 that defines no version, and this machine's.
    copy_file(probe_binary(), outside("/srv/old/" + std::string{c_library_file_name}), 0755);
    // The machine's own library meets the default need, so finding it first in the user's list
    // keeps host mode.
    copy_file(fs::path{machine_loader()}.parent_path() / c_library_file_name,
              outside("/srv/new/" + std::string{c_library_file_name}), 0755);
    const std::string interpreter = in_runtime(runtime_interpreter_relative_path);
    const std::string package_loader = in_runtime(runtime_loader_relative_path);
    // The loader's list: the package's own libraries, then the user's; in package mode its C
    // library before them.
    const std::string own{runpath_of_interpreter};
    const std::string package_c_library{package_c_library_directory};
    const std::string no_cache{loader_inhibit_cache_option};
    const std::string list_option{loader_library_path_option};
    const std::string argv0_option{loader_argv0_option};
    // For a user's /srv/lib the list is the package's own directories, a colon and /srv/lib. The
    // loader searches this list before a binary's RUNPATH, so without the package's directories in
    // front a user's library of the same name would win.
    const auto through_host_loader = [&](const std::string& user) {
        return Strings{std::string{host_loader}, list_option, own + ":" + user, argv0_option, entry, interpreter};
    };
    // Takes the complete list, because the cases differ in more than the user's part: without
    // user's directories it is the C library's directory alone. Unlike the host's loader, this one
    // is also told to leave the cache aside.
    const auto through_package_loader = [&](const std::string& list) {
        return Strings{package_loader, no_cache, list_option, list, argv0_option, entry, interpreter};
    };
    struct Case {
        std::string description;
        Strings env;
        Strings argv; // as the probe received them
    };
    // The first C library in the list decides. In /srv/lib:/srv/old;/srv/new, where a semicolon
    // separates like a colon, that is the one in /srv/old, which defines no version, so package
    // mode follows although /srv/new would serve. With /srv/new first, the one in /srv/old no
    // longer matters. Either way the user's text is handed on as written, semicolon included.
    const Case cases[] = {
        {"no user's directories: the interpreter itself", {}, {entry}},
        {"an empty list: the interpreter itself", {"LD_LIBRARY_PATH="}, {entry}},
        {"host mode: the host's loader, the package's libraries first",
         {"LD_LIBRARY_PATH=/srv/lib"},
         through_host_loader("/srv/lib")},
        {"a C library in the user's directories that is too old: package mode",
         {"LD_LIBRARY_PATH=/srv/lib:/srv/old;/srv/new"},
         through_package_loader(package_c_library + ":" + own + ":/srv/lib:/srv/old;/srv/new")},
        {"a C library in the user's directories that serves: host mode",
         {"LD_LIBRARY_PATH=/srv/new:/srv/old"},
         through_host_loader("/srv/new:/srv/old")},
        {"package mode forced: its C library, then its libraries, then the user's",
         {"LD_LIBRARY_PATH=/srv/new", std::string{c_library_variable} + "=package"},
         through_package_loader(package_c_library + ":" + own + ":/srv/new")},
        {"package mode forced without user's directories",
         {std::string{c_library_variable} + "=package"},
         through_package_loader(package_c_library)},
    };
    for (const Case& c : cases) {
        const Outcome outcome = start(c.env);
        if (!outcome.probe) {
            ADD_FAILURE() << c.description << ": " << outcome.describe();
            continue;
        }
        EXPECT_EQ(outcome.probe->argv, c.argv) << c.description;
        // The variable itself reaches the interpreter as the user set it; the package's C library
        // is also told where its iconv modules are.
        Strings env = c.env;
        // The setting is expected last and in package mode alone. In host mode the environment has
        // to arrive exactly as the case gave it.
        if (c.argv.front() == package_loader) {
            env.push_back(gconv_setting(in_runtime(runtime_gconv_relative_path)));
        }
        EXPECT_EQ(outcome.probe->env, env) << c.description;
    }
}

} // namespace
} // namespace movra::test
