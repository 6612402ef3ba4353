// The built launcher, run from outside in temporary packages whose interpreter is the probe.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/contract_words.h"
#include "support/spawn.h"

namespace movra::test {
namespace {

using Launcher = ProbePackageTest;

// Both are held as std::string so that the tests can cut them with substr and join them with + to
// build near misses and expected paths.
const std::string option{version_option};
const std::string home_name{server_home_directory_name};

std::string home_entry(std::string_view home)
{
    return entry(user_home_variable, home);
}
std::string server_home_entry(std::string_view server_home)
{
    return entry(server_home_variable, server_home);
}

// --- the version request -------------------------------------------------------------------

TEST_F(Launcher, AnswersTheVersionRequestAnywhereAndStartsNothing)
{
    // The option stands alone, last, twice, after "--", and ahead of a byte that is not UTF-8 and
    // an empty argument. So the launcher has to look at the whole list: neither an earlier
    // argument nor "--" ends the search, and odd bytes after the option do not spoil the answer.
    for (const Strings& forwarded : {Strings{option}, Strings{"serve", "--port", "8080", option},
                                     Strings{option, option}, Strings{"--", option}, Strings{option, "\xff", ""}}) {
        const Outcome outcome = run(launch(forwarded));
        EXPECT_TRUE(outcome.exited_with(version_status)) << outcome.describe();
        EXPECT_EQ(outcome.out, version_line);
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(outcome.probe) << "the interpreter was started";
    }
}

TEST_F(Launcher, AnswersTheVersionRequestBeforeLookingAtThePackageOrTheEnvironment)
{
    // With both files gone and an empty environment, the package check and the search for a home
    // would each end in a failure of their own. Getting the version line with nothing on standard
    // error shows that the request is answered ahead of both.
    std::filesystem::remove(package.interpreter());
    std::filesystem::remove(package.script());
    const Outcome outcome = run(launch({"serve", option}, {}));
    EXPECT_TRUE(outcome.exited_with(version_status)) << outcome.describe();
    EXPECT_EQ(outcome.out, version_line);
    EXPECT_EQ(outcome.err, "");
}

TEST_F(Launcher, ForwardsEveryArgumentThatIsNotExactlyTheVersionOption)
{
    // The first entries miss the option narrowly: a suffix, a trailing space, other capitals, or
    // one or two leading bytes cut off. A prefix match, a match without regard to case or a
    // trimmed comparison would take one of them for the request. The rest are plain, empty or
    // non-UTF-8 arguments.
    const Strings forwarded{option + "=1",
                            "-V",
                            in_capitals(option),
                            option.substr(2),
                            option + " ",
                            option.substr(1),
                            in_capitals(option, 2, 1),
                            "",
                            "a b",
                            "x=y",
                            "-",
                            "\xff\xfe\x80",
                            "line\nbreak",
                            "serve"};
    const Outcome outcome = run(launch(forwarded));
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    ASSERT_TRUE(outcome.probe);
    // The whole vector is compared, so a dropped empty argument, a changed order or an altered
    // byte fails here.
    EXPECT_EQ(outcome.probe->argv, interpreter_argv(forwarded));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(Launcher, NeverComparesTheProgramName)
{
    Launch request = launch({});
    // The option is put in argv[0], the place of the program name. The expected vector is the one
    // for no forwarded arguments, so argv[0] must neither trigger the version answer nor be passed
    // on.
    request.argv = {option};
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->argv, interpreter_argv({}));
    EXPECT_EQ(outcome.out, "");
}

TEST_F(Launcher, LaunchesWithAnEmptyArgumentVector)
{
    SKIP_UNDER_EMULATION("it always gives the launcher an argv[0]");
    Launch request = launch({});
    // With no argv[0] there is nothing to skip before the forwarded arguments. Code that steps
    // over the first element without looking at the count would read beyond the end of the vector;
    // the result has to match a run without arguments.
    request.argv.clear();
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->argv, interpreter_argv({}));
}

// --- the hand-over -----------------------------------------------------------------------------

TEST_F(Launcher, TypicalRunHandsTheInterpreterTheExactArgumentsAndSortedEnvironment)
{
    const Outcome outcome = run(launch({"serve", "--port", "8080"}));
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    ASSERT_TRUE(outcome.probe);
    EXPECT_EQ(outcome.probe->argv, interpreter_argv({"serve", "--port", "8080"}));
    // The block is compared as an ordered list, so both a missing or extra entry and a wrong
    // position count as failures.
    EXPECT_EQ(outcome.probe->env, plain_block(package.root()));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(Launcher, BuildsTheBlockFromTheInheritedEnvironment)
{
    // Four rules meet in one run: the inherited Python path is dropped, "JUNK" goes because it has
    // no "=", the last of the two LANG entries wins, and the inherited UTF-8 mode of "0" gives way
    // to the launcher's own value. The server home is derived from /home/user because no entry
    // names it.
    const Outcome outcome =
        run(launch({}, {entry(python_path_variable, "/opt/lib"), "LANG=C.UTF-8", home_entry("/home/user"),
                        entry(utf8_mode_variable, "0"), "JUNK", "LANG=en_US.UTF-8"}));
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->env, handed_on_block(package.root(), "/home/user/" + home_name,
                                                  {home_entry("/home/user"), "LANG=en_US.UTF-8"}));
}

constexpr std::string_view emulator_environment_reason =
    "it hands the launcher only the last of the entries that share a name up to the first \"=\"";

TEST_F(Launcher, HandsOnOddInheritedEntriesAsTheSameTextAndDropsMalformedOnes)
{
    // The name "up to the first =" is empty for "=", "=leading", "=A=1" and "==", so the emulator
    // would let just the last of these through, and of the two DUP entries only the second.
    SKIP_UNDER_EMULATION(emulator_environment_reason);
    // The separator is looked for after the first byte. "=A=1" therefore has the name "=A" and the
    // value "1", "==" has the name "=" and an empty value, and both are kept. "=leading" and "="
    // have no second "=", so they are dropped like "" and "NO_SEPARATOR". "A2==B" splits at its
    // first "=" and keeps "=B" as its value.
    const Strings inherited{"",
                            "NO_SEPARATOR",
                            "=",
                            "=leading",
                            "=A=1",
                            "A=",
                            "A2==B",
                            "==",
                            entry(in_small_letters(python_path_variable), "/lower/case/kept"),
                            entry(python_home_variable, "/gone"),
                            entry(python_path_variable, "/gone"),
                            entry(bundle_root_variable, "/stale"),
                            entry(no_user_site_variable, "0"),
                            entry(no_bytecode_variable, ""),
                            "V=\xff\xfe",
                            "\xc3\xa9T\xc3\xa9=1",
                            "DUP=first",
                            home_entry("/home/user"),
                            "DUP=last",
                            "PATH=/usr/bin:/bin"};
    const Outcome outcome = run(launch({}, inherited));
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    // The order is by name, not by the whole text: "A=" comes before "A2==B" since "A" is a prefix
    // of "A2", although "=" is a higher byte than "2". Bytes compare as unsigned, which puts the
    // name that starts with 0xc3 last; as signed values it would come first. Lower case sorts
    // after upper case, so the lower-case Python path is a different variable and stays.
    EXPECT_EQ(outcome.probe->env,
              (Strings{"==", "=A=1", "A=", "A2==B", "DUP=last", home_entry("/home/user"),
                       entry(bundle_root_variable, package.root()), server_home_entry("/home/user/" + home_name),
                       "PATH=/usr/bin:/bin", entry(no_bytecode_variable, isolation_value),
                       entry(no_user_site_variable, isolation_value), entry(utf8_mode_variable, isolation_value),
                       "V=\xff\xfe", entry(in_small_letters(python_path_variable), "/lower/case/kept"),
                       "\xc3\xa9T\xc3\xa9=1"}));
}

TEST_F(Launcher, AnInheritedServerHomeAloneGivesFiveEntries)
{
    // No user home is given, and none is needed once the server home is set. The five entries are
    // the bundle root, the server home and the three fixed interpreter settings for bytecode, user
    // site and UTF-8 mode.
    const Outcome outcome = run(launch({}, {server_home_entry("/srv/data")}));
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->env, handed_on_block(package.root(), "/srv/data", {}));
}

