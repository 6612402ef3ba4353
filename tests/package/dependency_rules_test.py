"""The builder's rules for dependencies, as tables: which wheel tags fit a runtime, which versions
satisfy a specifier, and what environment markers say for the runtime on Linux.

    dependency_rules_test.py PACKAGING_DIR CACHE_DIR

The builder's libraries are brought into CACHE_DIR as a build brings them.
"""

import base64
import contextlib
import hashlib
import os
import sys
import tempfile
import unittest
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # make_wheels.py's wheels
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
import debian_lock  # noqa: E402
import dependencies  # noqa: E402
import make_wheels  # noqa: E402
from errors import BuildError  # noqa: E402

RUNTIME = dependencies.Target(python=(3, 11), python_full="3.11.2", machine="x86_64", glibc=(2, 36))


class Recommends(unittest.TestCase):
    def test_table(self):
        locked = {"python3-blinker", "libssl3"}
        cases = [
            ("", []),
            ("python3-blinker", []),
            ("python3-blinker (>= 1.6)", []),
            ("python3-bs4, python3-html5lib", ["python3-bs4", "python3-html5lib"]),
            ("python3-simplejson | python3-blinker", []),  # one choice of the group is locked
            ("python3-simplejson | python3-ujson (>= 5)", ["python3-simplejson | python3-ujson (>= 5)"]),
            ("libssl3:any, python3-dotenv [amd64]", ["python3-dotenv [amd64]"]),
        ]
        for field, missing in cases:
            with self.subTest(field=field):
                self.assertEqual(debian_lock.left_out(field, locked), missing)


class Tags(unittest.TestCase):
    def test_table(self):
        cases = [
            (("py3", "none", "any"), True),
            (("py2", "none", "any"), False),
            (("py311", "none", "any"), True),
            (("py312", "none", "any"), False),
            (("cp311", "cp311", "linux_x86_64"), True),
            (("cp311", "cp311", "manylinux_2_17_x86_64"), True),
            (("cp311", "cp311", "manylinux2014_x86_64"), True),
            (("cp311", "cp311", "manylinux_2_36_x86_64"), True),
            (("cp311", "cp311", "manylinux_2_38_x86_64"), False),  # a newer C library than the package's
            (("cp311", "cp311", "manylinux_2_17_aarch64"), False),
            (("cp311", "cp311", "musllinux_1_2_x86_64"), False),
            (("cp310", "cp310", "linux_x86_64"), False),
            (("cp312", "cp312", "linux_x86_64"), False),
            (("cp37", "abi3", "manylinux_2_17_x86_64"), True),
            (("cp312", "abi3", "manylinux_2_17_x86_64"), False),  # the stable ABI of a later CPython
            (("cp311", "cp311d", "linux_x86_64"), False),
            (("pp39", "pypy39_pp73", "linux_x86_64"), False),
        ]
        for tags, fits in cases:
            with self.subTest(tags=tags):
                self.assertEqual(RUNTIME.fits(*tags), fits)


class Versions(unittest.TestCase):
    """What the builder adds to the packaging library's reading of versions: a version provided
    counts whether it is a pre-release or not, arbitrary equality compares the text, and what it
    cannot read fails the build. The rest of the specifiers' rules are that
    library's, and its own tests'."""

    def test_table(self):
        cases = [
            ("6.0", ">=5.1", True),
            ("5.0", ">=5.1", False),
            # A pre-release provided satisfies a specifier that names none.
            ("2.0rc1", ">=1.0", True),
            ("1.1.dev1", "!=1.0", True),
            # The specifiers' own rules for pre-releases still hold.
            ("2.0rc1", ">=2.0", False),
            ("2.0rc1", "<2.0", False),  # <V leaves out V's pre-releases
            ("2.0rc1", "<2.0rc2", True),
            ("2.0.dev1", "<2.0a1", True),
            # Arbitrary equality: the text, stripped, not the version it reads as.
            ("1.0rc1", "===1.0rc1", True),
            ("1.0", "===1.0.0", False),
            (" 1.0 ", "===1.0", True),
            # Text that is no version at all.
            ("local-build", "===Local-Build", True),
            ("local", "===1.0", False),
        ]
        for version, specifier, satisfied in cases:
            with self.subTest(version=version, specifier=specifier):
                self.assertEqual(dependencies.version_satisfies(version, specifier), satisfied)

    def test_what_it_cannot_read_fails_the_build(self):
        for version, specifier, error in [("1.0", ">=", "cannot read the version specifier '>='"),
                                          ("1.0", "=>1", "cannot read the version specifier '=>1'"),
                                          ("not a version", ">=1.0", "cannot read the version 'not a version'"),
                                          ("local", "===local,>=1", "cannot read the version 'local'")]:
            with self.subTest(version=version, specifier=specifier), self.assertRaisesRegex(BuildError, error):
                dependencies.version_satisfies(version, specifier)


