"""The builder's rules for a requirements file with hashes, as tables: which lines it takes and
which it refuses, which wheel of a directory each pin chooses, and which Debian package's
distribution a pinned wheel takes the place of; and when setuptools and pkg_resources ship.

    requirements_test.py PACKAGING_DIR CACHE_DIR

The builder's libraries are brought into CACHE_DIR as a build brings them.
"""

import hashlib
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
import dependencies  # noqa: E402
import lean  # noqa: E402
import requirements  # noqa: E402
from errors import BuildError  # noqa: E402

RUNTIME = dependencies.Target(python=(3, 11), python_full="3.11.2", machine="x86_64", glibc=(2, 36))
A = "a" * 64
B = "b" * 64


class Parse(unittest.TestCase):
    def test_what_it_takes(self):
        # (file, [(line, name, version, hashes)])
        cases = [
            (f"flask==2.3.2 --hash=sha256:{A}\n", [(1, "flask", "2.3.2", {("sha256", A)})]),
            # As pip-compile writes it: continuation lines, two hashes, comments of its own.
            (f"#\n# pip-compile --generate-hashes\n#\nFlask==2.3.2 \\\n    --hash=sha256:{A} \\\n"
             f"    --hash=sha256:{B}\n    # via -r requirements.in\nzope.interface==6.0 --hash sha256:{B}  # pinned\n",
             [(4, "flask", "2.3.2", {("sha256", A), ("sha256", B)}), (8, "zope-interface", "6.0", {("sha256", B)})]),
            (f"--index-url https://example.invalid/simple\n--require-hashes\nidna==3.4 --hash=sha256:{A}\n",
             [(3, "idna", "3.4", {("sha256", A)})]),
            (f"requests[socks]==2.31.0 ; python_version >= '3.8' --hash=sha256:{A}\n",
             [(1, "requests", "2.31.0", {("sha256", A)})]),
            (f"legacy===1.0-odd --hash=sha512:{'c' * 128}\n", [(1, "legacy", "1.0-odd", {("sha512", "c" * 128)})]),
            ("\n   \n# nothing\n", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                pins = requirements.parse("reqs.txt", text)
                self.assertEqual([(pin.line, pin.name, pin.version, set(pin.hashes)) for pin in pins], expected)

    def test_what_it_refuses_names_the_line(self):
        # (file, what the line must say after "MOVRA_PACKAGE_REQUIREMENTS reqs.txt line N: ")
        cases = [
            ("flask==2.3.2\n", "line 1: flask==2.3.2 has no --hash=sha256:"),
            (f"idna==3.4 --hash=sha256:{A}\nflask>=2.3 --hash=sha256:{A}\n", "line 2: flask>=2.3 is not pinned"),
            (f"flask --hash=sha256:{A}\n", "line 1: flask is not pinned"),
            (f"flask==2.* --hash=sha256:{A}\n", "line 1: flask==2.* is not pinned"),
            (f"flask==2.3.2,!=2.3.1 --hash=sha256:{A}\n", "is not pinned to one version"),
            (f"flask @ https://example.invalid/flask.whl --hash=sha256:{A}\n", "is not pinned"),
            (f"flask==2.3.2 --hash=md5:{'a' * 32}\n", "line 1: --hash=md5:"),
            ("flask==2.3.2 --hash=sha256:abc\n", "line 1: --hash=sha256:abc is not"),
            (f"-r other.txt\nflask==2.3.2 --hash=sha256:{A}\n", "line 1: -r is not taken"),
            (f"-e ./src --hash=sha256:{A}\n", "line 1: -e is not taken"),
            (f"flask==2.3.2 --no-deps --hash=sha256:{A}\n", "line 1: --no-deps is not taken"),
            (f"flask==2.3.2 --hash=sha256:{A}\n\nFlask==2.3.2 --hash=sha256:{B}\n",
             "line 3: Flask is named again (line 1 names it first)"),
            (f"fl@sk==1 --hash=sha256:{A}\n", "line 1: cannot read the requirement"),
        ]
        for text, said in cases:
            with self.subTest(text=text), self.assertRaises(BuildError) as caught:
                requirements.parse("reqs.txt", text)
            message = str(caught.exception)
            self.assertIn(said, message)
            self.assertTrue(message.startswith("MOVRA_PACKAGE_REQUIREMENTS reqs.txt line "), message)
            self.assertNotIn("\n", message)


def digest(contents):
    return hashlib.sha256(contents).hexdigest()


class ChooseWheels(unittest.TestCase):
    """Only the names and bytes of the files count here; read_wheel checks what they hold."""

    FILES = {
        "movra_a-1.0-py3-none-any.whl": b"pure a",
        "movra_a-2.0-py3-none-any.whl": b"pure a, later",
        "movra_b-1.0-cp311-cp311-manylinux_2_17_x86_64.whl": b"b for this runtime",
        "movra_b-1.0-cp37-abi3-manylinux_2_17_x86_64.whl": b"b of the stable ABI",
        "movra_b-1.0-cp311-cp311-manylinux_2_17_aarch64.whl": b"b for another machine",
        "movra_c-1.0-cp312-cp312-manylinux_2_17_x86_64.whl": b"c for another CPython",
        "movra_unnamed-1.0-py3-none-any.whl": b"in the directory, in no pin",
    }

    def choose(self, text):
        with tempfile.TemporaryDirectory() as directory:
            for name, contents in self.FILES.items():
                with open(os.path.join(directory, name), "wb") as file:
                    file.write(contents)
            pins = requirements.parse("reqs.txt", text)
            return requirements.choose_wheels(pins, "reqs.txt", directory, sorted(self.FILES), RUNTIME)

    def test_each_pin_chooses_the_wheel_its_hash_names(self):
        f = {name: digest(contents) for name, contents in self.FILES.items()}
        cases = [
            (f"movra-a==1.0 --hash=sha256:{f['movra_a-1.0-py3-none-any.whl']}\n", ["movra_a-1.0-py3-none-any.whl"]),
            (f"Movra_A==2.0 --hash=sha256:{f['movra_a-2.0-py3-none-any.whl']}\n", ["movra_a-2.0-py3-none-any.whl"]),
            # Of two that fit and that it lists, the more specific; another machine's never.
            ("movra-b==1.0 " + " ".join(f"--hash=sha256:{value}" for name, value in f.items() if "movra_b" in name),
             ["movra_b-1.0-cp311-cp311-manylinux_2_17_x86_64.whl"]),
            (f"movra-b==1.0 --hash=sha256:{f['movra_b-1.0-cp37-abi3-manylinux_2_17_x86_64.whl']}\n",
             ["movra_b-1.0-cp37-abi3-manylinux_2_17_x86_64.whl"]),
            # A pin whose markers do not hold here chooses nothing, and needs no wheel.
            (f"movra-absent==1.0 ; sys_platform == 'win32' --hash=sha256:{A}\n", []),
        ]
        for text, chosen in cases:
            with self.subTest(text=text):
                self.assertEqual(self.choose(text), chosen)

    def test_a_pin_without_its_wheel_or_with_another_hash_is_refused(self):
        cases = [
            (f"movra-absent==1.0 --hash=sha256:{A}\n",
             "MOVRA_PACKAGE_REQUIREMENTS reqs.txt line 1: movra-absent==1.0 has no wheel in "),
            (f"movra-a==3.0 --hash=sha256:{A}\n", "line 1: movra-a==3.0 has no wheel in "),
            (f"movra-c==1.0 --hash=sha256:{digest(b'c for another CPython')}\n",
             "movra-c==1.0 has no wheel in "),
            (f"movra-a==1.0 --hash=sha256:{digest(b'pure a, later')}\n",
             f"movra_a-1.0-py3-none-any.whl in {{}} has the SHA-256 {digest(b'pure a')}, which "
             f"MOVRA_PACKAGE_REQUIREMENTS reqs.txt line 1 does not list for movra-a==1.0"),
        ]
        for text, said in cases:
            with self.subTest(text=text), self.assertRaises(BuildError) as caught:
                self.choose(text)
            message = str(caught.exception)
            before, _, after = said.partition("{}")
            self.assertIn(before, message)
            self.assertIn(after, message)
            self.assertIn("for CPython 3.11" if "no wheel" in said else "does not list", message)


def source(label, name, version="1.0", files=()):
    return dependencies.Source(label, name, version, files={relative: relative for relative in files})


class TakePlaces(unittest.TestCase):
    def test_a_pinned_wheel_takes_the_place_of_the_debian_distribution_of_its_name(self):
        pins = requirements.parse("reqs.txt", f"pyyaml==6.0.1 --hash=sha256:{A}\n")
        wheel = source("PyYAML-6.0.1-py3-none-any.whl", "PyYAML", "6.0.1", ["yaml/__init__.py"])
        yaml = source("python3-yaml", "PyYAML", "6.0", ["yaml/__init__.py", "_yaml/__init__.py"])
        other = source("python3-idna", "idna", "3.3", ["idna/__init__.py"])
        kept = requirements.take_places(pins, [wheel], [other, yaml])
        self.assertEqual([s.label for s in kept], ["python3-idna"])
        self.assertEqual(wheel.replaces, "python3-yaml (PyYAML 6.0)")
        dependencies.check_sources([wheel, *kept], RUNTIME)

    def test_otherwise_a_module_from_two_sources_is_refused_still(self):
        # A wheel that no pin names, or one that gives a Debian package's module under another
        # distribution's name, takes the place of nothing.
        cases = [
            ("", source("PyYAML-6.0.1-py3-none-any.whl", "PyYAML", "6.0.1", ["yaml/__init__.py"])),
            (f"movra-yaml==1.0 --hash=sha256:{A}\n",
             source("movra_yaml-1.0-py3-none-any.whl", "movra-yaml", "1.0", ["yaml/__init__.py"])),
        ]
        for text, wheel in cases:
            with self.subTest(text=text):
                yaml = source("python3-yaml", "PyYAML", "6.0", ["yaml/__init__.py"])
                kept = requirements.take_places(requirements.parse("reqs.txt", text), [wheel], [yaml])
                self.assertEqual(wheel.replaces, "")
                with self.assertRaises(BuildError) as caught:
                    dependencies.check_sources([wheel, *kept], RUNTIME)
                self.assertIn("comes from two sources", str(caught.exception))

    def test_the_file_requires_each_pin_so_an_extra_adds_its_requirements(self):
        pins = requirements.parse("reqs.txt", f"movra-a[fast]==1.0 --hash=sha256:{A}\n")
        wheel = dependencies.Source("movra_a-1.0-py3-none-any.whl", "movra-a", "1.0",
                                    requires=['movra-speedup>=1 ; extra == "fast"'])
        with self.assertRaises(BuildError) as caught:
            dependencies.check_sources([wheel, requirements.requirements_source("reqs.txt", pins)], RUNTIME)
        self.assertIn("movra-speedup>=1", str(caught.exception))
        dependencies.check_sources([wheel, dependencies.Source("movra_speedup-1.0-py3-none-any.whl", "movra-speedup",
                                                               "1.0"),
                                    requirements.requirements_source("reqs.txt", pins)], RUNTIME)


class Files:
    """A system whose files are those of a directory, by their names."""

    def __init__(self, directory):
        self.directory = directory

    def source_of(self, name):
        return os.path.join(self.directory, name)


class Setuptools(unittest.TestCase):
    def test_table(self):
        pkg_resources = source("python3-pkg-resources", "python3-pkg-resources", "66.1.1",
                               ["pkg_resources/__init__.py", "pkg_resources/extern/__init__.py"])
        setuptools = source("python3-setuptools", "setuptools", "66.1.1",
                            ["setuptools/__init__.py", "_distutils_hack/__init__.py", "distutils-precedence.pth",
                             "setuptools-66.1.1.egg-info/PKG-INFO"])
        # Debian's numpy depends on python3-pkg-resources for its console scripts only.
        numpy = source("python3-numpy", "numpy", "1.24.2", ["numpy/__init__.py", "numpy-1.24.2.egg-info/PKG-INFO"])
        uses = source("python3-movra-uses", "movra-uses", "1.0",
                      ["movra_uses/__init__.py", "movra_uses-1.0.egg-info/requires.txt"])
        wheel = dependencies.Source("movra_w-1.0-py3-none-any.whl", "movra-w", "1.0")
        wheel_needs = dependencies.Source("movra_w-1.0-py3-none-any.whl", "movra-w", "1.0",
                                          requires=["setuptools>=40"])
        wheel_on_windows = dependencies.Source("movra_w-1.0-py3-none-any.whl", "movra-w", "1.0",
                                               requires=['setuptools ; sys_platform == "win32"'])
        contents = {
            "setuptools-66.1.1.egg-info/PKG-INFO": "Name: setuptools\nVersion: 66.1.1\n",
            "numpy-1.24.2.egg-info/PKG-INFO": "Name: numpy\nVersion: 1.24.2\n",
            "movra_uses-1.0.egg-info/requires.txt": "idna\nsetuptools>=40\n",
        }
        # (Debian sources, wheels, named, what is left)
        cases = [
            ([numpy, pkg_resources], [wheel], [], ["python3-numpy"]),
            ([numpy, pkg_resources, setuptools], [], [], ["python3-numpy"]),
            ([numpy, pkg_resources], [wheel_needs], [], ["python3-numpy", "python3-pkg-resources"]),
            ([numpy, pkg_resources], [wheel_on_windows], [], ["python3-numpy"]),
            ([numpy, pkg_resources, setuptools, uses], [], [],
             ["python3-numpy", "python3-pkg-resources", "python3-setuptools", "python3-movra-uses"]),
            ([numpy, pkg_resources], [], ["python3-pkg-resources"], ["python3-numpy", "python3-pkg-resources"]),
        ]
        with tempfile.TemporaryDirectory() as directory:
            for name, text in contents.items():
                os.makedirs(os.path.dirname(os.path.join(directory, name)), exist_ok=True)
                with open(os.path.join(directory, name), "w") as file:
                    file.write(text)
            for debian, wheels, named, left in cases:
                with self.subTest(debian=[s.label for s in debian], wheels=[w.requires for w in wheels], named=named):
                    kept = lean.leave_out_setuptools(debian, wheels, named, Files(directory), RUNTIME)
                    self.assertEqual([s.label for s in kept], left)


if __name__ == "__main__":
    unittest.main()
