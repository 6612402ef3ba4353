"""The package directory's modes, and its tarball: sorted entries, one time, owner 0, so that
the bytes depend only on the tree's names and contents."""

from __future__ import annotations

import gzip
import os
import stat
import tarfile
from collections.abc import Collection

import progress


def normalise_modes(package_dir: str, executables: Collection[str]) -> None:
    for directory, subdirectories, files in os.walk(package_dir):
        os.chmod(directory, 0o755)
        for name in files:
            path = os.path.join(directory, name)
            os.chmod(path, 0o755 if path in executables else 0o644)


def size(path: str) -> int:
    status = os.lstat(path)
    return status.st_size if stat.S_ISREG(status.st_mode) else 0


def write_tarball(tree: str, top: str, target: str, epoch: int) -> None:
    """The tarball of `tree` as `top`/..."""
    names = []
    for directory, subdirectories, files in os.walk(tree):
        names.append(os.path.relpath(directory, tree))
        names += [os.path.relpath(os.path.join(directory, name), tree) for name in files]
    arcnames = sorted(((os.path.normpath(os.path.join(top, name)), name) for name in names),
                      key=lambda pair: os.fsencode(pair[0]))
    total = sum(size(os.path.join(tree, name)) for _, name in arcnames)

    def normalised(info: tarfile.TarInfo) -> tarfile.TarInfo:
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = epoch
        return info

    with progress.Step("compressing", total, "bytes") as step, open(target, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as zipped:
            with tarfile.open(fileobj=zipped, mode="w", format=tarfile.GNU_FORMAT) as archive:  # type: ignore[arg-type]
                for arcname, name in arcnames:
                    path = os.path.join(tree, name)
                    archive.add(path, arcname=arcname, recursive=False, filter=normalised)
                    step.advance(size(path))


def replace_with(path: str, contents: bytes) -> None:
    with open(path + ".partial", "wb") as file:
        file.write(contents)
    os.replace(path + ".partial", path)
