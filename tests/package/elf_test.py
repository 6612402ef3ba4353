"""The builder's reading of ELF objects and its RUNPATHs, on shared objects that the test links:
what readelf's one listing of an object says of its needs and search path, and the staged
runtime's RUNPATHs as written into the file.

    elf_test.py BUILDER_DIR CACHE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
import elf  # noqa: E402
import runtime  # noqa: E402

SOURCE = "int answer(void) { return 42; }\n"


class Objects(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name
        self.source = os.path.join(self.directory, "answer.c")
        with open(self.source, "w") as file:
            file.write(SOURCE)
        # A library of the test's own, which the others may need: no system library is sure to
        # have its link-time name on every machine.
        self.link("libother.so")
        self.other = [f"-L{self.directory}", "-lother"]

    def link(self, name, *flags):
        """A shared object that needs exactly the libraries that `flags` name, in their order."""
        path = os.path.join(self.directory, name)
        subprocess.run(["g++", "-x", "c", "-shared", "-fPIC", "-nostdlib", "-o", path, self.source,
                        "-Wl,--no-as-needed", *flags], check=True)
        return path


class DynamicEntries(Objects):
    def test_table(self):
        cases = [
            # (flags, needed, search path)
            (["-lc"], ("libc.so.6",), ""),
            (["-lm", "-lc"], ("libm.so.6", "libc.so.6"), ""),
            (["-lc", "-lm"], ("libc.so.6", "libm.so.6"), ""),
            ([*self.other, "-lc"], ("libother.so", "libc.so.6"), ""),
            (["-lc", "-Wl,--enable-new-dtags,-rpath,$ORIGIN/a:$ORIGIN/../b"], ("libc.so.6",), "$ORIGIN/a:$ORIGIN/../b"),
            # The older tag, which the loader follows where no RUNPATH is.
            (["-lc", "-Wl,--disable-new-dtags,-rpath,/opt/x"], ("libc.so.6",), "/opt/x"),
            ([], (), ""),
        ]
        for number, (flags, needed, search_path) in enumerate(cases):
            with self.subTest(flags=flags):
                self.assertEqual(elf.dynamic_of(self.link(f"lib{number}.so", *flags)),
                                 elf.Dynamic(needed, search_path))

    def test_the_listing_parts_each_answer(self):
        path = self.link("libanswer.so", "-lc")
        listing = elf.listing_of(path)
        self.assertIn(b"(NEEDED)", listing.dynamic)
        self.assertNotIn(b"(NEEDED)", listing.symbols + listing.versions)
        self.assertIn(b" answer", listing.symbols)
        self.assertNotIn(b" answer", listing.dynamic + listing.versions)

    def test_a_rewritten_object_is_read_again(self):
        path = self.link("libanswer.so", "-lc")
        self.assertEqual(elf.dynamic_of(path).runpath, "")
        elf.set_runpath(path, "$ORIGIN/lib", "patchelf")
        self.assertEqual(elf.dynamic_of(path).runpath, "$ORIGIN/lib")

    def test_the_interpreter_of_a_program(self):
        program = os.path.join(self.directory, "program")
        subprocess.run(["g++", "-x", "c", "-o", program, "-"], input=b"int main(void) { return 0; }\n", check=True)
        self.assertTrue(os.path.isabs(elf.interpreter(program)))


class StagedRunpaths(Objects):
    """The staged runtime writes each object's RUNPATH: the given one where the object needs a
    library beyond the C library family, none where it needs only the family."""

    def staged(self):
        staged = runtime.StagedRuntime(None, None, self.directory, None, shutil.which("patchelf"))
        staged.family = {"libc.so.6": "/usr/lib/x86_64-linux-gnu/libc.so.6", "libm.so.6": "/usr/lib/libm.so.6"}
        return staged

    def test_table(self):
        cases = [
            # (flags, RUNPATH asked for, RUNPATH in the file after)
            (["-lc", *self.other], "$ORIGIN/../lib", "$ORIGIN/../lib"),
            (["-lc", "-lm"], "$ORIGIN/../lib", ""),
            (["-lc", "-Wl,--enable-new-dtags,-rpath,/usr/lib/x"], "$ORIGIN", ""),
            ([*self.other, "-Wl,--enable-new-dtags,-rpath,/usr/lib/x"], "$ORIGIN", "$ORIGIN"),
            ([*self.other, "-Wl,--enable-new-dtags,-rpath,$ORIGIN"], "$ORIGIN", "$ORIGIN"),
        ]
        for number, (flags, asked, after) in enumerate(cases):
            with self.subTest(flags=flags, asked=asked):
                staged = self.staged()
                path = self.link(f"lib{number}.so", *flags)
                staged.set_runpath(path, asked)
                self.assertEqual(elf.dynamic_of(path).runpath, after)
                self.assertEqual(staged.objects, [path])

    def test_a_dependency_keeps_its_runpath_inside_and_drops_the_rest(self):
        staged = self.staged()
        inside = os.path.join(self.directory, "site")
        os.makedirs(os.path.join(inside, "pkg", "libs"))
        shutil.copy(os.path.join(self.directory, "libother.so"), os.path.join(inside, "pkg", "libs"))
        path = os.path.join(inside, "pkg", "module.so")
        shutil.move(self.link("module.so", *self.other, "-lc",
                              "-Wl,--enable-new-dtags,-rpath,$ORIGIN/libs:/usr/local/lib:$ORIGIN/../.."), path)
        staged.link_dependency(path, "pkg/module.so", inside, frozenset())
        self.assertEqual(elf.dynamic_of(path).runpath, "$ORIGIN/libs")


if __name__ == "__main__":
    unittest.main()
