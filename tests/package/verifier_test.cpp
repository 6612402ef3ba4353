// The package's verifier, run by the package's own interpreter on a copy of the package: each fault
// with its lines and its status. It opens nothing but regular files and directories, answers a
// malformed SBOM with one line, names what it could not read, writes nothing into the package,
// checks modes and directories, and checks against an SBOM kept elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "contract/contract.h"
#include "shipped_package.h"
#include "support/expected_output.h"
#include "support/files.h"
#include "support/package.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

// The paths here are relative to the package's top, as the verifier prints them, so one string
// serves both to reach a file under the copy and to build the expected line.
const std::string sbom_name = "sbom.spdx.json";
const std::string script{server_script_relative_path};
const std::string loader = test::runtime_relative_dir() + "/" + std::string{runtime_loader_relative_path};
// The version macro must be a string literal, since it is joined to the literal before it. This
// string must stay above the two bytecode paths built from it: strings at namespace scope are
// initialised from top to bottom within a file.
const std::string stdlib = test::runtime_relative_dir() + "/lib/python" MOVRA_RUNTIME_PYTHON_VERSION;
constexpr uid_t nobody = 65534;

// Follows CPython's naming for cached bytecode, where the version loses its dot. With version
// 3.12, directory lib/json and module decoder this gives
// lib/json/__pycache__/decoder.cpython-312.pyc.
std::string bytecode_of(const std::string& directory, const std::string& module)
{
    std::string version = MOVRA_RUNTIME_PYTHON_VERSION;
    std::erase(version, '.');
    return directory + "/__pycache__/" + module + ".cpython-" + version + ".pyc";
}

// Imported by the verifier, and by every start.
const std::string decoder_bytecode = bytecode_of(stdlib + "/json", "decoder");
const std::string sitecustomize_bytecode = bytecode_of(stdlib, "sitecustomize");

// Serves both to replace a listed file and to add a new one. An ASSERT macro returns from the
// function it stands in, so this helper has to be void, and a failure ends the helper rather than
// the test that called it.
void make_fifo(const fs::path& path)
{
    // mkfifo refuses a path that exists. Removing an absent path is no error, so the same call
    // works for a FIFO that is added.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << test::os_error_text(errno);
}

// chmod is not subject to the umask, so the file ends with exactly these bits, setuid included. A
// mode passed while creating a file could lose some of them.
void set_mode(const fs::path& path, unsigned mode)
{
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << test::os_error_text(errno);
}

// A socket bound at a short path and moved into place: the package's paths may be too long to bind.
void make_socket(const fs::path& path, const fs::path& temp)
{
    // Both this path and the final one lie under the test's temporary directory, which keeps the
    // later rename within one tree.
    const fs::path bound = temp / "s";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << test::os_error_text(errno);
    // Zeroing the whole address supplies the terminator: the copy below takes at most one byte
    // less than sun_path holds and adds no NUL itself.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bound.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const int bound_status = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, because close may overwrite errno before the message is made.
    const int bind_error = errno;
    ::close(fd);
    // Checked after the close, so that a failed assertion, which returns from here, does not leave
    // the descriptor open.
    ASSERT_EQ(bound_status, 0) << bound << ": " << test::os_error_text(bind_error);
    fs::remove(path);
    // The socket's name in the file system outlives its descriptor and can be renamed like any
    // other file, which leaves a socket at a path that bind might not accept.
    fs::rename(bound, path);
}

// Hashes with the host's tool instead of the package's interpreter, so the expected digest does
// not come from the code under test. The output line begins with the digest, 64 hex digits for 256
// bits, followed by the file name, which is cut off.
std::string sha256_of(const fs::path& path)
{
    const Finished summed = run_host({"sha256sum", path.string()});
    EXPECT_TRUE(summed.succeeded()) << summed.describe();
    return summed.out.substr(0, 64);
}

