"""Which part of the package a path belongs to, by how often it changes: the runtime (the programs,
the interpreter, the standard library, the C library family, the shared libraries), the
dependencies (what is installed into the runtime's site directory, and the licences, which follow
the packages), and the application (its directory, and the SBOM, which names every file). The
image has one layer of each, in that order, and the tarball's gzip members break where the part
changes, so that each part is compressed once and kept while it stays the same.

A path is placed by where it lies alone, so a file that a later build adds falls in its part.
"""

from __future__ import annotations

RUNTIME = "runtime"
DEPENDENCIES = "dependencies"
APPLICATION = "application"
ORDER = (RUNTIME, DEPENDENCIES, APPLICATION)

# Below the runtime's directory: dependencies.SITE, where the dependencies are installed.
SITE = "lib/python3/dist-packages"
# Beside the application, at the package's top: the licences (licences.LICENSES) and the SBOM.
LICENSES = "licenses"
SBOM = "sbom.spdx.json"


class Parts:
    """The parts of one package: `app` is the application's directory and `runtime` the runtime's,
    both relative to the package's top."""

    def __init__(self, app: str, runtime: str) -> None:
        self.app = app.strip("/")
        self.site = f"{runtime.strip('/')}/{SITE}"

    def of(self, relative: str) -> str:
        """The part of a path relative to the package's top ("" for the top itself)."""
        path = relative.strip("/")

        def within(directory: str) -> bool:
            return path == directory or path.startswith(directory + "/")

        if within(self.app) or path == SBOM:
            return APPLICATION
        if within(self.site) or within(LICENSES):
            return DEPENDENCIES
        return RUNTIME


def of_paths(interpreter_path: str, server_script_path: str) -> Parts:
    """The parts as the layout names them: the application is the server script's first
    directory, the runtime the parent of the entry program's bin/."""
    runtime = interpreter_path.strip("/").split("/")
    return Parts(server_script_path.strip("/").split("/")[0], "/".join(runtime[:-2]))
