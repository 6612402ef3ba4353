"""The builder's rules for declared licences, as tables: which paragraphs of a machine-readable
copyright file speak for the files that a package ships, and how a Python distribution's metadata
names its licence in SPDX's terms.

    licence_rules_test.py PACKAGING_DIR CACHE_DIR
"""

import email.parser
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
import licence_names  # noqa: E402
import licences  # noqa: E402

FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"


def copyright_file(*paragraphs):
    """A machine-readable copyright file of (Files, License) paragraphs."""
    return FORMAT + "\n".join(f"Files: {files}\nCopyright: someone\nLicense: {licence}\n"
                              for files, licence in paragraphs)


SITE = "/usr/lib/python3/dist-packages"
# A Python package as Debian ships one: its modules, its metadata and its doc directory.
PYTHON_FILES = [f"{SITE}/certifi/__init__.py", f"{SITE}/certifi/cacert.pem",
                f"{SITE}/certifi-2022.9.24.egg-info/PKG-INFO", "/usr/share/doc/python3-certifi/copyright"]
# A C library: the object and its doc directory; its sources do not ship.
LIBRARY_FILES = ["/usr/lib/x86_64-linux-gnu/libexample.so.1.2", "/usr/share/doc/libexample1/copyright"]


class ShippedParagraphs(unittest.TestCase):
    def test_table(self):
        cases = [
            # (copyright file, the files shipped, the licence, the reason's words)
            # debian/ never counts, whatever the order of the paragraphs.
            (copyright_file(("*", "MPL-2"), ("debian/*", "GPL-2")), PYTHON_FILES, "MPL-2.0", ""),
            (copyright_file(("debian/*", "GPL-2"), ("*", "MPL-2")), PYTHON_FILES, "MPL-2.0", ""),
            # Not even for a shipped file below a directory of that name.
            (copyright_file(("*", "MPL-2"), ("debian/*", "GPL-2")), [*PYTHON_FILES, f"{SITE}/certifi/debian/x.py"],
             "MPL-2.0", ""),
            # A paragraph of the source tree's docs/ or tests/: none of it ships.
            (copyright_file(("*", "Expat"), ("docs/_themes/*", "BSD-3-clause"), ("tests/*", "GPL-3+")),
             PYTHON_FILES, "MIT", ""),
            # A module's own paragraph matches its installed path by the path's tail.
            (copyright_file(("*", "Expat"), ("certifi/cacert.pem", "MPL-2")), PYTHON_FILES, "MIT AND MPL-2.0", ""),
            # The last paragraph that matches a file is the one that speaks for it.
            (copyright_file(("certifi/*", "MPL-2"), ("*", "Expat")), PYTHON_FILES, "MIT", ""),
            # A tail matches at a directory boundary only: xcertifi/ is not certifi/.
            (copyright_file(("*", "Expat"), ("ertifi/*", "GPL-2")), PYTHON_FILES, "MIT", ""),
            # A choice of licences stays one in the conjunction.
            (copyright_file(("*", "Apache-2.0 or BSD-3-clause"), ("certifi/*.pem", "MPL-2")), PYTHON_FILES,
             "(Apache-2.0 OR BSD-3-Clause) AND MPL-2.0", ""),
            (copyright_file(("*", "BSD-3-clause and PSF-2"), ("certifi/*", "BSD-3-clause")), PYTHON_FILES,
             "BSD-3-Clause AND PSF-2.0", ""),
            # A compiled library: only `*` speaks for the object, not its sources' paragraphs.
            (copyright_file(("*", "LGPL-2.1+"), ("src/*.c", "GPL-2+"), ("debian/*", "GPL-2+")),
             LIBRARY_FILES, "LGPL-2.1-or-later", ""),
            # SPDX's own identifiers and its older "+" in a copyright file.
            (copyright_file(("*", "GPL-3.0+")), LIBRARY_FILES, "GPL-3.0-or-later", ""),
            (copyright_file(("*", "BSD-4-Clause")), LIBRARY_FILES, "BSD-4-Clause", ""),
            # What it cannot say, with the reason.
            (copyright_file(("*", "Apache")), PYTHON_FILES, "NOASSERTION", "\"Apache\", which has no SPDX"),
            (copyright_file(("src/*.c", "LGPL-2.1"), ("debian/*", "LGPL-2.1+")), LIBRARY_FILES, "NOASSERTION",
             "no Files paragraph"),
            ("This package was debianized by someone.\nIt is under the GPL.\n", LIBRARY_FILES, "NOASSERTION",
             "not machine-readable"),
        ]
        for text, shipped, licence, why in cases:
            with self.subTest(text=text, shipped=shipped):
                found, reason = licences.shipped_licence(text, shipped)
                self.assertEqual(found, licence)
                if why:
                    self.assertIn(why, reason)
                else:
                    self.assertEqual(reason, "")