// The package copy with `path` changed and the SBOM inside changed to match, as whoever can
// change the one can change the other.
void change_with_the_sbom(const fs::path& copy, const std::string& path)
{
    // Must be taken before the file is overwritten, since it is the text by which the file's entry
    // is found in the SBOM.
    const std::string before = sha256_of(copy / path);
    test::write_file(copy / path, "# changed\n");
    const std::string after = sha256_of(copy / path);
    std::string sbom = test::read_file(copy / sbom_name);
    const std::size_t at = sbom.find(before);
    ASSERT_NE(at, std::string::npos) << path;
    // Two files with equal contents share a digest. Replacing the first match could then alter the
    // other file's entry, so the chosen file must have contents of its own.
    ASSERT_EQ(sbom.find(before, at + 1), std::string::npos) << path << ": its digest is in the SBOM twice";
    sbom.replace(at, before.size(), after);
    test::write_file(copy / sbom_name, sbom);
}

// One row of the table below. Designated initialisers must follow the order of the fields, and a
// row may leave out those from options on, which have defaults. The expected texts are compared
// whole, so the order of lines counts as much as their wording.
struct Fault {
    const char* name;
    // Receives the copy and the temporary directory that holds it. Whatever is put beside the copy
    // instead of inside it is not part of the package and gives no extra line.
    std::function<void(const fs::path& copy, const fs::path& temp)> make;
    std::string out; // every line of standard output
    int status;
    std::string err;        // every line of standard error; "@" stands for the copy's path
    // An "@" is replaced here too, so an option can name a path relative to the copy.
    Strings options = {};   // the verifier's, after its path
    Strings absent = {};    // paths that must still be absent afterwards
    bool as_nobody = false; // when the test runs as root, who reads through any mode
    // With -I Python ignores its environment variables and the user's site directory, and with -B
    // it writes no bytecode on import. A row overrides this to show what happens without -B.
    Strings interpreter = {"-I", "-B"};
};

// GoogleTest finds this by argument-dependent look-up, so it must stay in the namespace of Fault.
// It makes a failing case show its name where the parameter's raw bytes would otherwise be
// printed.
void PrintTo(const Fault& fault, std::ostream* os)
{
    *os << fault.name;
}

// Puts the text in place of each "@". The search resumes behind the inserted text, so an "@"
// inside that text is left alone and cannot make the loop endless. With "/t/p" for by, "@/a@"
// first becomes "/t/p/a@"; the search goes on from index 4, finds index 6 and yields "/t/p/a/t/p".
std::string replaced(std::string text, const std::string& by)
{
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + by.size())) {
        text.replace(at, 1, by);
    }
    return text;
}

// Builds the command as interpreter, interpreter flags, script, script options; flags placed after
// the script would reach the verifier instead of Python. No package argument is passed, so the
// verifier falls back to the directory it lies in, which is the copy. The environment holds
// nothing but PATH, so the caller's settings do not affect the result.
Finished verify(const fs::path& copy, const Strings& interpreter, const Strings& options, bool as_nobody)
{
    Strings argv = {(copy / std::string{interpreter_relative_path}).string()};
    argv.insert(argv.end(), interpreter.begin(), interpreter.end());
    argv.push_back((copy / "verify-package.py").string());
    argv.insert(argv.end(), options.begin(), options.end());
    // The setup function below refers to this vector without copying it, so it has to live until
    // the run has returned.
    const std::vector<test::IsolationStep> steps = {test::drop_to(nobody)};
    Child::Options child{.program = argv.front(), .argv = argv, .env = {"PATH=/usr/bin:/bin"}};
    if (as_nobody) {
        child.setup = [&steps] { return test::run_isolation(steps); };
    }
    return test::run(child, 120s);
}

// Needs no state of its own, as each case makes its own copy. The table's cases are registered
// under Faults/Verifier, so the plain TEST further down, in suite Verifier, does not clash with
// this fixture.
class Verifier : public ::testing::TestWithParam<Fault> {};

