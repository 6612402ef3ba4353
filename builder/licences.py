"""The licences that the package redistributes: each Debian package's copyright file, each
wheel's licence files and the project's own licence, under licenses/; and the SPDX expression
that each Debian package declares, the toolchain's included, for the SBOM and the summary, with
the reason for each that declares none."""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import email.parser
import hashlib
import json
import logging
import os
import re
import subprocess
import tarfile
import warnings
from collections.abc import Iterable
from typing import Optional, cast

import atomic
import dependencies
import licence_names
from debian import copyright
from debian_lock import Record
from debian_system import System, canonical
from download_cache import Cache
from errors import fail
from provenance import PROJECT, Provenance

LICENSES = "licenses"

# python-debian tells, as warnings, of the deviations that it mends as it reads (an old Format
# URL, say); they are no news to the builder's user.
logging.getLogger("debian").setLevel(logging.ERROR)

# A Files paragraph of debian/ speaks for the packaging, which no binary package ships.
PACKAGING_FILES = "debian/"
# Where a Debian Python package's distribution metadata lies: PKG-INFO or METADATA of its
# .egg-info or .dist-info directory, or an .egg-info file that is itself the metadata.
PYTHON_SITE = "/usr/lib/python3/dist-packages/"
METADATA = re.compile(r"[^/]+\.(egg-info|dist-info)/(PKG-INFO|METADATA)|[^/]+\.egg-info")
NOASSERTION = "NOASSERTION"
BUILDER = os.path.dirname(os.path.abspath(__file__))


@dataclasses.dataclass
class Declared:
    """The SPDX expression that each package declares, and for each NOASSERTION the reason."""

    licences: dict[str, str] = dataclasses.field(default_factory=dict)
    why: dict[str, str] = dataclasses.field(default_factory=dict)

    def add(self, package: str, licence: tuple[str, str]) -> None:
        self.licences[package] = licence[0]
        if licence[0] == NOASSERTION:
            self.why[package] = licence[1]


def files_paragraphs(copyright_text: str) -> list[tuple[re.Pattern[str], str | None]] | None:
    """Each Files paragraph of a machine-readable copyright file that is not of debian/, in order:
    a pattern of the installed paths that it speaks for, and its licence synopsis (None where it
    names none); None when the file is not machine-readable. Its patterns name paths of the
    source tree, which a package installs deeper down (requests/* as
    /usr/lib/python3/dist-packages/requests/...), so a pattern matches an installed path's tail at
    a directory boundary; a compiled object's sources do not ship, so the paragraph of `*` speaks
    for it."""
    try:
        with warnings.catch_warnings():
            # A deviation from the format is no reason to stop the build; the licences still count.
            warnings.simplefilter("ignore")
            parsed = copyright.Copyright(copyright_text.splitlines(), strict=False)
    except (copyright.Error, ValueError):
        return None
    if not parsed.header.known_format():
        return None
    paragraphs = []
    for paragraph in parsed.all_files_paragraphs():
        bodies = []
        for glob in paragraph.files:
            if glob.startswith(PACKAGING_FILES):
                continue
            try:
                # One glob at a time: the library joins several into one alternation that only its
                # last one anchors.
                bodies.append(copyright.globs_to_re([glob]).pattern)
            except copyright.MachineReadableFormatError:
                continue
        if not bodies:
            continue
        # Its fields are typed as their descriptors; the value is a License.
        licence = cast(Optional[copyright.License], paragraph.license)
        synopsis = licence.synopsis.strip() if licence is not None and licence.synopsis else None
        paragraphs.append((re.compile(r"(?:.*/)?(?:" + "|".join(bodies) + ")", re.DOTALL), synopsis))
    return paragraphs


def spdx_of_synopsis(synopsis: str) -> str | None:
    """A synopsis of Debian's short names joined by `or` and `and` as an SPDX expression, or None
    when one of its names has no SPDX identifier here."""
    words = re.split(r"\s+(or|and)\s+", synopsis, flags=re.IGNORECASE)
    spdx = [word.upper() if word.lower() in ("or", "and") else licence_names.spdx_of_debian(word) for word in words]
    if "" in spdx:
        return None
    return " ".join(spdx)