class Markers(unittest.TestCase):
    def test_table(self):
        cases = [
            ('sys_platform == "win32"', False),
            ('sys_platform == "linux"', True),
            ('extra == "test"', False),
            ('python_version < "3.12"', True),
            ('"3.8" < python_version', True),
            ('python_full_version >= "3.11.3"', False),
            ('python_version >= "3.12" or os_name == "posix"', True),
            ('python_version < "3.12" and (os_name == "nt" or extra == "x")', False),
            ('platform_machine in "x86_64 aarch64"', True),
            ('implementation_name not in "pypy jython"', True),
        ]
        for marker, holds in cases:
            with self.subTest(marker=marker):
                self.assertEqual(dependencies.evaluate_marker(marker, RUNTIME), holds)

    def test_a_marker_it_cannot_read_fails_the_build(self):
        for marker in ('python_version <', 'no_such_variable == "x"', 'python_version @ "3"'):
            with self.subTest(marker=marker), self.assertRaises(BuildError):
                dependencies.evaluate_marker(marker, RUNTIME)


class Requirements(unittest.TestCase):
    def test_table(self):
        # (name, extras, specifier, marker), the marker as the library writes it back.
        cases = [
            ("PyYAML>=5.1", ("PyYAML", (), ">=5.1", "")),
            ("movra-pure (>=1.0)", ("movra-pure", (), ">=1.0", "")),
            ('colorama; sys_platform == "win32"', ("colorama", (), "", 'sys_platform == "win32"')),
            ("requests[socks, Security] >=2.0 ; extra == 'x'", ("requests", ("security", "socks"), ">=2.0", 'extra == "x"')),
        ]
        for text, parsed in cases:
            with self.subTest(text=text):
                requirement = dependencies.parse_requirement(text)
                self.assertEqual((requirement.name, tuple(sorted(e.lower() for e in requirement.extras)),
                                  str(requirement.specifier), str(requirement.marker or "")), parsed)

    def test_a_requirement_it_cannot_read_fails_the_build(self):
        for text in ("requests >=", "[socks] requests", "requests; python_version <"):
            with self.subTest(text=text), self.assertRaises(BuildError):
                dependencies.parse_requirement(text)


def source(name, version="1.0", requires=(), files=()):
    return dependencies.Source(f"{name}.whl", name, version, files={f: f for f in files},
                               requires=list(requires))


class Sources(unittest.TestCase):
    def test_an_extra_adds_what_the_provider_asks_for_it(self):
        web = source("web", requires=['socks-lib; extra == "socks"'])
        proxied = source("web", requires=['socks-lib; extra == "socks_proxy"'])
        for sources, accepted in [
            ([source("app", requires=["web"]), web], True),
            ([source("app", requires=["web[socks]"]), web], False),
            ([source("app", requires=["web[socks]"]), web, source("socks-lib")], True),
            # The extra asked for and the marker's literal are both names, compared normalised.
            ([source("app", requires=["web[socks_proxy]"]), proxied], False),
            ([source("app", requires=["web[Socks.Proxy]"]), proxied], False),
            ([source("app", requires=["web[socks-proxy]"]), proxied, source("socks-lib")], True),
            ([source("app", requires=["web"]), proxied], True),
        ]:
            with self.subTest(sources=[s.name for s in sources]):
                if accepted:
                    dependencies.check_sources(sources, RUNTIME)
                else:
                    with self.assertRaises(BuildError):
                        dependencies.check_sources(sources, RUNTIME)

    def test_parts_of_a_namespace_package_may_come_from_two_sources_a_module_may_not(self):
        cases = [
            (["ns/api/a.py"], ["ns/rpc/b.py"], True),
            (["ns/__init__.py", "ns/api/a.py"], ["ns/rpc/b.py"], False),
            (["ns/api/a.py"], ["ns/api/a.py"], False),
            (["mod.py"], ["mod/__init__.py"], False),
            (["mod.cpython-311-x86_64-linux-gnu.so"], ["mod.py"], False),
        ]
        for first, second, accepted in cases:
            with self.subTest(first=first, second=second):
                sources = [source("one", files=first), source("two", files=second)]
                if accepted:
                    dependencies.check_sources(sources, RUNTIME)
                else:
                    with self.assertRaises(BuildError):
                        dependencies.check_sources(sources, RUNTIME)


