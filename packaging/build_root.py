"""The root that the shipped programs are compiled in: the locked toolchain's Debian packages
(compiler, binutils, the C and C++ libraries' development files, patchelf), unpacked into one
directory of the download cache. The programs link that root's static C library and C++ library
and are made by its compiler, and its patchelf rewrites the runtime's objects, so the build
machine's own tools and libraries make no difference to the package's bytes.

No maintainer script runs: a compiler needs none of them, and its programs are called by the
names that the packages themselves ship (x86_64-linux-gnu-g++-12, aarch64-linux-gnu-ar, ...).
The root is keyed by the packages that went in, so builds with the same toolchain share it, and
packaging/in-build-root enters it for each compiler call.
"""

from __future__ import annotations

import hashlib
import os
import shutil

import debian_inputs
import progress
from errors import run_tool

# What is asked of the archive, by the architecture that the toolchain makes programs for; the
# lock holds these and everything they depend on. The compiler is the build machine's release's.
# patchelf rewrites the runtime's objects, so its version decides their bytes as the compiler's
# decides the programs'.
ROOTS = {
    "amd64": ("g++-12", "libstdc++-12-dev", "libc6-dev", "binutils", "patchelf"),
    "arm64": ("g++-12-aarch64-linux-gnu", "libstdc++-12-dev-arm64-cross", "libc6-dev-arm64-cross",
              "binutils-aarch64-linux-gnu", "patchelf"),
}
RELEASE = "bookworm"
TITLE = "The Debian packages that the shipped programs are compiled and linked with"


def lock_name(build_architecture: str, target_architecture: str) -> str:
    if build_architecture == target_architecture:
        return f"toolchain-{build_architecture}.lock"
    return f"toolchain-{build_architecture}-for-{target_architecture}.lock"


def refresh(lock_path: str, cache: debian_inputs.Cache, build_architecture: str, target_architecture: str) -> None:
    """Writes the toolchain's lock anew from what the archive serves now."""
    debian_inputs.refresh_roots(lock_path, cache, RELEASE, build_architecture, ROOTS[target_architecture], TITLE,
                                "toolchain-lock")


def key_of(lock: debian_inputs.Lock) -> str:
    text = "".join(f"{r.name} {r.version} {r.architecture} {r.sha256}\n" for r in sorted(lock.records))
    return hashlib.sha256(text.encode()).hexdigest()


def make(lock_path: str, cache: debian_inputs.Cache, strict: bool, link: str, as_built: str) -> None:
    """The root of the lock's packages (or of the archive's current ones, where it has moved on and
    the build is not strict), unpacked in the cache when it lacks it. `link` is pointed at it and
    `as_built` names the packages that went in, as a lock does, for the SBOM."""
    lock = debian_inputs.fetch(lock_path, cache, strict)
    root = os.path.join(cache.directory, "build-roots", key_of(lock))
    with cache:
        if not os.path.isdir(root):
            partial = root + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            # One after the other: the packages share directories, which two unpackers would race
            # to make.
            with progress.Step("unpacking the toolchain", len(lock.records), "packages") as step:
                for record in lock.records:
                    run_tool("dpkg-deb", "-x", cache.deb(record), partial)
                    step.advance()
            os.replace(partial, root)
        # Where in-build-root mounts the root that it enters, so that the root itself stays as
        # unpacked.
        os.makedirs(root + ".mount", exist_ok=True)
    replace_link(root, link)
    lock.write(as_built, TITLE, "build-root")


def replace_link(target: str, link: str) -> None:
    partial = link + ".partial"
    if os.path.lexists(partial):
        os.unlink(partial)
    os.symlink(target, partial)
    os.replace(partial, link)
