"""What went into the package, told at the end of a build and written beside the tarball: the
Python distributions with their versions and licences, the Debian packages, the size of each part
and the largest files with where they came from."""

from __future__ import annotations

import logging
import os

import atomic
import dependencies
import progress
from packaging.utils import canonicalize_name
from debian_inputs import Record
from licences import Declared

log = logging.getLogger("package.py")

# How many of the largest files the summary names.
LARGEST = 10


def size_text(count: int) -> str:
    return f"{count / 1e6:.1f} MB" if count >= 100_000 else f"{count / 1e3:.1f} kB"


def without_licence(names: list[str], declared: Declared) -> list[str]:
    """How many of `names` declare no licence (NOASSERTION), and why each does not."""
    unknown = [name for name in names if declared.licences.get(name, "NOASSERTION") == "NOASSERTION"]
    lines = [f"  {len(unknown)} of {len(names)} without a declared licence (NOASSERTION)" + (":" if unknown else "")]
    lines += [f"    {name}: {declared.why.get(name, 'no licence is known')}" for name in unknown]
    return lines


def part_of(relative: str, parts: list[tuple[str, str]]) -> str:
    for prefix, name in parts:
        if relative == prefix or relative.startswith(prefix + "/"):
            return name
    return "other"


def write_summary(package_dir: str, target: str, attributed: dict[str, str], records: dict[str, Record],
                  declared: Declared, wheels: list[dependencies.Source],
                  debian: list[dependencies.Source], parts: list[tuple[str, str]], tarball: str,
                  service: list[str], tools: Declared | None = None,
                  left_out_parts: dict[str, tuple[int, str]] | None = None) -> None:
    """`parts` are (path relative to the package, name) pairs, the more specific first; `service`
    the lines of the service's identity and of what its directory left out; `tools` the licences of
    the toolchain's packages; `left_out_parts` the parts left out, with the bytes that saved and the
    cache variable that left them out."""
    sizes = {relative: os.lstat(os.path.join(package_dir, relative)).st_size for relative in attributed}
    lines = [f"{os.path.basename(package_dir)}: {size_text(sum(sizes.values()))} in {progress.count(len(sizes), 'file')}, "
             f"the tarball {size_text(os.path.getsize(tarball))}", *service]

    lines.append("Python distributions:")
    keys = {dependencies.wheel_key(wheel): wheel for wheel in wheels}
    for wheel in sorted(wheels, key=lambda source: canonicalize_name(source.name)):
        replaces = f", in place of Debian package {wheel.replaces}" if wheel.replaces else ""
        lines.append(f"  {wheel.name} {wheel.version}  {wheel.licence}  (wheel {wheel.label}{replaces})")
    for source in debian:
        licence = declared.licences.get(source.label, "NOASSERTION")
        lines.append(f"  {source.name} {source.version}  {licence}  (Debian package {source.label})")
    if not wheels and not debian:
        lines.append("  none beside the standard library")

    given: dict[str, int] = {}
    for relative, package in attributed.items():
        given[package] = given.get(package, 0) + sizes[relative]
    lines.append("Debian packages:")
    shipped = sorted(name for name in given if name in records)
    for name in shipped:
        licence = declared.licences.get(name, "NOASSERTION")
        lines.append(f"  {name} {records[name].version}  {size_text(given[name])}  {licence}")
    lines += without_licence(shipped, declared)
    if tools is not None and tools.licences:
        lines.append(f"Build tools: {progress.count(len(tools.licences), 'package')} of the toolchain, each with its licence in the SBOM")
        lines += without_licence(sorted(tools.licences), tools)

    lines.append("Parts:")
    by_part: dict[str, int] = {}
    for relative, count in sizes.items():
        part = part_of(relative, parts)
        by_part[part] = by_part.get(part, 0) + count
    for _, name in [*parts, ("", "other")]:
        if name in by_part:
            lines.append(f"  {name}: {size_text(by_part.pop(name))}")
    for name, (saved, variable) in sorted((left_out_parts or {}).items()):
        lines.append(f"  {name}: left out by {variable}=OFF, {size_text(saved)} saved")

    lines.append("Largest files:")
    for relative in sorted(sizes, key=lambda name: (-sizes[name], name))[:LARGEST]:
        package = attributed[relative]
        origin = keys[package].label if package in keys else package
        lines.append(f"  {size_text(sizes[relative]):>9}  {relative}  (from {origin})")

    atomic.replace_with(target, "".join(line + "\n" for line in lines).encode())
    for line in lines:
        log.info(line)
