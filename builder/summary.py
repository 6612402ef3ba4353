"""What went into the package, told at the end of a build and written beside the tarball: the
Python distributions with their versions and licences, the Debian packages, the size of each part
and the largest files with where they came from."""

from __future__ import annotations

import logging
import os

import atomic
import dependencies
import progress
from components import DEBIAN, Component, Service
from layout import Layout
from licences import LICENSES, NOASSERTION
from packaging.utils import canonicalize_name

log = logging.getLogger("package.py")

# How many of the largest files the summary names.
LARGEST = 10


def size_text(count: int) -> str:
    return f"{count / 1e6:.1f} MB" if count >= 100_000 else f"{count / 1e3:.1f} kB"


def without_licence(components: list[Component]) -> list[str]:
    """How many of `components` declare no licence (NOASSERTION), and why each does not."""
    unknown = [component for component in components if component.licence == NOASSERTION]
    lines = [f"  {len(unknown)} of {len(components)} without a declared licence (NOASSERTION)" + (":" if unknown else "")]
    lines += [f"    {component.name}: {component.why or 'no licence is known'}" for component in unknown]
    return lines


def parts_of(layout: Layout, runtime: str, python_version: str) -> list[tuple[str, str]]:
    """The parts that the summary sizes, the more specific first: (path relative to the package,
    name); `runtime` is the runtime's directory, relative to the package."""
    version_dir = os.path.join(runtime, "lib", f"python{python_version}")
    return [(layout.launcher_name, "the launcher"),
            (layout.init_path, "the init"),
            (os.path.join(runtime, "bin"), "the runtime's entry program"),
            (os.path.join(runtime, os.path.dirname(layout.runtime_interpreter)), "the interpreter"),
            (os.path.join(version_dir, "tzdata"), "zone data"),
            (os.path.join(runtime, dependencies.SITE), "the dependencies"),
            (version_dir, "the standard library"),
            (os.path.join(runtime, "libc"), "the C library family"),
            (os.path.join(runtime, "share"), "the wheels for venvs"),
            (os.path.join(runtime, "lib"), "the shared libraries"),
            (layout.app, "the application"),
            (LICENSES, "licences")]


def service_lines(service: Service, revision: str, app_dir: str | None, left_out: dict[str, str]) -> list[str]:
    """The lines of the service: its identity and, for an application's directory, what of it was
    left out."""
    lines = [f"Service: {service.name} {service.version}, licence {service.licence}, "
             f"revision {revision or 'unknown'}"]
    if app_dir:
        lines.append(f"Left out of {app_dir}:")
        lines += [f"  {relative}  ({reason})" for relative, reason in left_out.items()]
        if not left_out:
            lines.append("  nothing")
    return lines


def part_of(relative: str, parts: list[tuple[str, str]]) -> str:
    for prefix, name in parts:
        if relative == prefix or relative.startswith(prefix + "/"):
            return name
    return "other"


def write_summary(package_dir: str, target: str, shipped: list[Component], build_tools: list[Component],
                  wheels: list[dependencies.Source], debian: list[dependencies.Source],
                  parts: list[tuple[str, str]], tarball: str, service: list[str],
                  left_out_parts: dict[str, tuple[int, str]]) -> None:
    """`shipped` are the packages that gave files, `build_tools` the toolchain's; `wheels` and
    `debian` the application's dependencies; `parts` (path relative to the package, name) pairs,
    the more specific first; `service` the lines of the service's identity and of what its
    directory left out; `left_out_parts` the parts left out, with the bytes that saved and the
    cache variable that left them out."""
    sizes = {relative: os.lstat(os.path.join(package_dir, relative)).st_size
             for component in shipped for relative in component.files}
    lines = [f"{os.path.basename(package_dir)}: {size_text(sum(sizes.values()))} in {progress.count(len(sizes), 'file')}, "
             f"the tarball {size_text(os.path.getsize(tarball))}", *service]

    lines.append("Python distributions:")
    for wheel in sorted(wheels, key=lambda source: canonicalize_name(source.name)):
        replaces = f", in place of Debian package {wheel.replaces}" if wheel.replaces else ""
        lines.append(f"  {wheel.name} {wheel.version}  {wheel.licence}  (wheel {wheel.label}{replaces})")
    by_key = {component.key: component for component in shipped}
    for source in debian:
        licence = by_key[source.label].licence if source.label in by_key else NOASSERTION
        lines.append(f"  {source.name} {source.version}  {licence}  (Debian package {source.label})")
    if not wheels and not debian:
        lines.append("  none beside the standard library")

    lines.append("Debian packages:")
    packages = [component for component in shipped if component.kind == DEBIAN]
    for component in packages:
        given = sum(sizes[relative] for relative in component.files)
        lines.append(f"  {component.name} {component.version}  {size_text(given)}  {component.licence}")
    lines += without_licence(packages)
    # A package of the toolchain may be locked for two architectures: it is told once.
    tools = sorted({tool.name: tool for tool in build_tools}.values(), key=lambda tool: tool.name)
    if tools:
        lines.append(f"Build tools: {progress.count(len(tools), 'package')} of the toolchain, each with its licence in the SBOM")
        lines += without_licence(tools)

    lines.append("Parts:")
    by_part: dict[str, int] = {}
    for relative, count in sizes.items():
        part = part_of(relative, parts)
        by_part[part] = by_part.get(part, 0) + count
    for _, name in [*parts, ("", "other")]:
        if name in by_part:
            lines.append(f"  {name}: {size_text(by_part.pop(name))}")
    for name, (saved, variable) in sorted(left_out_parts.items()):
        lines.append(f"  {name}: left out by {variable}=OFF, {size_text(saved)} saved")

    lines.append("Largest files:")
    origins = {relative: component.origin for component in shipped for relative in component.files}
    for relative in sorted(sizes, key=lambda name: (-sizes[name], name))[:LARGEST]:
        lines.append(f"  {size_text(sizes[relative]):>9}  {relative}  (from {origins[relative]})")

    atomic.replace_with(target, "".join(line + "\n" for line in lines).encode())
    for line in lines:
        log.info(line)
