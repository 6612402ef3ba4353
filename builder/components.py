"""The packages that gave the package's files, each as one typed record: what it is, its name,
version, licence, the digest of what it came in, its package URL and its files. Made once, from
the provenance of every file and what the licences and the lock say of each package; the SBOM and
the summary read these records and nothing else of the packages."""

from __future__ import annotations

import dataclasses

import licences
from debian_lock import Record, sha256_of
from dependencies import Source, wheel_key
from packaging.utils import canonicalize_name
from provenance import APPLICATION, PROJECT

# What a component is.
DEBIAN = "debian"  # a Debian package of the lock
WHEEL = "wheel"
LAUNCHER = "launcher"  # the project's own files: the launcher, the init, the entry program, what the build writes
SERVICE = "service"  # the application's files, under the service's name
BUILD_TOOL = "build-tool"  # a package of the toolchain that made the project's programs; no files of its own
IMAGE = "image"  # a Debian package whose files the image holds beside the package

# The project's licence: the launcher's and its files'.
PROJECT_LICENCE = "Apache-2.0"


@dataclasses.dataclass(frozen=True)
class Component:
    kind: str
    key: str  # what its files were recorded under (provenance.py)
    name: str
    version: str
    licence: str  # an SPDX expression, NOASSERTION where none is known
    digest: str | None  # the SHA-256 of the .deb or the wheel it came in
    purl: str
    files: tuple[str, ...] = ()  # relative to the package
    why: str = ""  # why the licence is NOASSERTION
    comment: str = ""
    origin: str = ""  # where the summary says its files came from: the wheel's file, or the key

    @property
    def supplier(self) -> str:
        return "Organization: Debian" if self.kind in (DEBIAN, BUILD_TOOL, IMAGE) else "NOASSERTION"


@dataclasses.dataclass(frozen=True)
class Service:
    """The service's package (the application's files) and the launcher's, which it contains."""

    name: str
    version: str
    licence: str
    launcher: str
    launcher_version: str


def generic_purl(name: str, version: str) -> str:
    return f"pkg:generic/{name}@{version}"


def shipped(attributed: dict[str, str], records: list[Record], declared: licences.Declared, wheels: list[Source],
            purls: dict[Record, str], service: Service) -> list[Component]:
    """A component of each package that gave a file of `attributed` (relative path -> key), in the
    order of their keys."""
    files_of: dict[str, list[str]] = {}
    for relative, key in sorted(attributed.items()):
        files_of.setdefault(key, []).append(relative)
    by_key = {wheel_key(wheel): wheel for wheel in wheels}
    by_name = {record.name: record for record in records}
    components = []
    for key, files in sorted(files_of.items()):
        if key in by_key:
            wheel = by_key[key]
            components.append(Component(
                WHEEL, key, wheel.name, wheel.version, wheel.licence, sha256_of(wheel.archive),
                f"pkg:pypi/{canonicalize_name(wheel.name)}@{wheel.version}", tuple(files),
                # Pinned in the requirements, it won over the Debian package that provides the
                # same distribution, none of whose modules went in.
                comment=f"in place of Debian package {wheel.replaces}" if wheel.replaces else "",
                origin=wheel.label))
        elif key == APPLICATION:
            components.append(Component(SERVICE, key, service.name, service.version, service.licence, None,
                                        generic_purl(service.name, service.version), tuple(files), origin=key))
        elif key == PROJECT:
            components.append(Component(LAUNCHER, key, service.launcher, service.launcher_version, PROJECT_LICENCE,
                                        None, generic_purl(service.launcher, service.launcher_version), tuple(files),
                                        origin=key))
        else:
            record = by_name[key]
            components.append(Component(DEBIAN, key, key, record.version, declared.licences[key], record.sha256,
                                        purls[record], tuple(files), why=declared.why.get(key, ""), origin=key))
    return components


def build_tools(records: list[Record], declared: licences.Declared, purls: dict[Record, str]) -> list[Component]:
    """A component of each package of the toolchain, in the records' order."""
    return [Component(BUILD_TOOL, record.name, record.name, record.version,
                      declared.licences.get(record.name, licences.NOASSERTION), record.sha256, purls[record],
                      why=declared.why.get(record.name, "")) for record in sorted(records)]
