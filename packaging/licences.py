"""The licences that the package redistributes: each Debian package's copyright file, each
wheel's licence files and the project's own licence, under licenses/."""

from __future__ import annotations

import os

import dependencies
from debian_inputs import System
from errors import fail
from provenance import PROJECT, Provenance

LICENSES = "licenses"


def copy_licences(system: System, staging: str, packages: set[str], project_licence: str,
                  wheels: list[dependencies.Source], provenance: Provenance) -> dict[str, str]:
    """Copies them, and returns each Debian package's copyright text, for the SBOM."""
    texts = {}
    for package in sorted(packages):
        name = f"/usr/share/doc/{package}/copyright"
        # The doc directory may be a link to that of the package it was built with.
        real = system.resolve(name)
        if real is None:
            fail(f"the package {package} has no copyright file ({name})")
        source = system.source_of(real)
        provenance.copy(source, os.path.join(staging, LICENSES, package, "copyright"), package)
        with open(source, encoding="utf-8", errors="replace") as file:
            texts[package] = file.read()
    provenance.copy(project_licence, os.path.join(staging, LICENSES, PROJECT, "LICENSE"), PROJECT)
    for wheel in wheels:
        for path in dependencies.wheel_licence_texts(wheel, os.path.join(staging, LICENSES)):
            provenance.record(path, dependencies.wheel_key(wheel))
    return texts