def shipped_licence(copyright_text: str, shipped: Iterable[str]) -> tuple[str, str]:
    """The SPDX expression of the Files paragraphs that speak for the files a package ships (for
    each file the last paragraph that matches it), joined by AND; or NOASSERTION and the reason."""
    paragraphs = files_paragraphs(copyright_text)
    if paragraphs is None:
        return NOASSERTION, "its copyright file is not machine-readable"
    synopses: set[str | None] = set()
    for path in shipped:
        relative = path.lstrip("/")
        for pattern, synopsis in reversed(paragraphs):
            if pattern.match(relative):
                synopses.add(synopsis)
                break
    if not synopses:
        return NOASSERTION, "no Files paragraph of its copyright file matches a file that it ships"
    if None in synopses:
        return NOASSERTION, "a Files paragraph of its copyright file that matches a shipped file names no licence"
    expressions = set()
    for synopsis in sorted(cast(set[str], synopses)):
        spdx = spdx_of_synopsis(synopsis)
        if spdx is None:
            return NOASSERTION, f"its copyright file names the licence \"{synopsis}\", which has no SPDX identifier here"
        expressions.add(spdx)
    return joined(expressions), ""


def joined(expressions: Iterable[str]) -> str:
    """Expressions that all hold, as one: the terms of those that are conjunctions alone, the
    others in parentheses."""
    distinct = set(expressions)
    if len(distinct) == 1:
        return distinct.pop()
    terms = set()
    for expression in distinct:
        if " OR " in expression:
            terms.add(f"({expression})")
        else:
            terms.update(expression.replace("(", "").replace(")", "").split(" AND "))
    return " AND ".join(sorted(terms))


def metadata_licence(metadata_texts: Iterable[str]) -> str:
    """What the Python metadata that a package ships declares (each distribution's licence, joined
    by AND), or NOASSERTION."""
    found = {licence_names.metadata_licence(email.parser.Parser().parsestr(text)) for text in metadata_texts}
    found.discard(NOASSERTION)
    return joined(found) if found else NOASSERTION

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
    # The image's trust store holds only certificates, which Debian's build makes from "Files:
    # mozilla/certdata.txt" (MPL-2.0); "Files: mozilla/*" (GPL-2+) is the source tree's converter.
    "ca-certificates": "MPL-2.0",
}
# The toolchain's packages whose copyright file is not machine-readable or names no file that they
# ship, as their copyright files state it (reviewed against bookworm's).
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
TOOLCHAIN_LICENCES = {
    # GCC's compilers and its base package: "GCC is free software ... either version 3, or ... any
    # later version."
    **dict.fromkeys(("cpp-12", "gcc-12", "g++-12", "gcc-12-base", "libcc1-0"), "GPL-3.0-or-later"),
    # Its runtime libraries: GPL v3 or later with the GCC Runtime Library Exception 3.1;
    # libgcc-12-dev holds the sanitizers' static libraries too.
    **dict.fromkeys(("libstdc++-12-dev", "libatomic1", "libgomp1", "libitm1"), GCC_RUNTIME),
    "libgcc-12-dev": f"{GCC_RUNTIME} AND NCSA",
    # "The libsanitizer libraries (libasan, liblsan, libtsan, libubsan)": the LLVM team's
    # University of Illinois terms.
    **dict.fromkeys(("libasan8", "liblsan0", "libtsan2", "libubsan1"), "NCSA"),
    # libquadmath: libiberty's files LGPL v2 or later, its math files LGPL v2.1 or later.
    "libquadmath0": "LGPL-2.0-or-later AND LGPL-2.1-or-later",
    # libgfortran, a runtime library of GCC as libgcc is.
    "libgfortran5": GCC_RUNTIME,
    # binutils, its libraries among them: GPL v3 or later.
    **dict.fromkeys(("binutils", "binutils-common", "binutils-x86-64-linux-gnu", "binutils-aarch64-linux-gnu",
                     "libbinutils", "libctf0", "libctf-nobfd0", "libgprofng0"), "GPL-3.0-or-later"),
    # glibc's and libxcrypt's development files, as their libraries.
    "libc-dev-bin": "LGPL-2.1-or-later",
    "libc6-dev": "LGPL-2.1-or-later",
    "libcrypt-dev": "LGPL-2.1-or-later AND 0BSD AND BSD-2-Clause AND BSD-3-Clause AND LicenseRef-public-domain",
    # libnsl's paragraphs name its source files alone: LGPL v2.1, v2.1 or later and 3-clause BSD.
    **dict.fromkeys(("libnsl2", "libnsl-dev"), "LGPL-2.1-only AND LGPL-2.1-or-later AND BSD-3-Clause"),
    # The cross toolchain's own base package, and the sanitizer that only it has.
    "gcc-12-cross-base": "GPL-3.0-or-later",
    "libhwasan0": "NCSA",
    "libisl23": "MIT",
    "libmpc3": "LGPL-3.0-or-later",
    "libmpfr6": "LGPL-3.0-or-later",
}
# The cross toolchain's packages are built from the native ones' sources, under their names with
# the target's added: gcc-12-aarch64-linux-gnu, gcc-12-aarch64-linux-gnu-base, libc6-arm64-cross.
CROSS = re.compile(r"-(?:arm64-cross|aarch64-linux-gnu)(?=$|-base$)")
# CPython's packages of every version (python3.X-minimal, libpython3.X-minimal and -stdlib,
# python3.X-venv): "the Python license", the PSF's with its history (CNRI, BeOpen).
PYTHON_PACKAGE = re.compile(r"(lib)?python3\.[0-9]+(-minimal|-stdlib|-venv)?")
PYTHON_LICENCE = "Python-2.0"


