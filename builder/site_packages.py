"""The application's dependencies in the runtime's site directory: the wheels and the Debian
Python packages, checked against the runtime before anything is staged, then installed, each ELF
object among them made to find its libraries inside the package."""

from __future__ import annotations

import os

import dependencies
import elf
import lean
import requirements
from debian_lock import PACKAGES_VARIABLE, Lock, check_names
from debian_system import System
from errors import fail
from provenance import Provenance
from runtime import StagedRuntime
from zone_data import zone_data_version

# What a manylinux wheel may take from the system beyond the C library family, and so from the
# locked packages: the C++ runtime.
WHEEL_SYSTEM_LIBRARIES = frozenset({"libstdc++.so.6"})
# The cache variable that names the wheels' directory (--wheel-dir).
WHEELS_VARIABLE = "MOVRA_PACKAGE_WHEEL_DIR"


def runtime_target(lock: Lock) -> dependencies.Target:
    """What a wheel must be for to run on the runtime of `lock`."""
    records = {record.name: record for record in lock.records}
    full = records[f"python{lock.python_version}-minimal"].version.split(":")[-1].split("-")[0]
    glibc = records["libc6"].version.split(":")[-1].split("-")[0].split(".")
    machine = {"amd64": "x86_64", "arm64": "aarch64"}[lock.architecture]
    return dependencies.Target(tuple(int(part) for part in lock.python_version.split(".")), full, machine,
                               (int(glibc[0]), int(glibc[1])))


def read_dependencies(wheel_dir: str | None, debian_packages: list[str], lock_path: str, lock: Lock,
                      system: System, strict_licences: bool = False,
                      requirements_file: str | None = None) -> tuple[list[dependencies.Source], list[dependencies.Source]]:
    """The wheels of `wheel_dir` (those that `requirements_file` pins, where it is given) and the
    Debian Python packages of the lock, checked: each fits the runtime, what each requires is
    there, and no module comes from two, but for a pinned wheel that takes the place of a Debian
    package's distribution; with `strict_licences`, each wheel carries its licence file."""
    target = runtime_target(lock)
    wheels = []
    pins: list[requirements.Pin] = []
    if requirements_file:
        pins = requirements.read(requirements_file)
        if not wheel_dir:
            fail(f"{requirements.VARIABLE} names {requirements_file}, whose wheels {WHEELS_VARIABLE} must hold: "
                 f"set it to the wheelhouse (pip download -r FILE --only-binary=:all: -d DIR)")
    if wheel_dir:
        if not os.path.isdir(wheel_dir):
            fail(f"{WHEELS_VARIABLE} names {wheel_dir}, which is no directory")
        names = sorted(name for name in os.listdir(wheel_dir) if name.endswith(".whl"))
        if not names:
            fail(f"{WHEELS_VARIABLE} names {wheel_dir}, which holds no wheel (.whl) files")
        if requirements_file:
            names = requirements.choose_wheels(pins, requirements_file, wheel_dir, names, target)
        wheels = [dependencies.read_wheel(os.path.join(wheel_dir, name), target, strict_licences) for name in names]
    check_names(debian_packages)
    unresolved = [name for name in debian_packages if name not in lock.roots]
    if unresolved:
        fail(f"{lock_path} was not resolved for {' '.join(unresolved)} of {PACKAGES_VARIABLE}: write it anew with "
             f"`cmake --build <build dir> --target package-lock`")
    debian = dependencies.debian_sources(system, lock)
    for name in debian_packages:
        if name not in {source.label for source in debian}:
            fail(f"the Debian package {name} of {PACKAGES_VARIABLE} puts no modules into {dependencies.DEBIAN_SITE}")
    # The runtime's own zone data is the tzdata distribution, beside the standard library.
    zones = dependencies.Source("the runtime's zone data", "tzdata",
                                zone_data_version(next(r.version for r in lock.records if r.name == "tzdata")),
                                files={"tzdata/__init__.py": ""})
    debian = lean.leave_out_setuptools(debian, wheels, debian_packages, system, target)
    pinned = []
    if requirements_file:
        debian = requirements.take_places(pins, wheels, debian)
        pinned = [requirements.requirements_source(requirements_file, pins)]
    dependencies.check_sources(wheels + debian + [zones] + pinned, target)
    return wheels, debian


def install_dependencies(wheels: list[dependencies.Source], debian: list[dependencies.Source], system: System,
                         staged: StagedRuntime, staging: str, provenance: Provenance) -> None:
    site = os.path.join(staged.directory, dependencies.SITE)
    objects: list[tuple[str, dependencies.Source, frozenset[str] | None]] = []
    for source in debian:
        for relative, real in sorted(source.files.items()):
            provenance.copy(system.source_of(real), os.path.join(site, relative), source.label)
            objects.append((os.path.join(site, relative), source, None))
    for wheel in wheels:
        dependencies.install_wheel(wheel, site)
        for relative in wheel.files:
            provenance.record(os.path.join(site, relative), dependencies.wheel_key(wheel))
            objects.append((os.path.join(site, relative), wheel, WHEEL_SYSTEM_LIBRARIES))
    for path, source, may_copy in objects:
        if elf.is_elf(path):
            staged.link_dependency(path, f"{source.label}: {os.path.relpath(path, site)}", staging, may_copy)
