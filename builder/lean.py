"""setuptools and pkg_resources go into the package only where a shipped distribution requires
them. Debian's Python packages depend on python3-pkg-resources for the console scripts that
their entry points make under /usr/bin, which the package does not carry; their modules need it
only where their metadata says so.
"""

from __future__ import annotations

import email.parser
import logging
import re

import dependencies
from debian_system import System
from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name

log = logging.getLogger("package.py")

MODULES = frozenset({"setuptools", "pkg_resources", "_distutils_hack"})
# The distributions whose modules those are.
DISTRIBUTIONS = frozenset({"setuptools", "pkg-resources"})


def metadata_requirements(source: dependencies.Source, system: System) -> list[str]:
    """What a Debian package's distribution requires, by its metadata: Requires-Dist of its
    METADATA or PKG-INFO, and the lines of its .egg-info's requires.txt before any [extra]."""
    found: list[str] = []
    for relative, real in sorted(source.files.items()):
        if re.fullmatch(r"[^/]+\.(egg-info|dist-info)/(PKG-INFO|METADATA)|[^/]+\.egg-info", relative):
            with open(system.source_of(real), encoding="utf-8", errors="replace") as file:
                found += email.parser.Parser().parsestr(file.read()).get_all("Requires-Dist") or []
        elif re.fullmatch(r"[^/]+\.egg-info/requires\.txt", relative):
            with open(system.source_of(real), encoding="utf-8", errors="replace") as file:
                for line in file.read().splitlines():
                    if line.startswith("["):
                        break
                    if line.strip():
                        found.append(line.strip())
    return found


def requires_setuptools(texts: list[str], target: dependencies.Target) -> bool:
    for text in texts:
        try:
            requirement = Requirement(text)
        except InvalidRequirement:
            # Read as a requirement elsewhere; here it names no distribution.
            continue
        if canonicalize_name(requirement.name) in DISTRIBUTIONS and dependencies.marker_holds(requirement.marker, target):
            return True
    return False


def leave_out_setuptools(debian: list[dependencies.Source], wheels: list[dependencies.Source], named: list[str],
                         system: System, target: dependencies.Target) -> list[dependencies.Source]:
    """The Debian sources without those that give only setuptools' and pkg_resources' modules,
    unless the application names them (`named`) or a shipped distribution requires them."""
    def only_setuptools(source: dependencies.Source) -> bool:
        modules = source.modules()
        return bool(modules) and set(modules) <= MODULES and source.label not in named

    others = [source for source in debian if not only_setuptools(source)]
    wanted = [text for source in wheels for text in source.requires]
    wanted += [text for source in others for text in metadata_requirements(source, system)]
    if requires_setuptools(wanted, target):
        return debian
    for source in debian:
        if only_setuptools(source):
            log.info(f"{source.label} is left out: no shipped distribution requires setuptools or pkg_resources")
    return others