// Copies the package, applies the fault, runs the verifier and compares status and both streams
// exactly. A fresh copy for each case keeps one fault from showing up in the next.
TEST_P(Verifier, ReportsTheFaultWithItsLinesAndStatus)
{
    const Fault& fault = GetParam();
    const TempDir temp;
    // The copy is a subdirectory of the temporary directory, which leaves room beside it for the
    // socket's short path and for an SBOM given by option.
    const fs::path copy = fs::path{temp.path()} / package_name();
    copy_package(copy);
    fault.make(copy, temp.path());
    // Root reads files whatever their mode, so the unreadable cases would find no error. Only root
    // can change uid, though, and an ordinary user is already refused by mode 0 even as the owner,
    // so other users run the verifier as themselves.
    const bool as_nobody = fault.as_nobody && ::geteuid() == 0;
    if (as_nobody) {
        // The other uid must be able to pass through the temporary directory to reach the copy
        // inside it.
        fs::permissions(temp.path(), fs::perms{0755});
    }

    Strings options;
    for (const std::string& option : fault.options) {
        // For example, "@/../given.json" becomes the copy's path followed by "/../given.json",
        // which is the file beside the copy. The verifier's message is expected to repeat that
        // path as given, not shortened.
        options.push_back(replaced(option, copy.string()));
    }
    const Finished finished = verify(copy, fault.interpreter, options, as_nobody);
    ASSERT_TRUE(finished.exited()) << finished.describe();
    // Tells a failed change of uid apart from an answer of the verifier, and stops before the
    // outputs are compared.
    ASSERT_NE(finished.exit_status(), test::first_setup_status) << "cannot run as uid " << nobody;
    EXPECT_EQ(finished.exit_status(), fault.status) << finished.describe();
    EXPECT_EQ(finished.out, fault.out);
    EXPECT_EQ(finished.err, replaced(fault.err, copy.string()));
    for (const std::string& path : fault.absent) {
        // The status of the path itself is taken, without following a link, so even a dangling
        // link left there would count as written.
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy / path))) << path << " was written";
    }
}

// For rows whose point lies in the options or in the unchanged package.
const auto nothing = [](const fs::path&, const fs::path&) {};

