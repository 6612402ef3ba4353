"""The package directory's modes, and its tarball: sorted entries, one time, owner 0, so that
the bytes depend only on the tree's names and contents."""

from __future__ import annotations

import io
import os
import stat
import tarfile
from collections.abc import Collection

import compression
import layers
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


def write_tarball(tree: str, top: str, target: str, epoch: int, parts: layers.Parts,
                  compressor: compression.Compressor) -> None:
    """The tarball of `tree` as `top`/..., its gzip members broken where the part of the package
    changes (layers.py), so that a part left as it was is not compressed again."""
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

    raw = io.BytesIO()
    cuts: list[int] = []
    with progress.Step("archiving", total, "bytes") as step:
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as archive:
            part = None
            for arcname, name in arcnames:
                this = parts.of(name) if name != "." else layers.RUNTIME
                if this != part and raw.tell() > 0:
                    cuts.append(raw.tell())
                part = this
                path = os.path.join(tree, name)
                archive.add(path, arcname=arcname, recursive=False, filter=normalised)
                step.advance(size(path))
    data = raw.getbuffer()
    bounds = [0, *cuts, len(data)]
    streams = [bytes(data[start:end]) for start, end in zip(bounds, bounds[1:])]
    with progress.Step("compressing", len(data), "bytes") as step:
        members = compressor.compress(streams)
        step.advance(len(data))
    with open(target, "wb") as file:
        for compressed in members:
            file.write(compressed)

