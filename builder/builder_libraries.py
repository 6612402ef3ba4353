"""The libraries that the builder reads standards with: `packaging` (versions, specifiers,
markers, requirements, names and wheel tags) and python-debian (deb822 records, machine-readable
copyright files). They are pinned in lock/builder.lock like the package's own inputs, fetched into
the same cache, unpacked there once and put first on sys.path, so that nothing of the build
machine's own Python packages is read.

This module and what it imports use neither library: it runs before either is on the path.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import sys

import debian_inputs
import debian_lock
import download_cache
from errors import run_tool

LOCK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lock", "builder.lock")
# Where Debian's packages put modules for every Python 3.
SITE = "usr/lib/python3/dist-packages"


def bring(cache_dir: str, lock_path: str = LOCK) -> str:
    """The directory that holds the libraries, fetched and unpacked when the cache lacks them,
    and now first on sys.path."""
    lock = debian_lock.read_lock(lock_path)
    cache = download_cache.Cache(cache_dir)
    with open(lock_path, "rb") as file:
        key = hashlib.sha256(file.read()).hexdigest()
    unpacked = os.path.join(cache.directory, "builder-libraries", key)
    with cache:
        if not os.path.isdir(unpacked):
            missing = [record for record in lock.records if not cache.has(record)]
            if missing:
                # Download alone: reading the archive's records takes python-debian already.
                apt = debian_inputs.Apt(cache.directory, lock.release, lock.architecture)
                cache.take(missing, apt, lock_path)
            partial = unpacked + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            for record in lock.records:
                run_tool("dpkg-deb", "-x", cache.deb(record), partial)
            os.replace(partial, unpacked)
    # python-debian takes python-apt's parser when the machine has it; the builder reads with its
    # own libraries alone.
    sys.modules.setdefault("apt_pkg", None)  # type: ignore[arg-type]
    site = os.path.join(unpacked, SITE)
    if site not in sys.path:
        sys.path.insert(0, site)
    return site