// The rows fix what the statuses mean: 0 for no finding, 1 for findings, 2 when something could
// not be read or the arguments were wrong. Status 2 prevails when both apply: the unreadable file
// also yields a mode line. Lines are grouped by path, and one path can have several. The loader at
// 04777 gives mode for differing from the SBOM, setuid for the bit 04000 and world-writable for
// the bit 0002.
INSTANTIATE_TEST_SUITE_P(
    Faults, Verifier,
    ::testing::Values(
        Fault{.name = "whole", .make = nothing, .out = "", .status = 0, .err = ""},
        Fault{.name = "a FIFO in place of a listed file",
              .make = [](const fs::path& copy, const fs::path&) { make_fifo(copy / script); },
              .out = "changed " + script + "\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a link to a device in place of a listed file",
              .make =
                  [](const fs::path& copy, const fs::path&) {
                      fs::remove(copy / "licenses/zlib1g/copyright");
                      // Reading /dev/zero has no end, so a verifier that followed the link and
                      // hashed its target would not finish. The link counts as a changed file.
                      fs::create_symlink("/dev/zero", copy / "licenses/zlib1g/copyright");
                  },
              .out = "changed licenses/zlib1g/copyright\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a socket in place of a listed file",
              .make = [](const fs::path& copy,
                         const fs::path& temp) { make_socket(copy / "licenses/zlib1g/copyright", temp); },
              .out = "changed licenses/zlib1g/copyright\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a FIFO and a socket added",
              .make =
                  [](const fs::path& copy, const fs::path& temp) {
                      // Neither name is in the SBOM, so both are extra rather than changed.
                      // Opening a FIFO for reading normally blocks until a writer appears, and
                      // here none does.
                      make_fifo(copy / "app/fifo");
                      make_socket(copy / "app/socket", temp);
                  },
              .out = "extra app/fifo\nextra app/socket\n",
              .status = 1,
              .err = ""},
        Fault{.name = "the SBOM a FIFO",
              .make = [](const fs::path& copy, const fs::path&) { make_fifo(copy / sbom_name); },
              .out = "",
              .status = 2,
              .err = "verify-package: @/" + sbom_name + ": cannot be read: not a regular file\n"},
        Fault{.name = "the SBOM a link to a device",
              .make =
                  [](const fs::path& copy, const fs::path&) {
                      fs::remove(copy / sbom_name);
                      // Without an SBOM there is nothing to compare with, so this is status 2 and
                      // an empty standard output, where the same link in place of a listed file
                      // gives status 1.
                      fs::create_symlink("/dev/zero", copy / sbom_name);
                  },
              .out = "",
              .status = 2,
              .err = "verify-package: @/" + sbom_name + ": cannot be read: not a regular file\n"},
        Fault{.name = "the server script made 0777",
              .make = [](const fs::path& copy, const fs::path&) { set_mode(copy / script, 0777); },
              .out = "mode " + script + "\nworld-writable " + script + "\n",
              .status = 1,
              .err = ""},
        Fault{.name = "the loader setuid and world-writable",
              .make = [](const fs::path& copy, const fs::path&) { set_mode(copy / loader, 04777); },
              .out = "mode " + loader + "\nsetuid " + loader + "\nworld-writable " + loader + "\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a setuid file added",
              .make =
                  [](const fs::path& copy, const fs::path&) {
                      test::write_file(copy / "app/tool", "", 0755);
                      // An added file has no listed mode to differ from, hence no mode line, but
                      // its setuid bit is reported all the same.
                      set_mode(copy / "app/tool", 04755);
                  },
              .out = "extra app/tool\nsetuid app/tool\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a directory removed",
              .make = [](const fs::path& copy, const fs::path&) { fs::remove_all(copy / "licenses/zlib1g"); },
              .out = "missing licenses/zlib1g\nmissing licenses/zlib1g/copyright\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a directory added",
              .make = [](const fs::path& copy, const fs::path&) { test::make_directories(copy / "app/cache"); },
              .out = "extra app/cache\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a file in place of a directory",
              .make =
                  [](const fs::path& copy, const fs::path&) {
                      fs::remove_all(copy / "licenses/zlib1g");
                      // The directory's path still exists with the wrong type and is changed,
                      // while the file that was listed below it is missing.
                      test::write_file(copy / "licenses/zlib1g", "");
                  },
              .out = "changed licenses/zlib1g\nmissing licenses/zlib1g/copyright\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a directory's mode and the top directory's",
              .make =
                  [](const fs::path& copy, const fs::path&) {
                      // 0775 lets the group write but not others, so the top directory, printed as
                      // a dot, gets a mode line alone. 0777 on app adds the bit 0002 and with it
                      // the world-writable line.
                      set_mode(copy, 0775);
                      set_mode(copy / "app", 0777);
                      // The owner can still read and enter a directory of mode 0700, so this is a
                      // differing mode and not a read error.
                      set_mode(copy / "licenses", 0700);
                  },
              .out = "mode .\nmode app\nworld-writable app\nmode licenses\n",
              .status = 1,
              .err = ""},
        Fault{.name = "a listed file that cannot be read",
              .make = [](const fs::path& copy, const fs::path&) { set_mode(copy / "licenses/zlib1g/copyright", 0); },
              .out = "mode licenses/zlib1g/copyright\n",
              .status = 2,
              .err = "verify-package: @/licenses/zlib1g/copyright: cannot be read: Permission denied\n",
              .as_nobody = true},
        Fault{.name = "a directory that cannot be read",
              .make = [](const fs::path& copy, const fs::path&) { set_mode(copy / "licenses/zlib1g", 0); },
              .out = "mode licenses/zlib1g\n",
              .status = 2,
              .err = "verify-package: @/licenses/zlib1g: cannot be read: Permission denied\n",
              .as_nobody = true},
        Fault{.name = "bytecode removed",
              .make =
                  [](const fs::path& copy, const fs::path&) {
                      // The order of removal does not matter, as the expected lines are in path
                      // order: "__pycache__" sorts before "json", so sitecustomize comes first.
                      // Both paths must still be absent after the run, or the verifier's own
                      // imports would have repaired what it reports.
                      fs::remove(copy / decoder_bytecode);
                      fs::remove(copy / sitecustomize_bytecode);
                  },
              .out = "missing " + sitecustomize_bytecode + "\nmissing " + decoder_bytecode + "\n",
              .status = 1,
              .err = "",
              .absent = {sitecustomize_bytecode, decoder_bytecode}},
        // Without -B the verifier still keeps its own imports from writing.
        Fault{.name = "bytecode of the verifier's own import removed, started without -B",
              .make = [](const fs::path& copy, const fs::path&) { fs::remove(copy / decoder_bytecode); },
              .out = "missing " + decoder_bytecode + "\n",
              .status = 1,
              .err = "",
              .absent = {decoder_bytecode},
              .interpreter = {"-I"}},
        // Against the SBOM inside, a file changed with it passes; against the one beside the
        // tarball, both are found.
        Fault{.name = "a file changed with the SBOM inside",
              .make = [](const fs::path& copy, const fs::path&) { change_with_the_sbom(copy, script); },
              .out = "",
              .status = 0,
              .err = ""},
        Fault{.name = "a file changed with the SBOM inside, checked against the SBOM kept beside the tarball",
              .make = [](const fs::path& copy, const fs::path&) { change_with_the_sbom(copy, script); },
              .out = "changed " + script + "\nchanged " + sbom_name + "\n",
              .status = 1,
              .err = "",
              .options = {"--sbom", MOVRA_PACKAGE_SBOM}},
        Fault{.name = "the SBOM inside removed, checked against the one beside the tarball",
              .make = [](const fs::path& copy, const fs::path&) { fs::remove(copy / sbom_name); },
              .out = "missing " + sbom_name + "\n",
              .status = 1,
              .err = "",
              .options = {"--sbom=" MOVRA_PACKAGE_SBOM}},
        Fault{.name = "an SBOM given that is a FIFO",
              .make = [](const fs::path&, const fs::path& temp) { make_fifo(temp / "given.json"); },
              .out = "",
              .status = 2,
              .err = "verify-package: @/../given.json: cannot be read: not a regular file\n",
              .options = {"--sbom", "@/../given.json"}},
        Fault{.name = "--help",
              .make = nothing,
              .out = "usage: verify-package.py [--sbom FILE] [PACKAGE]\n"
                     "Checks PACKAGE (by default this program's directory) against its SBOM, or against FILE.\n",
              .status = 0,
              .err = "",
              .options = {"--help"}},
        Fault{.name = "an unknown option",
              .make = nothing,
              .out = "",
              .status = 2,
              .err = "verify-package: unknown option --sbom-file; usage: verify-package.py [--sbom FILE] [PACKAGE]\n",
              .options = {"--sbom-file"}}));