def metadata(*lines):
    return email.parser.Parser().parsestr("\n".join(["Metadata-Version: 2.1", "Name: example", "Version: 1.0",
                                                      *lines, ""]))


class MetadataLicences(unittest.TestCase):
    def test_table(self):
        apache = "Classifier: License :: OSI Approved :: Apache Software License"
        bsd = "Classifier: License :: OSI Approved :: BSD License"
        cases = [
            # (metadata lines, the licence)
            (["License-Expression: Apache-2.0 OR BSD-2-Clause", "License: MIT"], "Apache-2.0 OR BSD-2-Clause"),
            (["License-Expression: Apache-2.0 OR", "License: MIT"], "MIT"),  # no expression: the next field
            (["License: BSD-3-Clause OR Apache-2.0", apache, bsd], "BSD-3-Clause OR Apache-2.0"),
            (["License: Apache 2.0", apache], "Apache-2.0"),
            (["License: MPL-2.0"], "MPL-2.0"),
            (["License: BSD-3-Clause"], "BSD-3-Clause"),
            # Free text that names no one licence: the classifiers, joined by AND.
            (["License: LGPL",
              "Classifier: License :: OSI Approved :: GNU Lesser General Public License v2 or later (LGPLv2+)"],
             "LGPL-2.0-or-later"),
            (["License: see LICENSE", apache, "Classifier: License :: OSI Approved :: MIT License"],
             "Apache-2.0 AND MIT"),
            (["License: BSD", bsd], "NOASSERTION"),  # "BSD" is any of several
            (["License: UNKNOWN"], "NOASSERTION"),
            ([], "NOASSERTION"),
        ]
        for lines, licence in cases:
            with self.subTest(lines=lines):
                self.assertEqual(licence_names.metadata_licence(metadata(*lines)), licence)


class DebianPythonPackages(unittest.TestCase):
    """A Python package whose copyright file gives nothing usable takes its metadata's licence."""

    def test_table(self):
        requests = "Metadata-Version: 2.1\nName: requests\nVersion: 2.28.1\nLicense: Apache 2.0\n"
        cases = [
            # (copyright file, metadata texts, the licence, the reason's words)
            (copyright_file(("*", "Apache"), ("debian/*", "Apache")), [requests], "Apache-2.0", ""),
            # The copyright file's licence, where it has one, stands.
            (copyright_file(("*", "Expat")), [requests], "MIT", ""),
            (copyright_file(("*", "Apache")), ["Metadata-Version: 2.1\nName: x\nLicense: UNKNOWN\n"], "NOASSERTION",
             "nor does its Python metadata"),
            (copyright_file(("*", "Apache")), [], "NOASSERTION", "\"Apache\""),
        ]
        for text, texts, licence, why in cases:
            with self.subTest(text=text, texts=texts):
                found, reason = licences.declared("python3-example", text, PYTHON_FILES, texts)
                self.assertEqual(found, licence)
                if why:
                    self.assertIn(why, reason)
                else:
                    self.assertEqual(reason, "")

    def test_the_reviewed_tables_come_first(self):
        for package, licence in [("libc6", "LGPL-2.1-or-later"), ("gcc-12", "GPL-3.0-or-later"),
                                 ("python3.11-minimal", "Python-2.0"),
                                 # The cross toolchain's, as the native packages of its sources.
                                 ("gcc-12-aarch64-linux-gnu", "GPL-3.0-or-later"),
                                 ("gcc-12-aarch64-linux-gnu-base", "GPL-3.0-or-later"),
                                 ("libc6-dev-arm64-cross", "LGPL-2.1-or-later"),
                                 ("libstdc++6-arm64-cross", "GPL-3.0-or-later WITH GCC-exception-3.1")]:
            with self.subTest(package=package):
                self.assertEqual(licences.declared(package, copyright_file(("*", "Expat")), LIBRARY_FILES),
                                 (licence, ""))