TEST_F(Launcher, TheInterpreterIsTheSameProcessAndItsStatusIsTheCallers)
{
    // An exit status keeps eight bits, so 255 is the largest that can come through unchanged.
    for (const int status : {0, 3, 42, 255}) {
        Launch request = launch({"serve"});
        request.probe_status = status;
        const Outcome outcome = run(request);
        ASSERT_TRUE(outcome.probe) << outcome.describe();
        // An equal process id means the interpreter replaced the launcher by exec. A launcher that
        // forked and waited could copy the status, but the probe would then report another id and
        // the launcher as its parent.
        EXPECT_EQ(outcome.probe->pid, outcome.pid);
        EXPECT_EQ(outcome.probe->ppid, ::getpid());
        EXPECT_TRUE(outcome.exited_with(status)) << outcome.describe();
    }
}

TEST_F(Launcher, KeepsTheWorkingDirectory)
{
    Launch request = launch({});
    // The package lies in a directory below this one, so a launcher that changed into its own
    // package before the hand-over would be seen in the probe's report.
    request.cwd = temp.path();
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->cwd, temp.path());
}

// --- finding the package -------------------------------------------------------------------------

TEST_F(Launcher, FindsThePackageThroughASymlinkElsewhere)
{
    make_directories(temp.path() + "/bin");
    const std::string link = temp.path() + "/bin/movra-server";
    std::filesystem::create_symlink(package.launcher(), link);
    Launch request = launch({"serve"});
    // Nothing but the link's target leads to the package: bin holds no interpreter, argv[0] has no
    // directory part, and the working directory is the root. Taking the directory of the link, or
    // of argv[0], would end in the report of an incomplete package.
    request.program = link;
    request.argv[0] = "movra-server";
    request.cwd = "/";
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->argv, interpreter_argv({"serve"}));
    EXPECT_EQ(outcome.probe->env, plain_block(package.root()));
}

