"""The release's time zones, beside the standard library as the tzdata distribution that
CPython's zoneinfo falls back to, below the host's zone files."""

from __future__ import annotations

import os
import posixpath

from debian_system import System
from errors import fail
from provenance import Provenance

ZONEINFO = "/usr/share/zoneinfo"


def copy_zone_data(system: System, stdlib_copy: str, provenance: Provenance) -> None:
    """tzdata/zoneinfo/<Area>/<City> (each directory a package) and the list of zones in
    tzdata/zones. Links are copied as the zone they name; the right/ and posix/ variants and
    everything that is not a zone file stay out."""
    target = os.path.join(stdlib_copy, "tzdata")
    zones = []
    for name in system.under(ZONEINFO):
        relative = posixpath.relpath(name, ZONEINFO)
        if system.package_of(name) != "tzdata" or relative.split("/")[0] in ("right", "posix"):
            continue
        # localtime leads out to the host's /etc/localtime: a setting of the host, not a zone.
        real = system.resolve(name)
        if real is None:
            continue
        with open(system.source_of(real), "rb") as file:
            if file.read(4) != b"TZif":
                continue
        provenance.copy(system.source_of(real), os.path.join(target, "zoneinfo", relative), system.package_of(real))
        zones.append(relative)
    if not zones:
        fail("no zone files from the tzdata package")
    for directory, _, _ in os.walk(target):
        with open(os.path.join(directory, "__init__.py"), "w"):
            pass
    with open(os.path.join(target, "zones"), "w") as file:
        file.write("".join(zone + "\n" for zone in sorted(zones)))


def project_made(stdlib_copy: str, staging: str) -> list[str]:
    """What the build writes of the zone data (the packages' __init__.py, the list, their
    bytecode), relative to the staging tree: the project's, not tzdata's."""
    zone_package = os.path.join(stdlib_copy, "tzdata")
    return [os.path.relpath(os.path.join(directory, name), staging)
            for directory, _, files in os.walk(zone_package)
            for name in files if name in ("__init__.py", "zones") or directory.endswith("__pycache__")]


def zone_data_version(debian_version: str) -> str:
    """The version of the tzdata distribution that the runtime's zone data stands for: Debian's
    2026f-0+deb12u1 is release 2026f, which that distribution numbers 2026.6."""
    release = debian_version.split("-")[0]
    year, letter = release[:4], release[4:5]
    return f"{year}.{ord(letter) - ord('a') + 1}" if year.isdigit() and letter.isalpha() else year