// Every SBOM that is not one of a package: one line naming it and what is wrong, status 2, and
// nothing on standard output.
TEST(Verifier, AnswersEveryMalformedSbomWithOneLineAndStatus2)
{
    const TempDir temp;
    const fs::path copy = fs::path{temp.path()} / package_name();
    copy_package(copy);
    // Read before the loop overwrites the file. Half of it serves as the last case, an SBOM cut
    // short.
    const std::string real = test::read_file(copy / sbom_name);
    // Has the length and the digits of a SHA256 checksum, so it passes the check of form and lets
    // a case reach a later fault.
    const std::string digest(64, '0');
    // A complete entry, with name, checksum and mode, for the cases whose fault lies beyond a
    // single entry: a name listed twice, or the document's own annotations.
    const std::string entry = R"({"fileName": "./a", "checksums": [{"algorithm": "SHA256", "checksumValue": ")" +
                              digest + R"("}], "annotations": [{"comment": "mode 0644"}]})";
    struct Case {
        std::string contents;
        std::string reason;
        bool whole_line = true; // else the reason begins the line's end (the JSON reader's words)
    };
    const Case cases[] = {
        {"null", "the document is not a JSON object"},
        {"[]", "the document is not a JSON object"},
        {R"("files")", "the document is not a JSON object"},
        {"{}", R"("files" is not a list)"},
        {R"({"files": {}})", R"("files" is not a list)"},
        {R"({"files": [null]})", "files[0] is not an object"},
        {R"({"files": [{"fileName": 1}]})", "files[0].fileName is not a string"},
        {R"({"files": [{"fileName": "./a", "checksums": 7}]})", "files[0].checksums is not a list of objects"},
        {R"({"files": [{"fileName": "./a", "checksums": [{"algorithm": "SHA1", "checksumValue": ")" + digest +
             R"("}]}]})",
         "files[0] has no single SHA256 checksum of 64 hex digits"},
        {R"({"files": [{"fileName": "./a", "checksums": [{"algorithm": "SHA256", "checksumValue": 7}]}]})",
         "files[0] has no single SHA256 checksum of 64 hex digits"},
        {R"({"files": [{"fileName": "../etc/passwd", "checksums": []}]})",
         "files[0]: '../etc/passwd' is no path inside the package"},
        {R"({"files": [{"fileName": "/etc/passwd", "checksums": []}]})",
         "files[0]: '/etc/passwd' is no path inside the package"},
        {R"({"files": [{"fileName": "./\ud800", "checksums": []}]})", "files[0]: the name is no path"},
        {R"({"files": [{"fileName": "./a", "checksums": [{"algorithm": "SHA256", "checksumValue": ")" + digest +
             R"("}]}]})",
         "files[0] has no mode annotation"},
        {R"({"files": [{"fileName": "./a", "annotations": "mode 0644", "checksums": [{"algorithm": "SHA256", )"
         R"("checksumValue": ")" +
             digest + R"("}]}]})",
         "files[0].annotations is not a list"},
        {R"({"files": [)" + entry + ", " + entry + "]}", "files[1]: './a' is listed twice"},
        {R"({"files": [)" + entry + "]}", R"("annotations" is not a list)"},
        {R"({"files": [)" + entry + R"(], "annotations": [7]})", "annotations[0] is not an object"},
        {R"({"files": [)" + entry + R"(], "annotations": []})",
         "no directory annotation of the package's top directory"},
        {std::string(100000, '[') + std::string(100000, ']'), "nested too deeply"},
        {"\xff", "not UTF-8"},
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {R"({"files": )" + std::string(5000, '1') + "}", "Exceeds the limit (4300 digits)", false},
        {real.substr(0, real.size() / 2), "", false},
    };
    // The full path is written out here, since these expectations do not go through the
    // replacement of "@".
    const std::string prefix = "verify-package: " + (copy / sbom_name).string() + ": not a package's SBOM: ";
    for (const Case& c : cases) {
        // Cut to 200 characters because the deeply nested case alone is 200000 long.
        SCOPED_TRACE(c.contents.substr(0, 200));
        // One copy serves all cases, because each overwrites the SBOM whole and the run is
        // expected to stop at it.
        test::write_file(copy / sbom_name, c.contents);
        const Finished finished = verify(copy, {"-I", "-B"}, {}, false);
        ASSERT_TRUE(finished.exited()) << finished.describe();
        EXPECT_EQ(finished.exit_status(), 2) << finished.describe();
        EXPECT_EQ(finished.out, "");
        if (c.whole_line) {
            EXPECT_EQ(finished.err, prefix + c.reason + "\n");
        } else {
            EXPECT_TRUE(finished.err.starts_with(prefix + c.reason)) << finished.err;
            // One newline in all, together with the check below that it comes last, means exactly
            // one line. A Python traceback would fail this.
            EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
            EXPECT_TRUE(finished.err.ends_with("\n")) << finished.err;
        }
    }
}

} // namespace
} // namespace movra::package_test