TEST_F(Launcher, FindsThePackageFromARelativePathInAnotherDirectory)
{
    make_directories(temp.path() + "/elsewhere");
    Launch request = launch({"serve"});
    // The path is relative to the child's working directory, so from elsewhere it leads up one
    // level and into pkg. The probe must still get the full interpreter path, and the working
    // directory must stay as it was.
    request.program = "../pkg/movra-server";
    request.argv[0] = "../pkg/movra-server";
    request.cwd = temp.path() + "/elsewhere";
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->argv, interpreter_argv({"serve"}));
    EXPECT_EQ(outcome.probe->cwd, temp.path() + "/elsewhere");
}

// A package whose launcher's full path has exactly `length` bytes, made of nested directories.
std::string package_dir_for_launcher_path(const std::string& base, std::size_t length)
{
    // The directory must come out at length - 1 - the size of the launcher's file name, the 1
    // being the slash before that name. For a length of 255 and the 12 bytes of "movra-server"
    // that is 242 bytes, base included. The base has to be shorter than this, since the nested
    // components can only add to it.
    std::string dir = base;
    for (const std::string& component : nested_components(base.size(), length - 1 - launcher_file_name.size())) {
        dir += "/" + component;
    }
    return dir;
}

TEST(LauncherPaths, ReadsExecutablePathsOfAnyLengthWhole)
{
    TempDir temp;
    // The lengths lie on and around powers of two, where a fixed or doubling buffer runs full.
    // readlink cuts a long result without an error and adds no terminator, so a result that
    // exactly fills the buffer has to be read again with more room. The largest value leaves space
    // below the 4096 bytes of PATH_MAX for the longer paths inside the package.
    for (const std::size_t length : {255U, 256U, 257U, 511U, 512U, 1024U, 1500U, 3000U}) {
        const std::string dir = package_dir_for_launcher_path(temp.path() + "/" + std::to_string(length), length);
        const TestPackage package{dir};
        // Confirms that the nested directories hit the intended length; without it a wrong helper
        // would quietly move the test away from the boundary.
        ASSERT_EQ(package.launcher().size(), length);
        Launch request;
        request.program = package.launcher();
        request.argv = {"movra-server", "serve"};
        request.env = {home_entry("/h")};
        const Outcome outcome = run(request);
        ASSERT_TRUE(outcome.probe) << length << ": " << outcome.describe();
        EXPECT_EQ(outcome.probe->argv[0], package.interpreter()) << length;
        // Only the user home is inherited, and its name sorts ahead of the bundle root, which
        // fixes the two at positions 0 and 1.
        EXPECT_EQ(outcome.probe->env[0], home_entry("/h"));
        EXPECT_EQ(outcome.probe->env[1], entry(bundle_root_variable, dir)) << length;
    }
}

