"""The builder's failure lines, from real failures: bytecode that compileall cannot write (a
__pycache__ that is a file, a full file system, a syntax error), and a download cache entry that
is no .deb, which is removed with a line that says so, or, where it cannot be removed, fails the
build with a line that names it. Errors about the application name its cache variable; a list of
Debian packages written with commas or spaces is refused with the form that CMake takes; apt's
failures are one line; counts agree with their nouns.

    builder_failures_test.py PACKAGING_DIR CACHE_DIR

The cases that need a file system of their own mount a tmpfs in a private mount namespace of a
child process, and skip with the reason where the machine refuses that.
"""

import ctypes
import errno
import hashlib
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))

import bytecode  # noqa: E402
import debian_inputs  # noqa: E402
import debian_lock  # noqa: E402
import debian_system  # noqa: E402
import download_cache  # noqa: E402
import progress  # noqa: E402
import site_packages  # noqa: E402
import stages  # noqa: E402
from errors import BuildError  # noqa: E402
from layout import Layout  # noqa: E402
from provenance import Provenance  # noqa: E402

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def in_tmpfs(directory, size, work):
    """What `work()` returns, run in a child whose private mount namespace has a tmpfs of `size`
    on `directory`. Skips the test where the machine refuses the namespace or the mount."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
                said = "skip:this machine refuses a private mount namespace: " + os.strerror(ctypes.get_errno())
            elif libc.mount(b"movra-test", os.fsencode(directory), b"tmpfs", 0, b"size=" + size.encode()) != 0:
                said = "skip:this machine refuses a tmpfs mount: " + os.strerror(ctypes.get_errno())
            else:
                said = "done:" + work()
        except BaseException as error:  # told to the parent, which fails the test
            said = f"error:{error!r}"
        os.write(write, said.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        said = pipe.read().decode()
    os.waitpid(pid, 0)
    kind, _, text = said.partition(":")
    if kind == "skip":
        raise unittest.SkipTest(text)
    if kind != "done":
        raise AssertionError(f"the child failed: {text}")
    return text


def write(root, path, text):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def fill(directory):
    """Takes every block that the file system at `directory` has left."""
    with open(os.path.join(directory, "filler"), "wb", buffering=0) as file:
        try:
            while True:
                file.write(bytes(4096))
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise


def bytecode_failure(package_dir):
    """The builder's line when it compiles the bytecode of `package_dir` with this Python."""
    try:
        # Kept bytecode of its own, empty: every module is compiled.
        with tempfile.TemporaryDirectory() as kept:
            bytecode.compile_bytecode(package_dir, set(), [sys.executable], 2, kept, b"this Python")
    except BuildError as error:
        return str(error)
    return "compiled"


class Bytecode(unittest.TestCase):
    def test_table(self):
        # (the modules' files, what the line says after compileall's status)
        cases = [
            # A file where the module's bytecode directory goes.
            ({"app/server.py": "x = 1\n", "app/__pycache__": ""},
             r": app/server\.py: NotADirectoryError: \[Errno 20\] Not a directory: 'app/__pycache__/server\."),
            ({"app/good.py": "x = 1\n", "app/bad.py": "def (\n"},
             r': app/bad\.py: File "app/bad\.py", line 1 .*SyntaxError: '),
        ]
        for files, said in cases:
            with self.subTest(files=sorted(files)), tempfile.TemporaryDirectory() as directory:
                for path, text in files.items():
                    write(directory, path, text)
                self.assertRegex(bytecode_failure(directory), r"compileall failed with status 1" + said)

    def test_a_full_file_system_is_named_for_each_module(self):
        with tempfile.TemporaryDirectory() as directory:
            def compile_when_full():
                for number in range(5):
                    write(directory, f"app/m{number}.py", "x = 1\n")
                fill(directory)
                return bytecode_failure(directory)

            line = in_tmpfs(directory, "64k", compile_when_full)
        full = "OSError: [Errno 28] No space left on device"
        self.assertTrue(line.endswith(f"compileall failed with status 1: app/m0.py: {full} / app/m1.py: {full} / "
                                      f"app/m2.py: {full} / and 2 more modules"), line)


DEB = b"a .deb"
RECORD = debian_lock.Record("media-types", "10.0.0", "all", hashlib.sha256(DEB).hexdigest())


def directory_with_a_file(path):
    os.mkdir(path)
    write(path, "control.tar.xz", "")


