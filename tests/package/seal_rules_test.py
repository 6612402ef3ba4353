"""The seal's rewriting of the runtime's objects, as tables on synthetic bytes: C strings replaced
in place, the names where no library can be, the loader's default directories and the table of
their lengths, the C library's iconv paths and variable, and the treatment of each host path.

    seal_rules_test.py PACKAGING_DIR CACHE_DIR
"""

import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
import seal  # noqa: E402
from errors import BuildError  # noqa: E402

MULTIARCH = "/usr/lib/x86_64-linux-gnu"
# The start of an ELF header: 64-bit little-endian, as the loader's own.
ELF64_LE = b"\x7fELF\x02\x01\x01" + b"\x00" * 9


class ObjectFile(unittest.TestCase):
    """Each case writes its bytes to a file of its own, as the seal rewrites objects in place."""

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.path = os.path.join(directory.name, "object")

    def write(self, data):
        with open(self.path, "wb") as file:
            file.write(data)

    def read(self):
        with open(self.path, "rb") as file:
            return file.read()


class ReplaceString(ObjectFile):
    def test_table(self):
        cases = [
            # (bytes, old, new, bytes after, how many)
            (b"x\x00/usr/lib/a\x00y", b"/usr/lib/a", b"/p", b"x\x00/p\x00\x00\x00\x00\x00\x00\x00\x00\x00y", 1),
            (b"\x00/usr/lib/a\x00x\x00/usr/lib/a\x00", b"/usr/lib/a", b"/usr/lib/b",
             b"\x00/usr/lib/b\x00x\x00/usr/lib/b\x00", 2),
            (b"\x00/usr/lib/a\x00", b"/usr/lib/a", b"/usr/lib/a", b"\x00/usr/lib/a\x00", 1),
            (b"\x00/usr/lib/a\x00", b"/usr/lib/a", b"", b"\x00" * 12, 1),
            # Equal strings that share one NUL, each replaced.
            (b"\x00/usr/lib/a\x00/usr/lib/a\x00", b"/usr/lib/a", b"/p",
             b"\x00/p" + b"\x00" * 9 + b"/p" + b"\x00" * 9, 2),
            # Only a whole C string: not the tail of a longer one, nor the start of one.
            (b"x/usr/lib/a\x00", b"/usr/lib/a", b"/p", b"x/usr/lib/a\x00", 0),
            (b"\x00/usr/lib/ab\x00", b"/usr/lib/a", b"/p", b"\x00/usr/lib/ab\x00", 0),
            (b"\x00/usr/lib/a", b"/usr/lib/a", b"/p", b"\x00/usr/lib/a", 0),
            (b"", b"/usr/lib/a", b"/p", b"", 0),
        ]
        for data, old, new, after, count in cases:
            with self.subTest(data=data, old=old, new=new):
                self.write(data)
                self.assertEqual(seal.replace_string(self.path, old, new), count)
                self.assertEqual(self.read(), after)
                self.assertEqual(len(self.read()), len(data))

    def test_a_longer_string_is_refused_and_the_object_left_as_it_was(self):
        self.write(b"\x00/lib\x00")
        with self.assertRaisesRegex(BuildError, "is longer than"):
            seal.replace_string(self.path, b"/lib", b"/lib64")
        self.assertEqual(self.read(), b"\x00/lib\x00")


class ImpossibleNames(unittest.TestCase):
    def test_table(self):
        cases = [
            # (the path, its replacement), written out: the same length, under /proc/0/.
            ("/usr/lib/x86_64-linux-gnu/gconv", "/proc/0/-----------------------"),
            ("/usr/lib/x86_64-linux-gnu/", "/proc/0/-----------------/"),
            ("/usr/lib/", "/proc/0//"),
            ("/usr/lib/a", "/proc/0/--"),
            ("/usr/libx", "/proc/0/-"),
        ]
        for path, replacement in cases:
            with self.subTest(path=path):
                self.assertEqual(seal.impossible(path), replacement)
                self.assertEqual(len(replacement), len(path))

    def test_a_path_shorter_than_the_name_is_refused(self):
        for path in ("/usr/lib", "/lib/", ""):
            with self.subTest(path=path), self.assertRaisesRegex(BuildError, "too short"):
                seal.impossible(path)


