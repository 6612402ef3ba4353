"""The staged runtime kept beside the package between builds: staging it from the unpacked packages
reads every object, sets the RUNPATH of some with patchelf and copies the standard library file by
file, which an application change leaves as it was. A copy is taken only under the key of
everything that decides its bytes, and is copied back (never linked: later stages rewrite some of
its files in place), so that a build from it gives the bytes of one without it."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import logging
import os
import shutil
import stat
from collections.abc import Iterable

import debian_lock
import debian_system
import runtime
from layout import Layout
from provenance import Provenance

log = logging.getLogger("package.py")

BUILDER = os.path.dirname(os.path.abspath(__file__))
STATE = "state.json"
NEXT = ".next"
FILES = "files"


def key(records: Iterable[debian_lock.Record], layout: Layout, python_version: str, patchelf: str,
        relative_directory: str, builder: str = BUILDER) -> str:
    """What the staged runtime's bytes depend on: the packages as built, the layout, the version,
    patchelf's bytes, its place in the package and every module of the builder (its own and the
    stages' code alike, so that no change of the staging is missed)."""
    digest = hashlib.sha256(b"movra kept runtime 1\0")
    for record in sorted(records, key=lambda record: (record.name, record.architecture)):
        digest.update(f"{record.name} {record.version} {record.architecture} {record.sha256}\0".encode())
    digest.update(json.dumps(dataclasses.asdict(layout), sort_keys=True).encode() + b"\0")
    digest.update(f"{python_version}\0{relative_directory}\0".encode())
    with open(shutil.which(patchelf) or patchelf, "rb") as file:
        digest.update(hashlib.sha256(file.read()).digest())
    sources = []
    for directory, subdirectories, files in os.walk(builder):
        subdirectories[:] = sorted(name for name in subdirectories if name != "__pycache__")
        sources += [os.path.join(directory, name) for name in sorted(files) if name.endswith(".py")]
    for source in sources:
        digest.update(os.fsencode(os.path.relpath(source, builder)) + b"\0")
        with open(source, "rb") as file:
            digest.update(hashlib.sha256(file.read()).digest())
    return digest.hexdigest()


def entries(directory: str) -> tuple[set[str], set[str]]:
    """The directories and the other entries below `directory`, relative to it."""
    directories: set[str] = set()
    others: set[str] = set()
    for here, subdirectories, files in os.walk(directory):
        for name in subdirectories:
            path = os.path.join(here, name)
            (directories if not os.path.islink(path) else others).add(os.path.relpath(path, directory))
        others.update(os.path.relpath(os.path.join(here, name), directory) for name in files)
    return directories, others


def copy_runtime(kept: str, lock: debian_lock.Lock, system: debian_system.System, provenance: Provenance,
                 directory: str, staging: str, layout: Layout, patchelf: str) -> runtime.StagedRuntime:
    """runtime.copy_runtime, from the copy in `kept` where it was taken under the same key; else
    staged afresh, and a copy of it taken beside `kept` for take_next."""
    wanted = key(lock.records, layout, lock.python_version, patchelf, os.path.relpath(directory, staging))
    staged = restore(kept, wanted, system, provenance, directory, layout, patchelf)
    if staged is not None:
        log.info("the runtime: as an earlier build staged it from the same inputs")
        return staged
    directories_before, files_before = entries(directory)
    origins_before = set(provenance.origins)
    staged = runtime.copy_runtime(system, provenance, directory, layout, lock.python_version, patchelf)
    directories_after, files_after = entries(directory)
    origins = {path: provenance.origins[path] for path in set(provenance.origins) - origins_before}
    # Taken in place of the copy before only once the build succeeds (take_next): a failed build
    # leaves nothing new beside the package.
    keep(kept + NEXT, wanted, staged, directory, sorted(directories_after - directories_before),
         sorted(files_after - files_before), origins)
    log.info("the runtime: staged afresh, and kept for the next build")
    return staged


def take_next(kept: str) -> None:
    """The copy that this build took, in place of the one before, once the build has succeeded."""
    if os.path.isdir(kept + NEXT):
        shutil.rmtree(kept, ignore_errors=True)
        os.replace(kept + NEXT, kept)


def keep(kept: str, wanted: str, staged: runtime.StagedRuntime, directory: str, directories: list[str],
         files: list[str], origins: dict[str, str]) -> None:
    """Writes the copy to `kept`, whole or not at all. A runtime with an entry that is neither a
    regular file nor a directory, or that recorded a file outside its directory, is not kept."""
    shutil.rmtree(kept, ignore_errors=True)
    relative_origins = {os.path.relpath(path, directory): package for path, package in origins.items()}
    if (not set(relative_origins) <= set(files)
            or any(not stat.S_ISREG(os.lstat(os.path.join(directory, name)).st_mode) for name in files)):
        return
    partial = kept + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    try:
        for name in directories:
            os.makedirs(os.path.join(partial, FILES, name), exist_ok=True)
        for name in files:
            target = os.path.join(partial, FILES, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(os.path.join(directory, name), target)
        state = {"key": wanted, "directories": directories, "files": files, "origins": relative_origins,
                 "family": staged.family, "multiarch": staged.multiarch, "copied": staged.copied,
                 "objects": [os.path.relpath(path, directory) for path in staged.objects]}
        with open(os.path.join(partial, STATE), "w") as file:
            json.dump(state, file)  # in the order the staging recorded them
        os.replace(partial, kept)
    finally:
        shutil.rmtree(partial, ignore_errors=True)


def restore(kept: str, wanted: str, system: debian_system.System, provenance: Provenance, directory: str,
            layout: Layout, patchelf: str) -> runtime.StagedRuntime | None:
    """The kept runtime copied into `directory`, with its provenance, where its key is `wanted`."""
    try:
        with open(os.path.join(kept, STATE)) as file:
            state = json.load(file)
    except (OSError, ValueError):
        return None
    if not isinstance(state, dict) or state.get("key") != wanted:
        return None
    source = os.path.join(kept, FILES)
    for name in state["directories"]:
        os.makedirs(os.path.join(directory, name), exist_ok=True)
    for name in state["files"]:
        target = os.path.join(directory, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.join(source, name), target)
    for name, package in state["origins"].items():
        provenance.record(os.path.join(directory, name), package)
    staged = runtime.StagedRuntime(system, provenance, directory, layout, patchelf)
    staged.family = dict(state["family"])
    staged.multiarch = state["multiarch"]
    staged.copied = dict(state["copied"])
    staged.objects = [os.path.join(directory, name) for name in state["objects"]]
    return staged