class CacheEntries(unittest.TestCase):
    def test_an_entry_that_is_no_regular_file_is_removed_and_said(self):
        cases = [
            ("a directory", directory_with_a_file),
            ("a fifo", os.mkfifo),
            ("a link that leads to no regular file", lambda path: os.symlink("gone.deb", path)),
            ("a link that leads to no regular file", lambda path: os.symlink(".", path)),
        ]
        for number, (kind, make) in enumerate(cases):
            with self.subTest(number=number, kind=kind), tempfile.TemporaryDirectory() as directory:
                cache = download_cache.Cache(directory)
                entry = cache.deb(RECORD)
                make(entry)
                with self.assertLogs("package.py") as said:
                    self.assertFalse(cache.has(RECORD))
                self.assertFalse(os.path.lexists(entry))
                self.assertEqual(said.output, [f"INFO:package.py:the cache entry {entry} was {kind}, not a .deb: "
                                               f"removed, to be fetched again"])
                self.assertEqual(os.listdir(directory), ["debs"])

    def test_a_regular_file_or_a_link_to_one_is_read(self):
        # (the entry's contents, whether it is a link to them, whether the cache has the record)
        cases = [(DEB, False, True), (DEB, True, True), (b"another .deb", False, False)]
        for contents, linked, has in cases:
            with self.subTest(contents=contents, linked=linked), tempfile.TemporaryDirectory() as directory:
                cache = download_cache.Cache(directory)
                entry = cache.deb(RECORD)
                with open(os.path.join(directory, "file") if linked else entry, "wb") as file:
                    file.write(contents)
                if linked:
                    os.symlink(os.path.join(directory, "file"), entry)
                self.assertEqual(cache.has(RECORD), has)
                self.assertTrue(os.path.isfile(entry))

    def test_an_entry_that_cannot_be_removed_fails_naming_it(self):
        with tempfile.TemporaryDirectory() as directory:
            cache = download_cache.Cache(directory)
            entry = cache.deb(RECORD)
            os.mkdir(entry)

            def has_record():
                try:
                    return f"has: {cache.has(RECORD)}"
                except BuildError as error:
                    return str(error)

            # A mount point, which nobody can remove while it is mounted.
            line = in_tmpfs(entry, "16k", has_record)
        self.assertEqual(line, f"the cache entry {entry} is a directory, not a .deb, and cannot be removed "
                               f"(Device or resource busy); remove it and build again")


class PackageNames(unittest.TestCase):
    def test_table(self):
        cases = [
            # (the names given, None if accepted, else the words of the line)
            (["python3-flask", "python3-gunicorn"], None),
            (["libstdc++6", "python3.11-venv"], None),
            (["python3-flask,python3-gunicorn"],
             'MOVRA_PACKAGE_DEBIAN_PACKAGES holds "python3-flask,python3-gunicorn"; a CMake list is written with ;: '
             '-DMOVRA_PACKAGE_DEBIAN_PACKAGES="python3-flask;python3-gunicorn"'),
            (["python3-flask python3-gunicorn"], '-DMOVRA_PACKAGE_DEBIAN_PACKAGES="python3-flask;python3-gunicorn"'),
            (["python3-flask, python3-gunicorn,"], '-DMOVRA_PACKAGE_DEBIAN_PACKAGES="python3-flask;python3-gunicorn"'),
            (["Python3-Flask"], 'MOVRA_PACKAGE_DEBIAN_PACKAGES holds "Python3-Flask", which is no Debian package'),
        ]
        for names, words in cases:
            with self.subTest(names=names):
                if words is None:
                    debian_lock.check_names(names)
                    continue
                with self.assertRaises(BuildError) as raised:
                    debian_lock.check_names(names)
                self.assertIn(words, str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))


class AptFailures(unittest.TestCase):
    """apt's words as it writes them, said in one line."""

    def test_table(self):
        locate = ("Reading package lists...\nBuilding dependency tree...\n"
                  "E: Unable to locate package python3-no-such\n")
        candidate = ("Package python3-virtual is a virtual package provided by:\n  python3-real 1.0-1\n\n"
                     "E: Package 'python3-virtual' has no installation candidate\n")
        other = "W: Some index files failed to download.\nE: Could not get lock\nE: Unable to lock directory\n"
        cases = [
            # (stderr, the names the user gave, the line)
            (locate, {"python3-no-such"}, "the archive has no package python3-no-such "
                                          "(named in MOVRA_PACKAGE_DEBIAN_PACKAGES): apt-get -s install failed"),
            (locate, set(), "the archive has no package python3-no-such: apt-get -s install failed"),
            (candidate, {"python3-virtual"}, "the archive has no package python3-virtual "
                                             "(named in MOVRA_PACKAGE_DEBIAN_PACKAGES): apt-get -s install failed"),
            (other, set(), "apt-get -s install failed: E: Could not get lock / E: Unable to lock directory"),
            ("", set(), "apt-get -s install failed and wrote nothing"),
        ]
        for errors, named, line in cases:
            with self.subTest(errors=errors, named=named):
                self.assertEqual(debian_inputs.apt_failure("apt-get -s install", errors, named), line)