class DebianShortNames(unittest.TestCase):
    def test_table(self):
        cases = [
            # (a licence synopsis of a copyright file, its SPDX expression or None)
            ("Expat", "MIT"),
            ("GPL-2+", "GPL-2.0-or-later"),
            ("GPL-2", "GPL-2.0-only"),
            ("LGPL-2.1+", "LGPL-2.1-or-later"),
            ("GPL", "GPL-1.0-or-later"),  # no version: any
            ("CC0", "CC0-1.0"),
            ("public-domain", "LicenseRef-public-domain"),
            ("zlib", "Zlib"),
            ("GPL-3+ with GCC-Runtime-3.1 exception", "GPL-3.0-or-later WITH GCC-exception-3.1"),
            # SPDX's own identifiers as some files write them, and its older "+".
            ("Apache-2.0", "Apache-2.0"),
            ("LGPL-2.0+", "LGPL-2.0-or-later"),
            ("AGPL-3.0+", "AGPL-3.0-or-later"),
            ("GPL-2.0+", "GPL-2.0-or-later"),
            # Joined by `or` and `and` in either case, the choice kept.
            ("GPL-2+ or Artistic", "GPL-2.0-or-later OR Artistic-1.0"),
            ("BSD-3-clause AND Expat", "BSD-3-Clause AND MIT"),
            ("MPL-2 Or LGPL-2.1+", "MPL-2.0 OR LGPL-2.1-or-later"),
            # A name with no SPDX identifier here makes the whole synopsis none.
            ("Apache", None),
            ("BSD", None),
            ("GPL-2+ or Artistic-dist", None),
            ("expat", None),  # the short names' case counts
            ("GPL-4+", None),
        ]
        for synopsis, spdx in cases:
            with self.subTest(synopsis=synopsis):
                self.assertEqual(licences.spdx_of_synopsis(synopsis), spdx)

    def test_the_reviewed_licences_of_the_runtimes_packages(self):
        # Written out from the packages' copyright files, as the builder's table was reviewed.
        for package, licence in [("libbz2-1.0", "bzip2-1.0.6"), ("liblzma5", "0BSD"), ("libuuid1", "BSD-3-Clause"),
                                 ("libgcc-s1", "GPL-3.0-or-later WITH GCC-exception-3.1"),
                                 ("ca-certificates", "MPL-2.0"), ("python3.13", "Python-2.0"),
                                 ("libpython3.11-stdlib", "Python-2.0"), ("python3.11-venv", "Python-2.0"),
                                 ("libasan8", "NCSA"), ("binutils-x86-64-linux-gnu", "GPL-3.0-or-later")]:
            with self.subTest(package=package):
                self.assertEqual(licences.declared(package, copyright_file(("*", "GPL-2")), LIBRARY_FILES),
                                 (licence, ""))
        # A name that merely starts like one of them takes its copyright file's.
        for package in ("libc6-dbg", "python3-example", "python3.11-dev"):
            with self.subTest(package=package):
                self.assertEqual(licences.declared(package, copyright_file(("*", "GPL-2")), LIBRARY_FILES),
                                 ("GPL-2.0-only", ""))


class Expressions(unittest.TestCase):
    def test_table(self):
        cases = [
            ("MIT", ["MIT"]),
            ("(MIT OR Apache-2.0) AND BSD-3-Clause", ["MIT", "Apache-2.0", "BSD-3-Clause"]),
            ("GPL-3.0-or-later WITH GCC-exception-3.1", ["GPL-3.0-or-later", "GCC-exception-3.1"]),
            ("LicenseRef-public-domain", ["LicenseRef-public-domain"]),
            ("MIT OR", None),
            ("(MIT", None),
            ("MIT Apache-2.0", None),
            ("Apache License, Version 2.0", None),
            ("", None),
        ]
        for text, identifiers in cases:
            with self.subTest(text=text):
                self.assertEqual(licence_names.expression_identifiers(text), identifiers)


if __name__ == "__main__":
    unittest.main()