TEST(LauncherPaths, TakesEveryByteOfThePackagePath)
{
    TempDir temp;
    // Linux appends " (deleted)" to the text of /proc/self/exe once the executable has been
    // unlinked. A real directory may end in the same words, so they must not be stripped from the
    // path.
    for (const std::string name : {"with space", "\xff\xfe-not-utf8", "line\nbreak", "tab\there", "pkg (deleted)"}) {
        const TestPackage package{temp.path() + "/" + name};
        Launch request;
        request.program = package.launcher();
        request.argv = {"movra-server"};
        // With the server home given directly and no user home in the block, the bundle root
        // becomes the first entry, which is what the check of env[0] relies on.
        request.env = {server_home_entry("h")};
        const Outcome outcome = run(request);
        ASSERT_TRUE(outcome.probe) << outcome.describe();
        EXPECT_EQ(outcome.probe->argv, (Strings{package.interpreter(), package.script()}));
        EXPECT_EQ(outcome.probe->env[0], entry(bundle_root_variable, package.root()));
    }
}

// --- the package check -------------------------------------------------------------------------

struct Breakage {
    // Used as the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    // Receives a complete package and damages it before the launcher is started.
    std::function<void(const TestPackage&)> apply;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the name of the case instead of the raw bytes of the struct.
void PrintTo(const Breakage& c, std::ostream* os)
{
    *os << c.name;
}

class IncompletePackage : public ::testing::TestWithParam<Breakage> {};

// Every cause must give the same line and status, whatever error the file system reports
// underneath. The probe must be absent too: where only the script is damaged, the interpreter
// could still have been started.
TEST_P(IncompletePackage, IsReportedWithTheOneTextAndStatusOne)
{
    TempDir temp;
    const TestPackage package{temp.path() + "/pkg"};
    GetParam().apply(package);
    Launch request;
    request.program = package.launcher();
    request.argv = {package.launcher(), "serve"};
    request.env = {}; // the server home is never looked for when the package is incomplete
    const Outcome outcome = run(request);
    EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, incomplete_line);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.probe);
}

void replace_with_directory(const std::string& path)
{
    // The file has to go first, because a directory cannot be created over it.
    std::filesystem::remove(path);
    make_directories(path);
}

void replace_with_symlink(const std::string& path, const std::string& target)
{
    // create_symlink fails if the path exists, hence the removal, and it takes the target before
    // the link, the reverse of this helper. A relative target is looked up from the link's own
    // directory, so "." names the directory that holds the link.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
}