def write_wheel(directory, metadata, licence_file):
    """A pure wheel movra_lic-1.0 with the metadata lines given, and LICENSE or not."""
    dist_info = "movra_lic-1.0.dist-info"
    entries = {
        "movra_lic/__init__.py": b"",
        f"{dist_info}/METADATA": "\n".join(["Metadata-Version: 2.1", "Name: movra-lic", "Version: 1.0",
                                            *metadata, ""]).encode(),
        f"{dist_info}/WHEEL": b"Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    if licence_file:
        entries[f"{dist_info}/licenses/LICENSE"] = b"MIT License\n"
    record = "".join(f"{name},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},"
                     f"{len(data)}\n" for name, data in entries.items()) + f"{dist_info}/RECORD,,\n"
    path = os.path.join(directory, "movra_lic-1.0-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in [*entries.items(), (f"{dist_info}/RECORD", record.encode())]:
            archive.writestr(name, data)
    return path


class WheelLicences(unittest.TestCase):
    def test_table(self):
        mit = ["License-Expression: MIT"]
        classifier = ["Classifier: License :: OSI Approved :: Apache Software License"]
        # (metadata, licence file, strict, accepted, the licence recorded, licence files)
        cases = [
            (mit, True, False, True, "MIT", ["LICENSE"]),
            (mit, True, True, True, "MIT", ["LICENSE"]),
            (mit, False, False, True, "MIT", []),  # packaged, with a warning
            (classifier, False, False, True, "Apache-2.0", []),
            ([], False, False, True, "NOASSERTION", []),
            (mit, False, True, False, None, None),  # the strict setting refuses it
        ]
        for metadata, licence_file, strict, accepted, licence, files in cases:
            with self.subTest(metadata=metadata, licence_file=licence_file, strict=strict), \
                    tempfile.TemporaryDirectory() as directory:
                path = write_wheel(directory, metadata, licence_file)
                if not accepted:
                    with self.assertRaisesRegex(BuildError, "carries no licence file"):
                        dependencies.read_wheel(path, RUNTIME, strict_licences=strict)
                    continue
                with self.assertLogs("package.py", "WARNING") if not licence_file else contextlib.nullcontext():
                    wheel = dependencies.read_wheel(path, RUNTIME, strict_licences=strict)
                self.assertEqual((wheel.licence, sorted(wheel.licence_files)), (licence, files))


TAG = "cp311"
PLATFORM = "linux_x86_64"


def good(directory):
    """The test package's pure wheel, which requires PyYAML."""
    make_wheels.write_wheel(f"{directory}/movra_pure-1.0-py3-none-any.whl", "movra_pure", "1.0", "py3-none-any",
                            {"movra_pure/__init__.py": b""}, requires=["PyYAML>=5.1", 'colorama; sys_platform == "win32"'])


# The inputs that the builder refuses, each as make_wheels.py writes it beside the good wheel:
# (name, the wheel's file name, write_wheel's other arguments, what the error line holds).
REFUSED = [
    ("another Python version", f"movra_old-1.0-cp39-cp39-{PLATFORM}.whl",
     dict(name="movra_old", version="1.0", tag=f"cp39-cp39-{PLATFORM}", files={"movra_old/__init__.py": b""},
          pure=False),
     f"movra_old-1.0-cp39-cp39-{PLATFORM}.whl is for CPython 3.9; ABI cp39; platform {PLATFORM}; this runtime is "
     f"CPython 3.11 (cp311) on linux x86_64 with glibc 2.36"),
    ("another architecture", f"movra_arm-1.0-{TAG}-{TAG}-manylinux_2_17_riscv64.whl",
     dict(name="movra_arm", version="1.0", tag=f"{TAG}-{TAG}-manylinux_2_17_riscv64",
          files={"movra_arm/__init__.py": b""}, pure=False),
     f"movra_arm-1.0-{TAG}-{TAG}-manylinux_2_17_riscv64.whl is for CPython 3.11; ABI {TAG}; platform "
     f"manylinux_2_17_riscv64; this runtime is CPython 3.11 (cp311) on linux x86_64 with glibc 2.36"),
    ("a newer C library", f"movra_new-1.0-{TAG}-{TAG}-manylinux_2_38_x86_64.whl",
     dict(name="movra_new", version="1.0", tag=f"{TAG}-{TAG}-manylinux_2_38_x86_64",
          files={"movra_new/__init__.py": b""}, pure=False),
     f"movra_new-1.0-{TAG}-{TAG}-manylinux_2_38_x86_64.whl is for CPython 3.11; ABI {TAG}; platform "
     f"manylinux_2_38_x86_64; this runtime is CPython 3.11 (cp311) on linux x86_64 with glibc 2.36"),
    ("an entry outside its root", "movra_escape-1.0-py3-none-any.whl",
     dict(name="movra_escape", version="1.0", tag="py3-none-any",
          files={"movra_escape/__init__.py": b"", "movra_escape/../../evil.py": b"print('escaped')\n"}),
     "movra_escape-1.0-py3-none-any.whl: movra_escape/../../evil.py points outside the wheel's root or is no file"),
    ("an absolute data entry", "movra_abs-1.0-py3-none-any.whl",
     dict(name="movra_abs", version="1.0", tag="py3-none-any",
          files={"movra_abs/__init__.py": b"", "movra_abs-1.0.data/purelib//tmp/movra-escaped.py": b""}),
     "movra_abs-1.0-py3-none-any.whl: movra_abs-1.0.data/purelib//tmp/movra-escaped.py points outside the wheel's "
     "root or is no file"),
    ("metadata naming another distribution", "movra_named-1.0-py3-none-any.whl",
     dict(name="movra_named", version="1.0", tag="py3-none-any", files={"movra_named/__init__.py": b""},
          metadata_name="../../escaped"),
     "movra_named-1.0-py3-none-any.whl: its metadata names the distribution '../../escaped', not the one its file "
     "name does"),
    ("a link", "movra_link-1.0-py3-none-any.whl",
     dict(name="movra_link", version="1.0", tag="py3-none-any", files={"movra_link/__init__.py": b""},
          links=[("movra_link/passwd", "/etc/passwd")]),
     "movra_link-1.0-py3-none-any.whl: movra_link/passwd is a symbolic link; a wheel's entries must be files"),
    ("a requirement nothing provides", "movra_needy-1.0-py3-none-any.whl",
     dict(name="movra_needy", version="1.0", tag="py3-none-any", files={"movra_needy/__init__.py": b""},
          requires=["movra-absent>=2"]),
     "movra_needy-1.0-py3-none-any.whl requires movra-absent>=2, which no wheel or Debian package provides"),
    ("a requirement of another version", "movra_picky-1.0-py3-none-any.whl",
     dict(name="movra_picky", version="1.0", tag="py3-none-any", files={"movra_picky/__init__.py": b""},
          requires=["PyYAML>=7"]),
     "movra_picky-1.0-py3-none-any.whl requires PyYAML>=7, but python3-yaml provides PyYAML 6.0"),
    ("a module from two sources", "movra_yaml-1.0-py3-none-any.whl",
     dict(name="movra_yaml", version="1.0", tag="py3-none-any", files={"yaml/__init__.py": b""}),
     "yaml comes from two sources: movra_yaml-1.0-py3-none-any.whl and python3-yaml"),
]


def read_and_check(directory):
    """The wheels of `directory` and Debian's python3-yaml, read and checked as the build does."""
    wheels = [dependencies.read_wheel(os.path.join(directory, name), RUNTIME)
              for name in sorted(os.listdir(directory))]
    yaml = dependencies.Source("python3-yaml", "PyYAML", "6.0", files={"yaml/__init__.py": "/usr/lib/python3/x"})
    dependencies.check_sources(wheels + [yaml], RUNTIME)
    return wheels


class RefusedInputs(unittest.TestCase):
    def test_the_good_wheel_is_taken(self):
        with tempfile.TemporaryDirectory() as directory:
            good(directory)
            self.assertEqual([wheel.name for wheel in read_and_check(directory)], ["movra_pure"])

    def test_table(self):
        for name, file_name, arguments, error in REFUSED:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                good(directory)
                make_wheels.write_wheel(os.path.join(directory, file_name), **arguments)
                with self.assertRaises(BuildError) as raised:
                    read_and_check(directory)
                self.assertEqual(str(raised.exception), error)


if __name__ == "__main__":
    unittest.main()
