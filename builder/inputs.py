"""Every input of a build, fetched and unpacked before anything is staged: the lock's packages
(debian_inputs.py), with the alternatives that their maintainer scripts set up, and for another
architecture the packages of the CPython that compiles the bytecode on this machine."""

from __future__ import annotations

import dataclasses

import debian_inputs
import debian_lock
import debian_system
import download_cache
import maintainer_scripts
from errors import fail


@dataclasses.dataclass
class Unpacked:
    """One lock's packages as built (the records that went in), unpacked and seen as one system."""

    lock: debian_lock.Lock
    system: debian_system.System
    scripts: maintainer_scripts.Scripts


@dataclasses.dataclass
class Inputs:
    cache: download_cache.Cache
    runtime: Unpacked
    compiler: Unpacked | None  # None: the runtime itself compiles the bytecode


def unpack(lock_path: str, cache: download_cache.Cache, strict: bool) -> Unpacked:
    """The locked packages (or the archive's current ones, where it has moved on and the build is
    not strict), unpacked in the cache."""
    lock = debian_inputs.fetch(lock_path, cache, strict)
    system = debian_system.System(cache.unpack(lock.records))
    scripts = maintainer_scripts.Scripts(cache.postinsts(lock.records))
    system.add_links(scripts.alternatives())
    return Unpacked(lock, system, scripts)


def fetch_inputs(cache_dir: str, lock_path: str, compiler_lock_path: str | None, strict: bool) -> Inputs:
    cache = download_cache.Cache(cache_dir)
    runtime = unpack(lock_path, cache, strict)
    compiler = None
    if compiler_lock_path:
        # Bytecode comes from a CPython of the same version that runs here.
        compiler = unpack(compiler_lock_path, cache, strict)
        if compiler.lock.python_version != runtime.lock.python_version:
            fail(f"{compiler_lock_path} has CPython {compiler.lock.python_version}, "
                 f"the runtime {runtime.lock.python_version}")
    return Inputs(cache, runtime, compiler)
