"""The builder's rules for libraries that shipped source loads by name, as tables: which calls the
scan finds and under what name, which locked library answers a name, the build's line for the
names that none answers, and the package's find_library on a runtime laid out in a directory.

    named_libraries_test.py PACKAGING_DIR CACHE_DIR

The builder's libraries are brought into CACHE_DIR as a build brings them.
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
import named_libraries  # noqa: E402
from errors import BuildError  # noqa: E402


class NamesLoaded(unittest.TestCase):
    def test_table(self):
        cases = [
            ("from ctypes.util import find_library\nfind_library('magic')\n", {"libmagic.so"}),
            ("import ctypes.util\nctypes.util.find_library(\"magic\")\n", {"libmagic.so"}),
            ("import ctypes\nctypes.CDLL('libmagic.so.1')\n", {"libmagic.so.1"}),
            ("from ctypes import CDLL, PyDLL\nCDLL('libz.so.1', mode=1)\nPyDLL('libpython3.11.so.1.0')\n",
             {"libz.so.1", "libpython3.11.so.1.0"}),
            ("import ctypes\nctypes.cdll.LoadLibrary('libuuid.so.1')\n", {"libuuid.so.1"}),
            # cffi: a name without a dot goes through find_library, one with a dot is a file name.
            ("from cffi import FFI\nffi = FFI()\nffi.dlopen('sodium')\nffi.dlopen('libgit2.so.1.5')\n",
             {"libsodium.so", "libgit2.so.1.5"}),
            # Paths, names the source computes, and no argument are no names.
            ("import ctypes\nctypes.CDLL('/usr/lib/libfoo.so.1')\nctypes.CDLL('./libbar.so')\n", set()),
            ("import ctypes\nname = 'magic'\nctypes.util.find_library(name)\nctypes.CDLL(f'lib{name}.so')\n", set()),
            ("import ctypes\nctypes.CDLL(None)\nctypes.util.find_library('')\n", set()),
            # Windows' and macOS' libraries.
            ("import ctypes\nctypes.CDLL('kernel32.dll')\nctypes.CDLL('libSystem.B.dylib')\n"
             "ctypes.CDLL('C:\\\\lib\\\\x.so')\n", set()),
            # A word in a comment or a string is no call; a file of another Python loads nothing.
            ("# find_library('magic')\ntext = \"CDLL('libfoo.so.1')\"\n", set()),
            ("print 'find_library(\"magic\")'\n", set()),
            ("def dlopen(name): pass\nx = 1\n", set()),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(named_libraries.names_loaded(source), expected)

    def test_scan_names_each_file_that_loads_a_name(self):
        with tempfile.TemporaryDirectory() as tree:
            site = os.path.join(tree, "site")
            os.makedirs(os.path.join(site, "magic"))
            for relative, source in (("magic/loader.py", "find_library('magic')\nCDLL('libmagic.so.1')\n"),
                                     ("magic/compat.py", "find_library('magic')\n"),
                                     ("magic/notes.txt", "find_library('txt')\n"),
                                     ("other.py", "x = 1\n")):
                with open(os.path.join(site, relative), "w") as file:
                    file.write(source)
            os.symlink("loader.py", os.path.join(site, "magic", "linked.py"))
            self.assertEqual(named_libraries.scan([site, os.path.join(tree, "absent")], tree), {
                "libmagic.so": {"site/magic/loader.py", "site/magic/compat.py"},
                "libmagic.so.1": {"site/magic/loader.py"},
            })


class Answers(unittest.TestCase):
    def test_table(self):
        locked = ["libmagic.so.1", "libz.so.1", "libbz2.so.1.0", "libgit2.so.1.5", "libmagicxx.so.2",
                  "libssl.so.3"]
        cases = [
            ("libmagic.so", "libmagic.so.1"),  # find_library("magic")
            ("libmagic.so.1", "libmagic.so.1"),
            ("libbz2.so", "libbz2.so.1.0"),
            ("libgit2.so.1.5", "libgit2.so.1.5"),
            ("libmagic.so.2", None),  # another version is another library
            ("libmagi.so", None),  # a prefix of a name is not the name
            ("libmagicxx.so", "libmagicxx.so.2"),
            ("libsodium.so", None),
        ]
        for wanted, expected in cases:
            with self.subTest(wanted=wanted):
                self.assertEqual(named_libraries.answer(wanted, locked), expected)

    def test_the_shortest_name_answers(self):
        self.assertEqual(named_libraries.answer("libfoo.so", ["libfoo.so.1.0.0", "libfoo.so.1"]), "libfoo.so.1")

    def test_the_line_names_every_name_and_where_it_is_loaded(self):
        line = named_libraries.unanswered_line({"libsodium.so": {"app/b.py", "app/a.py"},
                                                "libgit2.so.1.5": {"site/git.py"}})
        self.assertNotIn("\n", line)
        self.assertIn("libgit2.so.1.5 (site/git.py), libsodium.so (app/a.py, app/b.py)", line)


class Depends(unittest.TestCase):
    def test_every_alternative_and_no_version(self):
        with tempfile.TemporaryDirectory() as directory:
            root = os.path.join(directory, "deb")
            os.makedirs(os.path.join(root, "DEBIAN"))
            # dpkg-deb takes a control directory of mode 0755 to 0775, whatever the umask made.
            os.chmod(os.path.join(root, "DEBIAN"), 0o755)
            with open(os.path.join(root, "DEBIAN", "control"), "w") as file:
                file.write("Package: python3-thing\nVersion: 1\nArchitecture: all\nMaintainer: nobody <n@invalid>\n"
                           "Description: a thing\n"
                           "Depends: python3:any, libmagic1 (>= 1:5.39), libblas3 | libblas.so.3\n"
                           "Pre-Depends: libc6 (>= 2.36)\n")
            deb = os.path.join(directory, "thing.deb")
            subprocess.run(["dpkg-deb", "--build", "--root-owner-group", root, deb], check=True, capture_output=True)
            self.assertEqual(named_libraries.depends_of(deb),
                             {"python3", "libmagic1", "libblas3", "libblas.so.3", "libc6"})


UTIL = '''import os
import shutil
import subprocess
import sys


def find_library(name):
    return "host:" + name


if __name__ == "__main__":
    print(find_library("c"))
'''


class FindLibrary(unittest.TestCase):
    """The appended find_library on a runtime laid out as the package's, run by this Python: it is
    never in package mode here (its /proc/self/exe is not the runtime's loader)."""

    def test_the_package_answers_first_and_the_host_after(self):
        with tempfile.TemporaryDirectory() as runtime:
            util = os.path.join(runtime, "lib", "python3.11", "ctypes", "util.py")
            os.makedirs(os.path.dirname(util))
            for directory, name in (("lib", "libmagic.so.1"), ("lib", "libmagic.so.1.0.0"), ("libc", "libm.so.6")):
                os.makedirs(os.path.join(runtime, directory), exist_ok=True)
                open(os.path.join(runtime, directory, name), "w").close()
            with open(util, "w") as file:
                file.write(UTIL)
            named_libraries.answer_from_package(util, "libc/python3")
            program = ("import sys; sys.path.insert(0, sys.argv[1]); import util; "
                       "print(util.find_library('magic'), util.find_library('m'), util.find_library('ssl'))")
            done = subprocess.run([sys.executable, "-I", "-c", program, os.path.dirname(util)],
                                  capture_output=True, text=True, check=True)
            self.assertEqual(done.stdout.split(), [os.path.join(runtime, "lib", "libmagic.so.1"), "libm.so.6",
                                                   "host:ssl"])

    def test_in_package_mode_only_ld_library_path_answers_after_the_package(self):
        with tempfile.TemporaryDirectory() as runtime:
            util = os.path.join(runtime, "lib", "python3.11", "ctypes", "util.py")
            os.makedirs(os.path.dirname(util))
            users = os.path.join(runtime, "users")
            os.makedirs(users)
            open(os.path.join(users, "libuser.so.2"), "w").close()
            with open(util, "w") as file:
                file.write(UTIL)
            named_libraries.answer_from_package(util, "libc/python3")
            # This Python is not the runtime's loader: the test says it is in package mode.
            program = ("import sys; sys.path.insert(0, sys.argv[1]); import util; "
                       "util._in_package_mode = lambda: True; "
                       "print(util.find_library('user'), util.find_library('ssl'))")
            done = subprocess.run([sys.executable, "-I", "-c", program, os.path.dirname(util)],
                                  capture_output=True, text=True, check=True,
                                  env={**os.environ, "LD_LIBRARY_PATH": f":$ORIGIN/x:{users}"})
            self.assertEqual(done.stdout.split(), [os.path.join(users, "libuser.so.2"), "None"])
            self.assertEqual(done.stderr, "find_library: no library ssl (libssl.so) in the package or "
                                          "LD_LIBRARY_PATH, and package mode loads none of the host's\n")

    def test_a_module_that_is_not_ctypes_util_is_refused(self):
        with tempfile.TemporaryDirectory() as directory:
            util = os.path.join(directory, "util.py")
            with open(util, "w") as file:
                file.write("import os\n\nx = 1\n")
            with self.assertRaises(BuildError):
                named_libraries.answer_from_package(util, "libc/python3")


if __name__ == "__main__":
    unittest.main()
