"""The builder's view of the unpacked Debian packages, as tables on a tiny tree: the merged system
that resolves names through the packages' links, the alternatives and unmodelled lines of their
maintainer scripts, and the zone data's version.

    debian_system_test.py PACKAGING_DIR CACHE_DIR
"""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
from trees import make_tree  # noqa: E402
import maintainer_scripts  # noqa: E402
from debian_system import System  # noqa: E402
from errors import BuildError  # noqa: E402
from maintainer_scripts import Alternative  # noqa: E402
from zone_data import zone_data_version  # noqa: E402

ARCH = "/usr/lib/x86_64-linux-gnu"


class Resolver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        top = cls.directory.name
        trees = {
            # Files under /lib of an unmerged package, and the loader's link from /lib64.
            "libc6": {"lib/x86_64-linux-gnu/libc.so.6": "libc",
                      "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2": "loader",
                      "lib64/ld-linux-x86-64.so.2": ("->", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
                      "usr/share/common": "libc6's"},
            "libfoo1": {"usr/lib/x86_64-linux-gnu/libfoo.so.1.2": "foo",
                        "usr/lib/x86_64-linux-gnu/libfoo.so.1": ("->", "libfoo.so.1.2"),
                        "usr/share/foo/data": "data",
                        "usr/lib/foo-data": ("->", "../share/foo"),
                        "usr/bin/tool": ("->", "../lib/x86_64-linux-gnu/libfoo.so.1"),
                        "usr/lib/out": ("->", "/etc/passwd"),
                        "usr/lib/dangling": ("->", "nothing-here"),
                        "usr/lib/loop-a": ("->", "loop-b"),
                        "usr/lib/loop-b": ("->", "loop-a"),
                        # A name that another package ships first stays the first one's.
                        "usr/share/common": "libfoo1's"},
            # A base system's own merged-/usr links, which say nothing.
            "base-files": {"lib": ("->", "/usr/lib"), "bin": ("->", "/usr/bin"), "usr/bin/.keep": ""},
        }
        for package, entries in trees.items():
            make_tree(os.path.join(top, package), entries)
        cls.system = System([(package, os.path.join(top, package)) for package in trees])

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_resolve(self):
        cases = [
            # (a name, directory, the canonical name it leads to)
            ("/lib/x86_64-linux-gnu/libc.so.6", False, f"{ARCH}/libc.so.6"),
            (f"{ARCH}/libc.so.6", False, f"{ARCH}/libc.so.6"),
            ("//lib/./x86_64-linux-gnu/../x86_64-linux-gnu/libc.so.6", False, f"{ARCH}/libc.so.6"),
            ("/lib64/ld-linux-x86-64.so.2", False, f"{ARCH}/ld-linux-x86-64.so.2"),
            (f"{ARCH}/libfoo.so.1", False, f"{ARCH}/libfoo.so.1.2"),
            ("/bin/tool", False, f"{ARCH}/libfoo.so.1.2"),  # two links, one of them relative with ..
            ("/usr/lib/foo-data/data", False, "/usr/share/foo/data"),  # through a link to a directory
            ("/usr/lib/foo-data", False, None),
            ("/usr/lib/foo-data", True, "/usr/share/foo"),
            ("/usr/share/foo", True, "/usr/share/foo"),
            ("/usr/lib/out", False, None),  # out of the system
            ("/usr/lib/dangling", False, None),
            ("/usr/lib/loop-a", False, None),
            ("/usr/lib/loop-a", True, None),
            ("/usr/lib/nothing", False, None),
            ("/usr/lib/nothing", True, None),
        ]
        for name, directory, resolved in cases:
            with self.subTest(name=name, directory=directory):
                self.assertEqual(self.system.resolve(name, directory=directory), resolved)

    def test_the_package_and_the_file_of_each_name(self):
        cases = [
            (f"{ARCH}/libc.so.6", "libc6", "libc6/lib/x86_64-linux-gnu/libc.so.6"),
            (f"{ARCH}/libfoo.so.1.2", "libfoo1", "libfoo1/usr/lib/x86_64-linux-gnu/libfoo.so.1.2"),
            ("/usr/share/common", "libc6", "libc6/usr/share/common"),
        ]
        for name, package, source in cases:
            with self.subTest(name=name):
                self.assertEqual(self.system.package_of(name), package)
                self.assertEqual(self.system.source_of(name), os.path.join(self.directory.name, source))
        # A link is its package's too, and no file of this machine.
        self.assertEqual(self.system.package_of("/usr/lib64/ld-linux-x86-64.so.2"), "libc6")
        self.assertEqual(self.system.package_of("/usr/lib/foo-data"), "libfoo1")
        self.assertNotIn("/usr/lib", self.system.links)  # base-files' /lib -> /usr/lib says nothing
        self.assertNotIn("/usr/bin", self.system.links)

    def test_under(self):
        self.assertEqual(self.system.under("/lib/x86_64-linux-gnu"),
                         [f"{ARCH}/ld-linux-x86-64.so.2", f"{ARCH}/libc.so.6", f"{ARCH}/libfoo.so.1",
                          f"{ARCH}/libfoo.so.1.2"])
        self.assertEqual(self.system.under("/usr/share/foo"), ["/usr/share/foo/data"])
        self.assertEqual(self.system.under("/usr/share/fo"), [])

    def test_added_links_belong_to_what_they_lead_to(self):
        with tempfile.TemporaryDirectory() as top:
            make_tree(os.path.join(top, "libblas3"), {"usr/lib/x86_64-linux-gnu/blas/libblas.so.3": "blas"})
            make_tree(os.path.join(top, "libother"), {"usr/lib/x86_64-linux-gnu/libblas.so.2": "other"})
            system = System([("libblas3", os.path.join(top, "libblas3")), ("libother", os.path.join(top, "libother"))])
            system.add_links({f"{ARCH}/libblas.so.3": f"{ARCH}/blas/libblas.so.3",
                              "/lib/x86_64-linux-gnu/libblas.so.2": f"{ARCH}/blas/libblas.so.3",  # shipped already
                              f"{ARCH}/libnone.so": f"{ARCH}/none/libnone.so"})  # leads nowhere
            self.assertEqual(system.resolve(f"{ARCH}/libblas.so.3"), f"{ARCH}/blas/libblas.so.3")
            self.assertEqual(system.package_of(f"{ARCH}/libblas.so.3"), "libblas3")
            self.assertEqual(system.resolve(f"{ARCH}/libblas.so.2"), f"{ARCH}/libblas.so.2")
            self.assertEqual(system.package_of(f"{ARCH}/libblas.so.2"), "libother")
            self.assertIsNone(system.resolve(f"{ARCH}/libnone.so"))


BLAS = (f"update-alternatives --install {ARCH}/libblas.so.3 libblas.so.3-x86_64-linux-gnu "
        f"{ARCH}/blas/libblas.so.3 10")


class Scripts(unittest.TestCase):
    def test_read_script(self):
        def alternative(link, name, path, priority):
            return Alternative(link, name, path, priority, "libexample")
        blas = alternative(f"{ARCH}/libblas.so.3", "libblas.so.3-x86_64-linux-gnu", f"{ARCH}/blas/libblas.so.3", 10)
        cases = [
            # (the script, the alternatives, the lines it cannot model)
            (f"#!/bin/sh\nset -e\n{BLAS}\n", [blas], []),
            (f"#!/bin/sh\nif [ \"$1\" = \"configure\" ]; then\n    {BLAS}\nfi\nexit 0\n", [blas], []),
            # Continuation lines and slave links, which take the master's priority.
            (f"update-alternatives --install \\\n    {ARCH}/libblas.so.3 libblas.so.3-x86_64-linux-gnu \\\n"
             f"    {ARCH}/blas/libblas.so.3 10 \\\n    --slave {ARCH}/libblas.a libblas.a {ARCH}/blas/libblas.a\n",
             [blas, alternative(f"{ARCH}/libblas.a", "libblas.a", f"{ARCH}/blas/libblas.a", 10)], []),
            # debhelper's snippets that do nothing a relocated package needs.
            ("# Automatically added by dh_python3\nif command -v py3compile >/dev/null 2>&1; then\n"
             "\tpy3compile -p python3-example\nfi\nldconfig\n"
             "dpkg-maintscript-helper rm_conffile /etc/example.conf 1.0~ -- \"$@\"\n", [], []),
            # What it cannot model, line by line.
            ("set -e\nsystemctl restart example\n", [], ["systemctl restart example"]),
            (f"update-alternatives --install {ARCH}/libblas.so.3 libblas.so.3 {ARCH}/blas/libblas.so.3 high\n", [],
             [f"update-alternatives --install {ARCH}/libblas.so.3 libblas.so.3 {ARCH}/blas/libblas.so.3 high"]),
            ("update-alternatives --install /usr/bin/x x\n", [], ["update-alternatives --install /usr/bin/x x"]),
            (f"{BLAS} --force\n", [blas], [f"{BLAS} --force"]),
            ("py3compile -p python3-example extra words\n", [], ["py3compile -p python3-example extra words"]),
            ("", [], []),
        ]
        for script, alternatives, unmodelled in cases:
            with self.subTest(script=script):
                self.assertEqual(maintainer_scripts.read_script("libexample", script), (alternatives, unmodelled))

    def test_the_highest_priority_of_a_group_wins_the_first_package_on_a_tie(self):
        def script(path, priority):
            return f"update-alternatives --install {ARCH}/libblas.so.3 libblas.so.3 {path} {priority}\n"
        cases = [
            ({"libblas3": script("/a", 10), "libopenblas0": script("/b", 100)}, "/b"),
            ({"libblas3": script("/a", 100), "libopenblas0": script("/b", 10)}, "/a"),
            ({"libopenblas0": script("/b", 10), "libblas3": script("/a", 10)}, "/a"),
        ]
        for scripts, chosen in cases:
            with self.subTest(scripts=scripts):
                self.assertEqual(maintainer_scripts.Scripts(scripts).alternatives(), {f"{ARCH}/libblas.so.3": chosen})

    def test_a_shipped_package_whose_script_does_more_fails_the_build(self):
        scripts = maintainer_scripts.Scripts({"libexample": "set -e\nsystemctl restart example\n",
                                              "libc6": "set -e\nsystemctl restart example\n",
                                              "python3.11-minimal": "systemctl restart example\n",
                                              "libblas3": BLAS})
        scripts.check_shipped(["libc6", "python3.11-minimal", "libblas3", "libnoscript"])
        with self.assertRaisesRegex(BuildError, "^libexample: its postinst does what the builder cannot model: "
                                                "systemctl restart example$"):
            scripts.check_shipped(["libblas3", "libexample"])


class ZoneData(unittest.TestCase):
    def test_table(self):
        cases = [
            ("2026f-0+deb12u1", "2026.6"),
            ("2024a-0+deb12u1", "2024.1"),
            ("2025b-1", "2025.2"),
            ("2021z-1", "2021.26"),
            ("2024", "2024"),
            ("2024-1", "2024"),
        ]
        for debian, version in cases:
            with self.subTest(debian=debian):
                self.assertEqual(zone_data_version(debian), version)


if __name__ == "__main__":
    unittest.main()
