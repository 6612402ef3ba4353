"""The licences that the package redistributes: each Debian package's copyright file, each
wheel's licence files and the project's own licence, under licenses/; and the SPDX expression
that each Debian package declares, for the SBOM and the summary."""

from __future__ import annotations

import logging
import os
import re
import warnings
from typing import Optional, cast

import dependencies
from debian import copyright
from debian_inputs import System
from errors import fail
from provenance import PROJECT, Provenance

LICENSES = "licenses"

# python-debian tells, as warnings, of the deviations that it mends as it reads (an old Format
# URL, say); they are no news to the builder's user.
logging.getLogger("debian").setLevel(logging.ERROR)

# Debian's short names of licences (machine-readable copyright files) as SPDX identifiers; a
# name not here makes the declared licence NOASSERTION.
SPDX_OF_DEBIAN = {
    "0BSD": "0BSD",
    "Apache-2": "Apache-2.0",
    "Apache-2.0": "Apache-2.0",
    "Artistic": "Artistic-1.0",
    "BSD-2": "BSD-2-Clause",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3": "BSD-3-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "BSD-3-Clause": "BSD-3-Clause",
    "CC-BY-SA-3.0": "CC-BY-SA-3.0",
    "CC0": "CC0-1.0",  # no version named: CC0 has one
    "CC0-1.0": "CC0-1.0",
    "BSD-4-clause": "BSD-4-Clause",
    "Expat": "MIT",
    "FSFAP": "FSFAP",
    "GPL": "GPL-1.0-or-later",  # no version named: any version
    "GPL-1+": "GPL-1.0-or-later",
    "GPL-2": "GPL-2.0-only",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3": "GPL-3.0-only",
    "GPL-3+": "GPL-3.0-or-later",
    "GPL-3+ with GCC-Runtime-3.1 exception": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "ISC": "ISC",
    "LGPL": "LGPL-2.0-or-later",  # no version named: any version
    "LGPL-2": "LGPL-2.0-only",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1": "LGPL-2.1-only",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "LGPL-3": "LGPL-3.0-only",
    "LGPL-3+": "LGPL-3.0-or-later",
    "MIT": "MIT",
    "MPL-1.1": "MPL-1.1",
    "MPL-2": "MPL-2.0",
    "MPL-2.0": "MPL-2.0",
    "PSF-2": "PSF-2.0",
    "Python": "Python-2.0",
    "X11": "X11",
    "public-domain": "LicenseRef-public-domain",
    "PUBLIC-DOMAIN": "LicenseRef-public-domain",
    "Zlib": "Zlib",
    "zlib": "Zlib",
    "ZLib": "Zlib",
}
def declared_licence(copyright_text: str) -> str:
    """The SPDX expression of a machine-readable copyright file: every licence that one of its
    Files paragraphs names, joined by AND, since the shipped files may come under any of them."""
    expressions = set()
    for synopsis in files_licences(copyright_text) or []:
        words = re.split(r"\s+(or|and)\s+", synopsis.strip(), flags=re.IGNORECASE)
        spdx = [word.upper() if word.lower() in ("or", "and") else SPDX_OF_DEBIAN.get(word, "") for word in words]
        if "" in spdx:
            return "NOASSERTION"
        expressions.add(" ".join(spdx) if len(spdx) == 1 else "(" + " ".join(spdx) + ")")
    return " AND ".join(sorted(expressions)) if expressions else "NOASSERTION"


def files_licences(copyright_text: str) -> list[str] | None:
    """The licence synopsis of each Files paragraph of a machine-readable copyright file; None
    when the file is not one."""
    try:
        with warnings.catch_warnings():
            # A deviation from the format is no reason to stop the build; the licences still count.
            warnings.simplefilter("ignore")
            parsed = copyright.Copyright(copyright_text.splitlines(), strict=False)
    except (copyright.Error, ValueError):
        return None
    if not parsed.header.known_format():
        return None
    # Its fields are typed as their descriptors; the value is a License.
    licences = [cast(Optional[copyright.License], paragraph.license) for paragraph in parsed.all_files_paragraphs()]
    return [licence.synopsis for licence in licences if licence is not None]


# The runtime's packages whose copyright file is not machine-readable, or names the licences of
# its whole source tree in names that are not SPDX's: the licence of what the binary package ships,
# as its copyright file states it (reviewed against bookworm's and trixie's files).
RUNTIME_LICENCES = {
    # "Files: *" of glibc, the libraries' own licence; the other paragraphs are the source tree's
    # other ports, programs and tests.
    "libc6": "LGPL-2.1-or-later",
    # libxcrypt: "The overall license ... LGPL v2.1 or later", with files under 0-, 2- and 3-clause
    # BSD and one in the public domain.
    "libcrypt1": "LGPL-2.1-or-later AND 0BSD AND BSD-2-Clause AND BSD-3-Clause AND LicenseRef-public-domain",
    # "Files: *", BSD-variant: bzip2's own licence; GPL-2 is that of debian/.
    "libbz2-1.0": "bzip2-1.0.6",
    # "Files: *" of XZ Utils (liblzma); lib/ and the programs are not in this package.
    "liblzma5": "0BSD",
    # util-linux's "Files: libuuid/*".
    "libuuid1": "BSD-3-Clause",
    # GCC's copyright file: its runtime libraries, libgcc and libstdc++ among them, are GPL v3 or
    # later with the GCC Runtime Library Exception 3.1.
    "libgcc-s1": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libstdc++6": "GPL-3.0-or-later WITH GCC-exception-3.1",
    # setuptools "re-licensed in 19.5 with a MIT license", its vendored packaging Apache-2.0.
    "python3-setuptools-whl": "MIT AND Apache-2.0",
}
# CPython's packages of every version (python3.X-minimal, libpython3.X-minimal and -stdlib,
# python3.X-venv): "the Python license", the PSF's with its history (CNRI, BeOpen).
PYTHON_PACKAGE = re.compile(r"(lib)?python3\.[0-9]+(-minimal|-stdlib|-venv)?")
PYTHON_LICENCE = "Python-2.0"


def declared(package: str, copyright_text: str) -> str:
    """The SPDX expression that a Debian package declares: the builder's reviewed one for the
    runtime's packages, else its machine-readable copyright file's, else NOASSERTION."""
    if package in RUNTIME_LICENCES:
        return RUNTIME_LICENCES[package]
    if PYTHON_PACKAGE.fullmatch(package):
        return PYTHON_LICENCE
    return declared_licence(copyright_text)


def copy_licences(system: System, staging: str, packages: set[str], project_licence: str,
                  wheels: list[dependencies.Source], provenance: Provenance) -> dict[str, str]:
    """Copies them, and returns the SPDX expression that each Debian package declares."""
    declared_by = {}
    for package in sorted(packages):
        name = f"/usr/share/doc/{package}/copyright"
        # The doc directory may be a link to that of the package it was built with.
        real = system.resolve(name)
        if real is None:
            fail(f"the package {package} has no copyright file ({name})")
        source = system.source_of(real)
        provenance.copy(source, os.path.join(staging, LICENSES, package, "copyright"), package)
        with open(source, encoding="utf-8", errors="replace") as file:
            declared_by[package] = declared(package, file.read())
    provenance.copy(project_licence, os.path.join(staging, LICENSES, PROJECT, "LICENSE"), PROJECT)
    for wheel in wheels:
        for path in dependencies.wheel_licence_texts(wheel, os.path.join(staging, LICENSES)):
            provenance.record(path, dependencies.wheel_key(wheel))
    return declared_by