// The cases reach the same verdict by different routes: a missing file, a wrong file type, a link
// that leads nowhere or to a directory, and a parent that is missing or is not a directory. Each
// lambda returns void, which the ASSERT inside the fifo case needs.
INSTANTIATE_TEST_SUITE_P(
    Causes, IncompletePackage,
    ::testing::Values(
        Breakage{"MissingInterpreter", [](const TestPackage& p) { std::filesystem::remove(p.interpreter()); }},
        Breakage{"InterpreterIsADirectory", [](const TestPackage& p) { replace_with_directory(p.interpreter()); }},
        Breakage{"DanglingInterpreterLink",
                 [](const TestPackage& p) { replace_with_symlink(p.interpreter(), "python3.11-missing"); }},
        Breakage{"InterpreterLinkToADirectory",
                 [](const TestPackage& p) { replace_with_symlink(p.interpreter(), "."); }},
        Breakage{"InterpreterLinkLoop", [](const TestPackage& p) { replace_with_symlink(p.interpreter(), "python3"); }},
        Breakage{"InterpreterIsAFifo",
                 [](const TestPackage& p) {
                     std::filesystem::remove(p.interpreter());
                     // The fifo is created with execute bits, so existence and permission alone
                     // would let it pass; only a check for a regular file rejects it. Opening it
                     // for reading as a test would block until a writer came.
                     ASSERT_EQ(::mkfifo(p.interpreter().c_str(), 0755), 0);
                 }},
        Breakage{"RuntimeIsAFile",
                 [](const TestPackage& p) {
                     // The interpreter's top directory under the root, a plain file instead.
                     const std::string top =
                         p.in_root(std::filesystem::path{interpreter_relative_path}.begin()->string());
                     // The first component of the relative path becomes a plain file, so the
                     // lookup fails with ENOTDIR rather than ENOENT. Both errors have to lead to
                     // the same report.
                     std::filesystem::remove_all(top);
                     write_file(top, "");
                 }},
        Breakage{"MissingScript", [](const TestPackage& p) { std::filesystem::remove(p.script()); }},
        Breakage{"ScriptIsADirectory", [](const TestPackage& p) { replace_with_directory(p.script()); }},
        Breakage{"DanglingScriptLink", [](const TestPackage& p) { replace_with_symlink(p.script(), "nowhere.py"); }},
        Breakage{"NoAppDirectory",
                 [](const TestPackage& p) {
                     std::filesystem::remove_all(
                         p.in_root(std::filesystem::path{server_script_relative_path}.begin()->string()));
                 }},
        Breakage{"BothMissing",
                 [](const TestPackage& p) {
                     // Standard error is compared as a whole, so two missing files must still
                     // yield a single line.
                     std::filesystem::remove(p.interpreter());
                     std::filesystem::remove(p.script());
                 }}),
    [](const auto& test_param) { return std::string{test_param.param.name}; });

TEST_F(Launcher, AcceptsPackageFilesThatAreLinksToRegularFiles)
{
    // A link to a versioned file beside it, as interpreter packages lay them out.
    const std::string versioned = package.interpreter() + ".11";
    std::filesystem::rename(package.interpreter(), versioned);
    // The target is the bare file name, which resolves beside the link. The script's link below is
    // absolute and leaves the package, so the check has to follow both kinds and judge the file at
    // the end.
    std::filesystem::create_symlink(std::filesystem::path{versioned}.filename(), package.interpreter());
    std::filesystem::rename(package.script(), temp.path() + "/real_cli.py");
    std::filesystem::create_symlink(temp.path() + "/real_cli.py", package.script());
    const Outcome outcome = run(launch({"serve"}));
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    // The interpreter is run by its path in the package, not by the link's target.
    EXPECT_EQ(outcome.probe->argv, interpreter_argv({"serve"}));
}

TEST_F(Launcher, ReportsAnInterpreterWithoutExecuteBitAtTheHandOver)
{
    // The interpreter is still a regular file, so the package check passes and the failure comes
    // from exec. Even root gets EACCES for a file without any execute bit. The expected line
    // carries the system's text for that error, not the one for an incomplete package.
    ASSERT_EQ(::chmod(package.interpreter().c_str(), 0644), 0);
    const Outcome outcome = run(launch({"serve"}));
    EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, error_line(os_error_text(EACCES)));
    EXPECT_EQ(outcome.out, "");
}