class LoaderDefaults(unittest.TestCase):
    def test_sealed_lengths(self):
        cases = [
            # Debian's x86-64 and arm64 loaders: "/lib/" takes four bytes from the second.
            ([22, 26, 5, 9], [22, 22, 9, 9]),
            ([23, 27, 5, 9], [23, 23, 9, 9]),
            # Long enough already: as they are.
            ([22, 26, 9, 9], [22, 26, 9, 9]),
            ([22, 26, 12, 9], [22, 26, 12, 9]),
            # Just room for both under /proc/0/.
            ([22, 13, 5, 9], [22, 9, 9, 9]),
        ]
        for lengths, sealed in cases:
            with self.subTest(lengths=lengths):
                self.assertEqual(seal.sealed_lengths(lengths), sealed)
                self.assertEqual(sum(sealed), sum(lengths))

    def test_no_room_for_the_second_and_third_is_refused(self):
        with self.assertRaisesRegex(BuildError, "leave no room"):
            seal.sealed_lengths([22, 12, 5, 9])

    def test_length_table(self):
        cases = [
            (b"\x7fELF\x02\x01", [22, 26], struct.pack("<QQ", 22, 26)),
            (b"\x7fELF\x02\x02", [22, 26], struct.pack(">QQ", 22, 26)),
            (b"\x7fELF\x01\x01", [22, 26], struct.pack("<II", 22, 26)),
            (b"\x7fELF\x01\x02", [5], b"\x00\x00\x00\x05"),
        ]
        for header, lengths, table in cases:
            with self.subTest(header=header):
                self.assertEqual(seal.length_table(header, lengths), table)
        for header in (b"\x7fELF\x00\x01", b"\x7fELF\x02\x03"):
            with self.subTest(header=header), self.assertRaisesRegex(BuildError, "known class and byte order"):
                seal.length_table(header, [1])


DEFAULTS = b"/lib/x86_64-linux-gnu/\x00/usr/lib/x86_64-linux-gnu/\x00/lib/\x00/usr/lib/\x00"
# The same 62 bytes sealed, written out: four names under /proc/0/ of 22, 22, 9 and 9 bytes.
SEALED = b"/proc/0/-------------/\x00/proc/0/-------------/\x00/proc/0//\x00/proc/0//\x00"
TABLE = struct.pack("<QQQQ", 22, 26, 5, 9)
SEALED_TABLE = struct.pack("<QQQQ", 22, 22, 9, 9)


class SealLoader(ObjectFile):
    def test_the_list_and_the_table_are_rewritten_in_place(self):
        for copies in (1, 2):
            with self.subTest(copies=copies):
                # Every copy of the list, the one table; the bytes around them stay.
                self.write(ELF64_LE + b"code" + (b"\x00" + DEFAULTS) * copies + b"data" + TABLE + b"end")
                seal.seal_loader(self.path, MULTIARCH)
                self.assertEqual(len(SEALED), len(DEFAULTS))
                self.assertEqual(self.read(),
                                 ELF64_LE + b"code" + (b"\x00" + SEALED) * copies + b"data" + SEALED_TABLE + b"end")

    def test_a_loader_it_cannot_seal_is_refused(self):
        cases = [
            (ELF64_LE + TABLE, "names no default directories"),
            (ELF64_LE + DEFAULTS.replace(b"/lib/\x00", b"/lib6\x00") + TABLE, "names no default directories"),
            (ELF64_LE + DEFAULTS, "holds 0 tables"),
            (ELF64_LE + DEFAULTS + TABLE + TABLE, "holds 2 tables"),
        ]
        for data, error in cases:
            with self.subTest(error=error):
                self.write(data)
                with self.assertRaisesRegex(BuildError, error):
                    seal.seal_loader(self.path, MULTIARCH)
                self.assertEqual(self.read(), data)


GCONV = b"\x00/usr/lib/x86_64-linux-gnu/gconv\x00"
GCONV_CACHE = b"\x00/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache\x00"
SEALED_GCONV = b"\x00/proc/0/-----------------------\x00"
SEALED_GCONV_CACHE = b"\x00/proc/0/" + b"-" * 43 + b"\x00"