def declared(package: str, copyright_text: str, shipped: Iterable[str] = (),
             metadata_texts: Iterable[str] = ()) -> tuple[str, str]:
    """The SPDX expression that a Debian package declares, and where it is NOASSERTION the
    reason: the builder's reviewed one for the runtime's and the toolchain's packages; else that of the copyright
    file's paragraphs that speak for the files it ships; else, for a Python package, its
    distribution's metadata."""
    for name in (package, CROSS.sub("", package)):
        if name in RUNTIME_LICENCES:
            return RUNTIME_LICENCES[name], ""
        if name in TOOLCHAIN_LICENCES:
            return TOOLCHAIN_LICENCES[name], ""
    if PYTHON_PACKAGE.fullmatch(package):
        return PYTHON_LICENCE, ""
    licence, why = shipped_licence(copyright_text, shipped)
    texts = list(metadata_texts)
    if licence != NOASSERTION or not texts:
        return licence, why
    from_metadata = metadata_licence(texts)
    if from_metadata != NOASSERTION:
        return from_metadata, ""
    return NOASSERTION, why + "; nor does its Python metadata name a licence with an SPDX identifier"


def shipped_by(system: System) -> dict[str, list[str]]:
    """The names that each package of the system ships, files and links."""
    names: dict[str, list[str]] = {}
    for path, (package, _) in [*system.files.items(), *system.links.items()]:
        names.setdefault(package, []).append(path)
    return names


def metadata_of(system: System, names: list[str]) -> list[str]:
    """The text of every Python distribution's metadata among a package's names."""
    texts = []
    for name in sorted(names):
        if name.startswith(PYTHON_SITE) and METADATA.fullmatch(name[len(PYTHON_SITE):]) and name in system.files:
            with open(system.source_of(name), encoding="utf-8", errors="replace") as file:
                texts.append(file.read())
    return texts


def copy_licences(system: System, staging: str, packages: set[str], project_licence: str,
                  wheels: list[dependencies.Source], provenance: Provenance) -> Declared:
    """Copies them, and returns the SPDX expression that each Debian package declares."""
    result = Declared()
    names = shipped_by(system)
    for package in sorted(packages):
        name = f"/usr/share/doc/{package}/copyright"
        # The doc directory may be a link to that of the package it was built with.
        real = system.resolve(name)
        if real is None:
            fail(f"the package {package} has no copyright file ({name})")
        source = system.source_of(real)
        provenance.copy(source, os.path.join(staging, LICENSES, package, "copyright"), package)
        with open(source, encoding="utf-8", errors="replace") as file:
            shipped = names.get(package, [])
            result.add(package, declared(package, file.read(), shipped, metadata_of(system, shipped)))
    provenance.copy(project_licence, os.path.join(staging, LICENSES, PROJECT, "LICENSE"), PROJECT)
    for wheel in wheels:
        for path in dependencies.wheel_licence_texts(wheel, os.path.join(staging, LICENSES)):
            provenance.record(path, dependencies.wheel_key(wheel))
    return result


@dataclasses.dataclass
class Contents:
    """What a .deb ships: its files, its links and their targets, and its copyright files."""

    files: list[str]
    links: dict[str, str]
    copyrights: dict[str, str]


COPYRIGHT_FILE = re.compile(r"/usr/share/doc/[^/]+/copyright")