// --- the server home ---------------------------------------------------------------------------

struct HomeCase {
    const char* name;
    Strings env;
    // The expected value alone, without the variable's name.
    std::string server_home;
    // Set for rows whose environment holds a name twice; the emulator passes on only the last of
    // them, so those rows are skipped there.
    bool repeats_a_name = false;
};

void PrintTo(const HomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerHome : public ::testing::TestWithParam<HomeCase> {};

TEST_P(ServerHome, IsHandedOnAsMovraHome)
{
    if (GetParam().repeats_a_name) {
        SKIP_UNDER_EMULATION(emulator_environment_reason);
    }
    TempDir temp;
    const TestPackage package{temp.path() + "/pkg"};
    Launch request;
    request.program = package.launcher();
    request.argv = {package.launcher()};
    request.env = GetParam().env;
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    const auto& env = outcome.probe->env;
    // An empty value leaves the name and its "=", so the prefix test cannot match a longer
    // variable name that merely starts the same way.
    const std::string name_part = server_home_entry("");
    const auto is_server_home = [&name_part](const std::string& text) { return text.starts_with(name_part); };
    const auto found = std::ranges::find_if(env, is_server_home);
    ASSERT_NE(found, env.end());
    EXPECT_EQ(*found, server_home_entry(GetParam().server_home));
    // Inherited entries of this name must be replaced, not joined by another one; a second entry
    // would leave the value to whichever the reader picks.
    EXPECT_EQ(std::ranges::count_if(env, is_server_home), 1);
}

// A set server home is taken as it is, even when empty or relative. Otherwise the directory name
// is appended to the user home, with a slash only where one is needed: "/home/user" and
// "/home/user/" give the same path, "/" gives no double slash, and an empty home gives the bare,
// relative name. A name without "=" does not count as set, so the search moves on to the user
// home.
INSTANTIATE_TEST_SUITE_P(
    Sources, ServerHome,
    ::testing::Values(
        HomeCase{"Absolute", {server_home_entry("/srv/data"), home_entry("/home/user")}, "/srv/data"},
        HomeCase{"TrailingSlashStays", {server_home_entry("/srv/data/")}, "/srv/data/"},
        HomeCase{"RelativeStays", {home_entry("/home/user"), server_home_entry("data/home")}, "data/home"},
        HomeCase{"EmptyCountsAsSet", {server_home_entry(""), home_entry("/home/user")}, ""},
        HomeCase{"FromHome", {home_entry("/home/user")}, "/home/user/" + home_name},
        HomeCase{"HomeWithTrailingSlash", {home_entry("/home/user/")}, "/home/user/" + home_name},
        HomeCase{"HomeIsRoot", {home_entry("/")}, "/" + home_name}, HomeCase{"HomeEmpty", {home_entry("")}, home_name},
        HomeCase{"TildeIsNotExpanded", {home_entry("~")}, "~/" + home_name},
        HomeCase{"BytesKept", {home_entry("/h\xff\xfe")}, "/h\xff\xfe/" + home_name},
        // The home is read as the C library reads a variable: the first entry of the
        // name, while the block keeps the last one (and replaces it with the home).
        HomeCase{
            "FirstMovraHomeEntryIsRead", {server_home_entry("/first"), server_home_entry("/second")}, "/first", true},
        HomeCase{"FirstHomeEntryIsRead", {home_entry("/first"), home_entry("/second")}, "/first/" + home_name, true},
        HomeCase{"EntryWithoutValueIsNotAVariable",
                 {std::string{server_home_variable}, home_entry("/h")},
                 "/h/" + home_name}),
    [](const auto& test_param) { return std::string{test_param.param.name}; });

TEST_F(Launcher, ReportsAMissingHome)
{
    // Neither entry counts as a home: one has the name in lower case, the other lacks the "=". The
    // package is complete, so the run gets as far as the search for the home and fails there.
    const Outcome outcome = run(launch({"serve"}, {"PATH=/bin", entry(in_small_letters(user_home_variable), "/lower"),
                                                   std::string{user_home_variable}}));
    EXPECT_TRUE(outcome.exited_with(failure_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, error_line(no_home_text));
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.probe);
}

// --- descriptors and signals ---------------------------------------------------------------------

// The standard three and the harness's own command and report descriptors, nothing else.
const std::vector<int> handed_on_descriptors = {0, 1, 2, 8, 9};

TEST_F(Launcher, HandsClosedStandardDescriptorsOnAsDevNull)
{
    struct Case {
        Stream in, out, err;
    };
    // The gaps are in the middle, everywhere, at the start and at the end. open returns the lowest
    // free number, so filling from 0 upwards puts /dev/null exactly where a descriptor is missing:
    // with only 1 closed, a single open lands on 1.
    for (const Case c :
         {Case{Stream::capture, Stream::closed, Stream::capture}, Case{Stream::closed, Stream::closed, Stream::closed},
          Case{Stream::closed, Stream::capture, Stream::capture},
          Case{Stream::capture, Stream::capture, Stream::closed}}) {
        Launch request = launch({});
        request.stdin_mode = c.in;
        request.stdout_mode = c.out;
        request.stderr_mode = c.err;
        const Outcome outcome = run(request);
        ASSERT_TRUE(outcome.probe) << outcome.describe();
        const Stream modes[] = {c.in, c.out, c.err};
        for (std::size_t fd = 0; fd < 3; ++fd) {
            if (modes[fd] == Stream::closed) {
                // Opened for reading and writing, so the same device serves as input and as
                // output.
                EXPECT_EQ(outcome.probe->fds[fd], "rdwr /dev/null") << "fd " << fd;
            } else {
                EXPECT_NE(outcome.probe->fds[fd], "rdwr /dev/null") << "fd " << fd;
                EXPECT_NE(outcome.probe->fds[fd], "closed") << "fd " << fd;
            }
        }
        EXPECT_EQ(outcome.probe->open_fds, handed_on_descriptors) << "each gap is filled on its own number";
    }
}

// poll answers POLLNVAL for an O_PATH descriptor although it is open: it must be handed on as it
// is, and nothing opened in its place may survive as a descriptor of its own.
TEST_F(Launcher, HandsAnOpenPathOnlyDescriptorOnUnchanged)
{
    for (std::size_t path_fd = 0; path_fd < 3; ++path_fd) {
        Launch request = launch({});
        // Pointers into the request let the index choose which stream is path-only, while the
        // others keep their defaults.
        Stream* const modes[] = {&request.stdin_mode, &request.stdout_mode, &request.stderr_mode};
        *modes[path_fd] = Stream::path_only;
        const Outcome outcome = run(request);
        ASSERT_TRUE(outcome.probe) << "fd " << path_fd << ": " << outcome.describe();
        for (std::size_t fd = 0; fd < 3; ++fd) {
            if (fd == path_fd) {
                EXPECT_EQ(outcome.probe->fds[fd], "path /dev/zero") << "fd " << fd;
            } else {
                EXPECT_NE(outcome.probe->fds[fd], "rdwr /dev/null")
                    << "fd " << fd << " with fd " << path_fd << " O_PATH";
            }
        }
        // With 0 to 2 taken, a needless open of /dev/null would land on a higher number such as 3
        // and show up in this list.
        EXPECT_EQ(outcome.probe->open_fds, handed_on_descriptors) << "fd " << path_fd << " O_PATH";
    }
}

TEST_F(Launcher, CountsAVersionLineRefusedByAPathOnlyStandardOutputAsWritten)
{
    Launch request = launch({option});
    // write on an O_PATH descriptor fails with EBADF. The launcher must neither report that nor
    // change its status; there is no captured text to compare in this run.
    request.stdout_mode = Stream::path_only;
    const Outcome outcome = run(request);
    EXPECT_TRUE(outcome.exited_with(version_status)) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
}

// Run in the child: room for descriptors 0 and 1 only (those above stay open).
int limit_descriptors_to_two()
{
    // The limit is one above the highest number that may be handed out, so 2 allows 0 and 1.
    // Lowering it closes nothing. The result goes back as a return value because a GoogleTest
    // assertion failing in the child would not be recorded in the parent.
    const rlimit two{.rlim_cur = 2, .rlim_max = 2};
    if (::setrlimit(RLIMIT_NOFILE, &two) != 0) {
        return first_setup_status;
    }
    return 0;
}

TEST_F(Launcher, FillsAClosedDescriptorWhereOnlyTwoDescriptorsAreAllowed)
{
    SKIP_IN_SANITIZED_BUILD("with room for two descriptors the sanitizer runtime spins before main");
    // With room for two descriptors the launcher still learns which of the three is closed and
    // fills that one alone.
    Launch request = launch({});
    // On Linux, poll rejects a list longer than the descriptor limit with EINVAL, and three
    // entries exceed two. Finding the gap therefore cannot depend on one poll call over all three.
    // Number 0 is within the limit, so the open itself succeeds.
    request.stdin_mode = Stream::closed;
    request.setup = limit_descriptors_to_two;
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->fds[0], "rdwr /dev/null");
    EXPECT_NE(outcome.probe->fds[1], "rdwr /dev/null");
    EXPECT_NE(outcome.probe->fds[2], "rdwr /dev/null");
}