class SealCLibrary(ObjectFile):
    def test_the_iconv_paths_and_the_variable_are_replaced(self):
        self.write(b"a" + GCONV + b"b" + GCONV_CACHE + b"c\x00GCONV_PATH\x00d")
        seal.seal_c_library(self.path, MULTIARCH, b"GCONV_PATH", b"_PKG_GCONV")
        self.assertEqual(self.read(), b"a" + SEALED_GCONV + b"b" + SEALED_GCONV_CACHE + b"c\x00_PKG_GCONV\x00d")

    def test_a_library_it_cannot_seal_is_refused(self):
        cases = [
            (GCONV_CACHE + b"GCONV_PATH\x00", b"_PKG_GCONV", "does not name /usr/lib/x86_64-linux-gnu/gconv$"),
            (GCONV + b"GCONV_PATH\x00", b"_PKG_GCONV", "does not name .*gconv-modules.cache"),
            (GCONV + GCONV_CACHE + b"GCONV_PATH\x00", b"_PKG_GCONVX", "is not as long as GCONV_PATH"),
            (GCONV + GCONV_CACHE + b"GCONV_PATHS\x00", b"_PKG_GCONV", "does not read GCONV_PATH once"),
            (GCONV + GCONV_CACHE + b"GCONV_PATH\x00x\x00GCONV_PATH\x00", b"_PKG_GCONV",
             "does not read GCONV_PATH once"),
        ]
        for data, variable, error in cases:
            with self.subTest(error=error):
                self.write(data)
                with self.assertRaisesRegex(BuildError, error):
                    seal.seal_c_library(self.path, MULTIARCH, b"GCONV_PATH", variable)


class HostPaths(ObjectFile):
    def test_the_c_strings_that_name_a_host_path(self):
        cases = [
            (b"\x00/usr/lib/x86_64-linux-gnu/ossl-modules\x00", ["/usr/lib/x86_64-linux-gnu/ossl-modules"]),
            (b"\x00/etc\x00/var/run/x\x00", ["/etc", "/var/run/x"]),
            (b"\x00/etc\x00", ["/etc"]),
            (b"\x00/home/user\x00/tmp/x\x00", []),  # not a system directory
            (b"x/usr/lib\x00", []),  # not a whole C string
            (b"\x00/usr/lib has spaces\x00", []),
            (b"\x00/usrx\x00", []),
        ]
        for data, paths in cases:
            with self.subTest(data=data):
                self.write(data)
                where = seal.find_host_paths([self.path], os.path.dirname(self.path))
                self.assertEqual(sorted(where), paths)
                self.assertTrue(all(found == {"object"} for found in where.values()))

    def test_classify(self):
        rewritten = {"/usr/lib/x86_64-linux-gnu/ossl-modules": "the package's copy"}
        cases = [
            # (the host path, the words of its treatment)
            ("/usr/lib/x86_64-linux-gnu/ossl-modules", "the package's copy"),
            ("/etc/ld.so.preload", "host configuration"),
            ("/var/cache/x", "host state"),
            ("/usr/lib/ssl/certs", "OpenSSL's directory"),
            ("/usr/share/zoneinfo/UTC", "the host's zone data"),
            ("/usr/lib/debug/.build-id", "debug information"),
            ("/usr/lib/python3.11/x.c", "a source file"),
            ("/usr", "CPython's compiled-in prefix"),
            ("/lib64/ld-linux-x86-64.so.2", "the host's loader"),
            # No rule, and no library directory: listed as such.
            ("/opt/thing", "unexplained; not a library directory"),
            ("/usr/share/misc/magic", "unexplained; not a library directory"),
        ]
        for path, words in cases:
            with self.subTest(path=path):
                report = seal.classify({path: {"b.so", "a.so"}}, rewritten)
                self.assertEqual(len(report.paths), 1)
                self.assertIn(words, report.paths[0].treatment)
                self.assertEqual(report.paths[0].objects, ("a.so", "b.so"))

    def test_a_library_directory_without_a_rule_fails_the_build(self):
        for path in ("/usr/lib/x86_64-linux-gnu/libfoo", "/lib/x86_64-linux-gnu", "/usr/local/lib/plugins",
                     "/lib64"):
            with self.subTest(path=path), self.assertRaisesRegex(
                    BuildError, f"^a.so names {path}, a library directory of the host that the package has no rule for"):
                seal.classify({path: {"b.so", "a.so"}, "/etc": {"c.so"}}, {})

    def test_the_report_lists_each_path_once_in_order(self):
        report = seal.classify({"/var/x": {"b.so"}, "/etc/x": {"b.so", "a.so"}}, {})
        self.assertEqual([line.split("\t")[0] + "\t" + line.split("\t")[2] for line in report.lines()],
                         ["/etc/x\ta.so b.so", "/var/x\tb.so"])


if __name__ == "__main__":
    unittest.main()
