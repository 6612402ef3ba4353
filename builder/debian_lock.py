"""The lock of a build's Debian binary packages: it names every package with its exact version,
architecture and the SHA-256 of its .deb, in one plain form that is read and written here, with
what records say beyond it (their package URLs, what changed between two locks). The cache, the
fetching and the stages all read records, so this module imports none of them.
"""

from __future__ import annotations

import dataclasses
import hashlib
import re
from collections.abc import Container, Iterable

import atomic
from errors import fail

# Debian's form of a package's name.
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
# The cache variable that names the application's Debian packages.
PACKAGES_VARIABLE = "MOVRA_PACKAGE_DEBIAN_PACKAGES"


def check_names(names: Iterable[str]) -> None:
    """The application's Debian packages are names of Debian's form; a comma or a space in one is
    a list written otherwise than CMake's."""
    for name in names:
        if re.search(r"[,\s]", name):
            fixed = ";".join(part for part in re.split(r"[,;\s]+", name) if part)
            fail(f"{PACKAGES_VARIABLE} holds \"{name}\"; a CMake list is written with ;: "
                 f"-D{PACKAGES_VARIABLE}=\"{fixed}\"")
        if not PACKAGE_NAME.fullmatch(name):
            fail(f"{PACKAGES_VARIABLE} holds \"{name}\", which is no Debian package's name")


@dataclasses.dataclass(frozen=True, order=True)
class Record:
    """One binary package: what the lock says of it."""

    name: str
    version: str
    architecture: str
    sha256: str

    @property
    def file_name(self) -> str:
        # apt's name for the file, with the epoch's colon escaped as apt escapes it.
        return f"{self.name}_{self.version.replace(':', '%3a')}_{self.architecture}.deb"


@dataclasses.dataclass
class Lock:
    release: str
    architecture: str
    roots: tuple[str, ...]
    records: list[Record]

    @property
    def python_version(self) -> str:
        """The X.Y of the release's CPython, read off its interpreter's package."""
        for root in self.roots:
            if root.startswith("python3.") and root.endswith("-minimal"):
                return root[len("python") : -len("-minimal")]
        fail(f"the lock of {self.release} {self.architecture} names no python3.X-minimal among its roots")

    def write(self, path: str, title: str, command: str = "lock") -> None:
        lines = [
            f"# {title}, for {self.release} on {self.architecture}.",
            f"# Written by `builder/package.py {command}`; each line: package NAME VERSION ARCHITECTURE SHA256.",
            f"release {self.release}",
            f"architecture {self.architecture}",
            "roots " + " ".join(self.roots),
        ]
        lines += [f"package {r.name} {r.version} {r.architecture} {r.sha256}" for r in sorted(self.records)]
        atomic.replace_with(path, ("\n".join(lines) + "\n").encode())


def read_lock(path: str) -> Lock:
    fields: dict[str, str] = {}
    roots: list[str] = []
    records: list[Record] = []
    try:
        with open(path) as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        fail(f"no lock {path} yet: `cmake --build <build dir> --target package-lock` writes it")
    except OSError as error:
        fail(f"cannot read the lock {path}: {error.strerror}")
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, _, value = line.partition(" ")
        words = value.split()
        if key == "package" and len(words) == 4:
            records.append(Record(*words))
        elif key in ("release", "architecture") and len(words) == 1:
            fields[key] = words[0]
        elif key == "roots" and words:
            roots = words
        else:
            fail(f"{path}:{number}: not a line of a lock: {line}")
    if "release" not in fields or "architecture" not in fields or not roots or not records:
        fail(f"{path} is not a whole lock: it needs release, architecture, roots and packages")
    return Lock(fields["release"], fields["architecture"], tuple(roots), records)


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def describe_changes(old: list[Record], new: list[Record]) -> list[str]:
    before = {r.name: r for r in old}
    after = {r.name: r for r in new}
    changes = []
    for name in sorted(before.keys() | after.keys()):
        if name not in after:
            changes.append(f"{name} {before[name].version}: no longer needed")
        elif name not in before:
            changes.append(f"{name} {after[name].version}: new")
        elif before[name] != after[name]:
            changes.append(f"{name}: {before[name].version} -> {after[name].version}")
    return changes


def left_out(recommends: str, locked: Container[str]) -> list[str]:
    """The entries of a Recommends field (each "a | b (>= 1)" a group of choices) of which the
    locked packages hold no choice, as the field writes them."""
    from debian.deb822 import PkgRelation
    missing = []
    for group in recommends.split(","):
        if not group.strip():
            continue
        choices = [relation["name"] for relation in PkgRelation.parse_relations(group)[0]]
        if not any(choice in locked for choice in choices):
            missing.append(group.strip())
    return missing


# The releases' numbers, as scanners name the distribution (distro=debian-12) and OSV its
# ecosystem (Debian:12).
DEBIAN_NUMBERS = {"bookworm": "12", "trixie": "13"}


def purl_part(text: str) -> str:
    """`text` percent-encoded for a package URL: all but letters, digits and . - _ ~ (and the
    epoch's colon, which a version keeps as it is)."""
    return "".join(c if c.isascii() and (c.isalnum() or c in ".-_~:") else "".join(f"%{b:02X}" for b in c.encode())
                   for c in text)


def purl(record: Record, release: str, source: str) -> str:
    """The package URL of a Debian binary package, with the distribution and the source package
    that Debian's security data is keyed by (qualifiers in the order of their keys)."""
    distro = f"debian-{DEBIAN_NUMBERS.get(release, release)}"
    return (f"pkg:deb/debian/{purl_part(record.name)}@{purl_part(record.version)}"
            f"?arch={record.architecture}&distro={distro}&upstream={purl_part(source)}")