class ApplicationErrors(unittest.TestCase):
    """Each error about the application names the cache variable that the user set."""

    def layout(self):
        return Layout(launcher_name="movra-server", init_path="movra-init", interpreter_path="runtime/bin/python3",
                      server_script_path="app/V2/scripts/server_cli.py",
                      runtime_interpreter="libexec/python3", runtime_loader="libc/ld.so",
                      runtime_c_library_need="libc/need", runtime_gconv_variable="",
                      c_library_gconv_variable="", runtime_gconv_directory="", runpath_of_interpreter="",
                      runpath_of_extension="", runpath_of_library="", package_c_library_directory="",
                      loader_inhibit_cache_option="", loader_library_path_option="", loader_argv0_option="",
                      host_loaders={}, c_library_name="", image_user=0, image_home="")

    def test_the_application_directory(self):
        with tempfile.TemporaryDirectory() as directory:
            empty = os.path.join(directory, "empty")
            os.makedirs(empty)
            write(directory, "file", "")
            cases = [
                (os.path.join(directory, "missing"), "MOVRA_PACKAGE_APP_DIR names {}, which is no directory"),
                (os.path.join(directory, "file"), "MOVRA_PACKAGE_APP_DIR names {}, which is no directory"),
                (empty, "MOVRA_PACKAGE_APP_DIR names {}, which holds no V2/scripts/server_cli.py"),
            ]
            for app_dir, words in cases:
                with self.subTest(app_dir=app_dir):
                    staging = os.path.join(directory, "staging")
                    with self.assertRaises(BuildError) as raised:
                        stages.stage_application(app_dir, None, os.path.join(staging, "app"),
                                                 os.path.join(staging, "app/V2/scripts/server_cli.py"),
                                                 Provenance())
                    self.assertIn(words.format(app_dir), str(raised.exception))

    def test_the_dependencies(self):
        lock = debian_lock.Lock("bookworm", "amd64", ("python3.11-minimal", "libc6"), [
            debian_lock.Record("python3.11-minimal", "3.11.2-6", "amd64", "0" * 64),
            debian_lock.Record("libc6", "2.36-9", "amd64", "0" * 64)])
        with tempfile.TemporaryDirectory() as directory:
            write(directory, "wheels/README", "")
            cases = [
                # (wheel directory, Debian packages, the line's words)
                (os.path.join(directory, "missing"), [], "MOVRA_PACKAGE_WHEEL_DIR names {}/missing, which is no directory"),
                (os.path.join(directory, "wheels"), [], "MOVRA_PACKAGE_WHEEL_DIR names {}/wheels, which holds no wheel"),
                (None, ["python3-flask,python3-gunicorn"], '-DMOVRA_PACKAGE_DEBIAN_PACKAGES="python3-flask;python3-gunicorn"'),
                (None, ["python3-flask"], "was not resolved for python3-flask of MOVRA_PACKAGE_DEBIAN_PACKAGES"),
            ]
            for wheel_dir, names, words in cases:
                with self.subTest(wheel_dir=wheel_dir, names=names):
                    with self.assertRaises(BuildError) as raised:
                        site_packages.read_dependencies(wheel_dir, names, "the.lock", lock,
                                                        debian_system.System([]))
                    self.assertIn(words.format(directory), str(raised.exception))


class Counts(unittest.TestCase):
    def test_table(self):
        cases = [
            ((0, "package"), "0 packages"),
            ((1, "package"), "1 package"),
            ((2, "package"), "2 packages"),
            ((1, "change"), "1 change"),
        ]
        for (number, noun), text in cases:
            with self.subTest(number=number, noun=noun):
                self.assertEqual(progress.count(number, noun), text)
        self.assertEqual(progress.amount(1, "packages"), "1 package")
        self.assertEqual(progress.amount(1294, "modules"), "1294 modules")
        self.assertEqual(progress.amount(2_500_000, "bytes"), "2.5 MB")


if __name__ == "__main__":
    unittest.main()
