"""The unpacked packages seen as one system, as an installed Debian system has them: merged /usr,
links followed inside the system, every name with the package that shipped it. Stages read the
packages' files through it; it knows nothing of where the trees came from, so it imports nothing
of the lock or the cache.
"""

from __future__ import annotations

import os
import posixpath
from collections.abc import Iterable

# Debian merged /usr: a package may name /lib/x or /usr/lib/x, and both are the same file.
MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")


def canonical(path: str) -> str:
    path = posixpath.normpath("/" + path)
    if path.startswith("//"):
        path = path[1:]
    first = path.split("/")[1]
    return "/usr" + path if first in MERGED else path


class System:
    """The unpacked packages seen as one merged-/usr system: every name a package ships, its
    links followed inside the system, with the package that shipped it."""

    def __init__(self, trees: Iterable[tuple[str, str]]) -> None:
        self.files: dict[str, tuple[str, str]] = {}  # canonical path -> (package, path on this machine)
        self.links: dict[str, tuple[str, str]] = {}  # canonical path -> (package, link target)
        for package, tree in trees:
            for directory, subdirectories, names in os.walk(tree):
                subdirectories.sort()
                for name in sorted(names) + [d for d in subdirectories if os.path.islink(os.path.join(directory, d))]:
                    path = os.path.join(directory, name)
                    inside = canonical(os.path.relpath(path, tree))
                    if os.path.islink(path):
                        target = os.readlink(path)
                        # /lib -> usr/lib and its kind: merged /usr is how names are read already.
                        here = posixpath.dirname(inside)
                        if canonical(target if target.startswith("/") else here + "/" + target) == inside:
                            continue
                        self.links.setdefault(inside, (package, target))
                    elif os.path.isfile(path):
                        self.files.setdefault(inside, (package, path))

    def add_links(self, links: dict[str, str]) -> None:
        """Links that an installed system would have beside the packages' own files (the
        alternatives of their maintainer scripts), each counted as the package of what it leads
        to; a name that a package ships stays that package's."""
        for link, target in sorted(links.items()):
            real = self.resolve(target)
            inside = canonical(link)
            if real is not None and inside not in self.files and inside not in self.links:
                self.links[inside] = (self.package_of(real), target)

    def resolve(self, path: str, directory: bool = False) -> str | None:
        """The canonical name of the file (or, with `directory`, of the directory) that `path`
        leads to, or None when it leads out of the system or nowhere."""
        pending = canonical(path).split("/")[1:]
        done = ""
        hops = 0
        while pending:
            here = canonical(done + "/" + pending.pop(0))
            if here in self.links:
                hops += 1
                if hops > 40:
                    return None
                target = self.links[here][1]
                target = target if target.startswith("/") else posixpath.dirname(here) + "/" + target
                pending = canonical(target).split("/")[1:] + pending
                done = ""
            else:
                done = here
        if done in self.files:
            return done
        if directory and any(name.startswith(done + "/") for name in self.files):
            return done
        return None

    def package_of(self, path: str) -> str:
        return (self.files.get(path) or self.links[path])[0]

    def source_of(self, path: str) -> str:
        return self.files[path][1]

    def under(self, directory: str) -> list[str]:
        """Every name below `directory` (files and links), sorted."""
        prefix = canonical(directory) + "/"
        return sorted(name for name in (*self.files, *self.links) if name.startswith(prefix))