def contents_of(cache: Cache, record: Record) -> Contents:
    """A .deb's contents, read from its data without unpacking it, and kept in the cache by the
    .deb's digest: the same .deb has the same contents."""
    kept = os.path.join(cache.directory, "contents", f"{record.sha256}.json")
    with contextlib.suppress(OSError, ValueError, KeyError, TypeError):
        with open(kept) as file:
            found = json.load(file)
        return Contents(list(found["files"]), dict(found["links"]), dict(found["copyrights"]))
    contents = Contents([], {}, {})
    process = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", cache.deb(record)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    assert process.stdout is not None and process.stderr is not None
    try:
        with tarfile.open(fileobj=process.stdout, mode="r|") as archive:
            for member in archive:
                name = canonical(member.name)
                if member.issym():
                    contents.links[name] = member.linkname
                elif member.isfile() or member.islnk():
                    contents.files.append(name)
                    if member.isfile() and COPYRIGHT_FILE.fullmatch(name):
                        extracted = archive.extractfile(member)
                        if extracted is not None:
                            contents.copyrights[name] = extracted.read().decode("utf-8", errors="replace")
    except tarfile.TarError as error:
        fail(f"cannot read the files of {record.name}'s .deb {cache.deb(record)}: {error}")
    finally:
        process.stdout.close()
        errors = process.stderr.read().decode(errors="replace").strip()
        process.stderr.close()
        status = process.wait()
    if status != 0:
        fail(f"dpkg-deb --fsys-tarfile {cache.deb(record)} failed with status {status}: {errors}")
    os.makedirs(os.path.dirname(kept), exist_ok=True)
    # Builds that share the cache may read the same .deb at once: each writes a file of its own.
    atomic.replace_with(kept, json.dumps(dataclasses.asdict(contents)).encode(), unique=True)
    return contents


def build_tool_licences(cache: Cache, records: list[Record]) -> Declared:
    """The SPDX expression that each package of the toolchain declares, as for the runtime's: its
    copyright file (through its doc directory's link, which may lead to another package of the
    toolchain) for the files that it ships. Kept in the cache by the packages' digests, the
    builder's code and its libraries' lock: the toolchain changes far less often than a package
    is built."""
    digest = hashlib.sha256(b"build tool licences 1\0")
    for record in records:
        present = os.path.isfile(cache.deb(record))
        digest.update(f"{record.name} {record.sha256} {present}\0".encode())
    code = sorted(name for name in os.listdir(BUILDER) if name.endswith(".py"))
    for name in [*code, os.path.join("lock", "builder.lock")]:
        digest.update(os.fsencode(name) + b"\0")
        with open(os.path.join(BUILDER, name), "rb") as file:
            digest.update(hashlib.sha256(file.read()).digest())
    kept = os.path.join(cache.directory, "declared", f"{digest.hexdigest()}.json")
    with contextlib.suppress(OSError, ValueError, KeyError, TypeError):
        with open(kept) as file:
            found = json.load(file)
        return Declared(dict(found["licences"]), dict(found["why"]))
    result = read_build_tool_licences(cache, records)
    os.makedirs(os.path.dirname(kept), exist_ok=True)
    # Builds that share the cache may read the same toolchain at once: each writes a file of its own.
    partial = f"{kept}.{os.getpid()}.partial"
    with open(partial, "w") as file:
        json.dump(dataclasses.asdict(result), file)
    os.replace(partial, kept)
    return result


def read_build_tool_licences(cache: Cache, records: list[Record]) -> Declared:
    result = Declared()
    for record in records:
        if not os.path.isfile(cache.deb(record)):
            result.add(record.name, (NOASSERTION, "the download cache lacks its .deb"))
    records = [record for record in records if record.name not in result.licences]
    # Each .deb is read by a process of its own: most of the time is their decompression.
    with concurrent.futures.ThreadPoolExecutor(max(1, min(8, len(records)))) as pool:
        contents = dict(zip((record.name for record in records), pool.map(lambda r: contents_of(cache, r), records)))
    system = System([])
    texts: dict[str, str] = {}
    for package, found in contents.items():
        for path in found.files:
            system.files.setdefault(path, (package, ""))
        for path, target in found.links.items():
            system.links.setdefault(path, (package, target))
        texts.update(found.copyrights)
    for record in records:
        real = system.resolve(f"/usr/share/doc/{record.name}/copyright")
        found = contents[record.name]
        if real is None or real not in texts:
            result.add(record.name, (NOASSERTION, "it has no copyright file"))
        else:
            result.add(record.name, declared(record.name, texts[real], [*found.files, *found.links]))
    return result