TEST_F(Launcher, AbortsWhenAMissingDescriptorCannotBeOpened)
{
    SKIP_UNDER_EMULATION(
        "it needs descriptors of its own beyond the limit of two and fails before the launcher starts");
    SKIP_IN_SANITIZED_BUILD("with room for two descriptors the sanitizer runtime spins before main");
    // Descriptor 2 is missing and lies beyond the limit of two, so /dev/null cannot take its place.
    Launch request = launch({option});
    // Numbers 0 and 1 are in use, so an open has no number left below the limit. The version
    // request would otherwise succeed without a package or a home; the abort with empty output
    // shows that the descriptors are put in order before the arguments are read.
    request.stderr_mode = Stream::closed;
    request.setup = limit_descriptors_to_two;
    const Outcome outcome = run(request);
    EXPECT_TRUE(outcome.killed_by(SIGABRT)) << outcome.describe();
    EXPECT_EQ(outcome.out, "") << "the version request was answered after a failed start-up";
}

TEST_F(Launcher, ResetsSigpipeAndLeavesEveryOtherSignalAsInherited)
{
    SKIP_UNDER_EMULATION(emulator_signals_reason);
    Launch request = launch({});
    // Ignored signals and the blocked mask both survive exec, so whatever the launcher leaves in
    // place reaches the interpreter. SIGPIPE is in both lists on purpose: its disposition must
    // return to the default while its place in the mask stays.
    request.ignored_signals = {SIGPIPE, SIGINT, SIGHUP, SIGTERM};
    request.blocked_signals = {SIGUSR1, SIGQUIT, SIGPIPE};
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.probe) << outcome.describe();
    EXPECT_EQ(outcome.probe->ignored_signals, signal_bit(SIGINT) | signal_bit(SIGHUP) | signal_bit(SIGTERM));
    EXPECT_EQ(outcome.probe->blocked_signals, signal_bit(SIGUSR1) | signal_bit(SIGQUIT) | signal_bit(SIGPIPE));

    // A second run with nothing ignored or blocked by the caller catches signal settings that the
    // launcher itself makes and fails to undo before the hand-over.
    const Outcome plain = run(launch({}));
    ASSERT_TRUE(plain.probe) << plain.describe();
    EXPECT_EQ(plain.probe->ignored_signals, 0U) << "SIGPIPE stayed ignored";
    EXPECT_EQ(plain.probe->blocked_signals, 0U);
}

// The output rules (closed, read-only, broken and full streams, for each line) are the table of
// Streams in faults_test.cpp.

} // namespace
} // namespace movra::test
