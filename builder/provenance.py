"""Where each file of the staging tree came from: a Debian package, a wheel or the project. Each
stage that puts files into the tree records them here; the licences, the SBOM and the summary
read it. A build has one, handed from stage to stage."""

from __future__ import annotations

import os
import shutil

from errors import fail

# The key of the project's own files (the launcher, the entry program, what the build writes).
PROJECT = "movra-server"
# The key of the application's files, which the SBOM lists under the service's name.
APPLICATION = "application:"


class Provenance:
    def __init__(self) -> None:
        self.origins: dict[str, str] = {}  # path in the staging tree -> its package

    def record(self, path: str, package: str) -> None:
        self.origins[path] = package

    def copy(self, source: str, target: str, package: str) -> None:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        self.origins[target] = package

    def packages(self) -> set[str]:
        return set(self.origins.values())

    def attribute(self, staging: str, project_made: list[str], application: str) -> dict[str, str]:
        """The package of every file of the staging tree, by its path relative to the tree; the
        files below `application` (the application's directory, the demo's script too) are the
        application's, and the names of `project_made` (files, or directories with all they hold)
        the project's."""
        attributed = {}
        for directory, subdirectories, files in os.walk(staging):
            subdirectories.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                source = path
                if os.path.basename(directory) == "__pycache__":
                    # Bytecode belongs with the module it was compiled from.
                    source = os.path.join(os.path.dirname(directory), name.split(".", 1)[0] + ".py")
                relative = os.path.relpath(path, staging)
                if relative.startswith(application + "/"):
                    attributed[relative] = APPLICATION
                elif any(relative == made or relative.startswith(made + "/") for made in project_made):
                    attributed[relative] = PROJECT
                elif source in self.origins:
                    attributed[relative] = self.origins[source]
                else:
                    fail(f"no package is known to have given {relative}")
        return attributed
