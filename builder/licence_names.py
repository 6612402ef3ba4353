"""The SPDX identifiers of licences as Debian's copyright files and Python's metadata name them:
Debian's short names, the trove classifiers, the free text of a `License` field, and the form of
an SPDX expression."""

from __future__ import annotations

import email.message
import re

# Debian's short names of licences (machine-readable copyright files) as SPDX identifiers; a
# name not here makes the declared licence NOASSERTION.
SPDX_OF_DEBIAN = {
    "0BSD": "0BSD",
    "Apache-2": "Apache-2.0",
    "Apache-2.0": "Apache-2.0",
    "Artistic": "Artistic-1.0",
    "BSD-2": "BSD-2-Clause",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-2-Clause": "BSD-2-Clause",
    "BSD-3": "BSD-3-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "BSD-3-Clause": "BSD-3-Clause",
    "CC-BY-SA-3.0": "CC-BY-SA-3.0",
    "CC0": "CC0-1.0",  # no version named: CC0 has one
    "CC0-1.0": "CC0-1.0",
    "BSD-4-clause": "BSD-4-Clause",
    "BSD-4-Clause": "BSD-4-Clause",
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
    "Public-Domain": "LicenseRef-public-domain",
    "PUBLIC-DOMAIN": "LicenseRef-public-domain",
    "Zlib": "Zlib",
    "zlib": "Zlib",
    "ZLib": "Zlib",
}

# Classifiers of the licences that name one SPDX identifier ("BSD License" names none: it may be
# any of several).
CLASSIFIER_LICENCES = {
    "License :: OSI Approved :: MIT License": "MIT",
    "License :: OSI Approved :: Apache Software License": "Apache-2.0",
    "License :: OSI Approved :: ISC License (ISCL)": "ISC",
    "License :: OSI Approved :: Python Software Foundation License": "PSF-2.0",
    "License :: OSI Approved :: Mozilla Public License 2.0 (MPL 2.0)": "MPL-2.0",
    "License :: OSI Approved :: GNU Lesser General Public License v2 or later (LGPLv2+)": "LGPL-2.0-or-later",
    "License :: OSI Approved :: GNU Lesser General Public License v3 or later (LGPLv3+)": "LGPL-3.0-or-later",
    "License :: OSI Approved :: GNU General Public License v2 or later (GPLv2+)": "GPL-2.0-or-later",
    "License :: OSI Approved :: GNU General Public License v3 or later (GPLv3+)": "GPL-3.0-or-later",
    "License :: OSI Approved :: The Unlicense (Unlicense)": "Unlicense",
    "License :: OSI Approved :: zlib/libpng License": "Zlib",
}

# The free text of a `License` field that names one licence but is no SPDX expression.
LICENCE_FIELD_NAMES = {
    "apache 2.0": "Apache-2.0",
    "apache 2": "Apache-2.0",
    "apache license 2.0": "Apache-2.0",
    "apache license, version 2.0": "Apache-2.0",
    "apache software license 2.0": "Apache-2.0",
    "mit license": "MIT",
    "the mit license": "MIT",
    "bsd 3-clause": "BSD-3-Clause",
    "3-clause bsd": "BSD-3-Clause",
    "bsd 2-clause": "BSD-2-Clause",
    "mozilla public license 2.0 (mpl 2.0)": "MPL-2.0",
    "isc license": "ISC",
    "psf license": "PSF-2.0",
}

# The identifiers that a `License` field may name as they are: those that the tables above give.
KNOWN_IDENTIFIERS = frozenset(
    word
    for expression in (*SPDX_OF_DEBIAN.values(), *CLASSIFIER_LICENCES.values(), *LICENCE_FIELD_NAMES.values())
    for word in re.split(r"[\s()]+", expression)
    if word and word not in ("AND", "OR", "WITH")
)

# SPDX's own older form of "or later".
OLD_OR_LATER = re.compile(r"((?:L|A)?GPL-[1-3]\.[01])\+")


def spdx_of_debian(name: str) -> str:
    """The SPDX identifier of a Debian short name, or of an SPDX identifier as some copyright
    files write it; empty when there is none."""
    if name in SPDX_OF_DEBIAN:
        return SPDX_OF_DEBIAN[name]
    if (old := OLD_OR_LATER.fullmatch(name)) is not None:
        return old.group(1) + "-or-later"
    return name if name in KNOWN_IDENTIFIERS else ""


IDENTIFIER = r"(?:LicenseRef-[A-Za-z0-9.-]+|[A-Za-z0-9][A-Za-z0-9.-]*\+?)"
TOKEN = re.compile(r"\s*(\(|\)|AND\b|OR\b|WITH\b|" + IDENTIFIER + r")")


def expression_identifiers(text: str) -> list[str] | None:
    """The identifiers of an SPDX expression (`a OR (b AND c WITH d)`), or None when `text` is not
    of that form."""
    tokens: list[str] = []
    position = 0
    text = text.strip()
    while position < len(text):
        found = TOKEN.match(text, position)
        if found is None:
            return None
        tokens.append(found.group(1))
        position = found.end()
    identifiers: list[str] = []
    depth = 0
    expect_operand = True
    for token in tokens:
        if token == "(":
            if not expect_operand:
                return None
            depth += 1
        elif token == ")":
            depth -= 1
            if expect_operand or depth < 0:
                return None
        elif token in ("AND", "OR", "WITH"):
            if expect_operand:
                return None
            expect_operand = True
        else:
            if not expect_operand:
                return None
            identifiers.append(token)
            expect_operand = False
    if expect_operand or depth != 0:
        return None
    return identifiers


def metadata_licence(metadata: email.message.Message) -> str:
    """The SPDX expression that a Python distribution's metadata declares: its
    `License-Expression`; else its `License` field where that names a licence exactly (an SPDX
    expression of known identifiers, or one of the names above); else its licence classifiers,
    joined by AND, since classifiers do not say whether the licences are alternatives; else
    NOASSERTION."""
    expression = str(metadata.get("License-Expression") or "").strip()
    if expression and expression_identifiers(expression) is not None:
        return expression
    field = " ".join(str(metadata.get("License") or "").split())
    if field.lower() in LICENCE_FIELD_NAMES:
        return LICENCE_FIELD_NAMES[field.lower()]
    identifiers = expression_identifiers(field) if field else None
    if identifiers and all(identifier in KNOWN_IDENTIFIERS for identifier in identifiers):
        return field
    found = sorted({CLASSIFIER_LICENCES[c] for c in metadata.get_all("Classifier") or [] if c in CLASSIFIER_LICENCES})
    return " AND ".join(found) if found else "NOASSERTION"
