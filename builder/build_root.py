"""The root that the shipped programs are compiled in: the locked toolchain's Debian packages
(compiler, binutils, the C and C++ libraries' development files, patchelf), unpacked into one
directory of the download cache. The programs link that root's static C library and C++ library
and are made by its compiler, and its patchelf rewrites the runtime's objects, so the build
machine's own tools and libraries make no difference to the package's bytes.

No maintainer script runs: a compiler needs none of them, and its programs are called by the
names that the packages themselves ship (x86_64-linux-gnu-g++-12, aarch64-linux-gnu-ar, ...).
The root is keyed by the packages that went in, so builds with the same toolchain share it, and
builder/in-build-root enters it, read-only, for each compiler call.

Beside the root lies its manifest: every entry's path, type, mode, size or link target and
content digest, as unpacked. Every build checks the root against it before the root is used, so
an unpacked file changed since (an edited header, its time put back), added or removed cannot
reach the package: the root is then unpacked again from the .debs, which the build has just
checked against the lock, and so is a root or manifest that is missing. A file is read again
only where its status (inode, size, modification and change time) is not what it was when it
was last read; any write changes its change time, and no one sets that by hand.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import multiprocessing
import os
import shutil
import signal
import stat

import debian_inputs
import debian_lock
import download_cache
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
MANIFEST_TITLE = "# Every entry of the build root as unpacked: path, type, mode, size or link target, SHA-256."
# The root's 277 MB take a third of a second to hash on one core; beyond eight processes the
# largest files (cc1plus, lto1) decide the time.
MOST_JOBS = 8


def refresh(lock_path: str, cache: download_cache.Cache, build_architecture: str, target_architecture: str) -> None:
    """Writes the toolchain's lock anew from what the archive serves now."""
    debian_inputs.refresh_roots(lock_path, cache, RELEASE, build_architecture, ROOTS[target_architecture], TITLE,
                                "toolchain-lock")


def key_of(lock: debian_lock.Lock) -> str:
    text = "".join(f"{r.name} {r.version} {r.architecture} {r.sha256}\n" for r in sorted(lock.records))
    return hashlib.sha256(text.encode()).hexdigest()


def make(lock_path: str, cache: download_cache.Cache, strict: bool, link: str, as_built: str) -> None:
    """The root of the lock's packages (or of the archive's current ones, where it has moved on and
    the build is not strict), unpacked in the cache when it lacks it and again when it is not as
    its manifest says. `link` is pointed at it, `link`.manifest at its manifest, and `as_built`
    names the packages that went in, as a lock does, for the SBOM; each is rewritten only when it
    changes, so that what depends on them is not built again."""
    lock = debian_inputs.fetch(lock_path, cache, strict)
    root = os.path.join(cache.directory, "build-roots", key_of(lock))
    manifest = root + ".manifest"
    with cache:
        if os.path.isdir(root) or os.path.exists(manifest):
            difference = difference_of(root, manifest)
            if difference:
                progress.say(f"the build root {root}: {difference}; unpacking it again")
                unpack(lock, cache, root, manifest)
        else:
            unpack(lock, cache, root, manifest)
        # Where in-build-root mounts the root that it enters, so that the root itself stays as
        # unpacked.
        os.makedirs(root + ".mount", exist_ok=True)
    replace_link(root, link)
    replace_link(manifest, link + ".manifest")
    partial = as_built + ".new"
    lock.write(partial, TITLE, "build-root")
    if os.path.isfile(as_built) and read_bytes(as_built) == read_bytes(partial):
        os.unlink(partial)
    else:
        os.replace(partial, as_built)


def unpack(lock: debian_lock.Lock, cache: download_cache.Cache, root: str, manifest: str) -> None:
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    # One after the other: the packages share directories, which two unpackers would race to make.
    with progress.Step("unpacking the toolchain", len(lock.records), "packages") as step:
        for record in lock.records:
            run_tool("dpkg-deb", "-x", cache.deb(record), partial)
            step.advance()
    text, statuses = manifest_of(partial, "recording the build root", {})
    write_text(manifest + ".partial", text)
    # A directory cannot be renamed over another: the old root goes aside first.
    stale = root + ".stale"
    shutil.rmtree(stale, ignore_errors=True)
    if os.path.lexists(root):
        os.replace(root, stale)
    os.replace(partial, root)
    os.replace(manifest + ".partial", manifest)
    write_statuses(root, statuses)
    shutil.rmtree(stale, ignore_errors=True)


def difference_of(root: str, manifest: str) -> str:
    """What tells the root from its manifest, for one line; empty when nothing does."""
    if not os.path.isdir(root):
        return "missing"
    try:
        with open(manifest, encoding="utf-8", errors="surrogateescape") as file:
            recorded = entries_of(file.read())
    except FileNotFoundError:
        return "no manifest of its files"
    text, statuses = manifest_of(root, "checking the build root", read_statuses(root))
    current = entries_of(text)
    differing = sorted(path for path in recorded.keys() | current.keys() if recorded.get(path) != current.get(path))
    if not differing:
        write_statuses(root, statuses)
        return ""
    first = differing[0]
    others = f" (and {len(differing) - 1} more)" if len(differing) > 1 else ""
    return f"{first} {what_differs(recorded.get(first), current.get(first))}{others}"


def what_differs(recorded: list[str] | None, current: list[str] | None) -> str:
    if current is None:
        return "is missing"
    if recorded is None:
        return "is not of its packages"
    if recorded[0] != current[0]:
        return f"is a {current[0]}, not a {recorded[0]}"
    if recorded[1] != current[1]:
        return f"has mode {current[1]}, not {recorded[1]}"
    return "leads elsewhere" if current[0] == "link" else "has other contents"


def entries_of(text: str) -> dict[str, list[str]]:
    """The manifest's entries by path: type, mode and the rest."""
    lines = [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")]
    return {fields[0]: fields[1:] for fields in lines}


def manifest_of(root: str, step: str, known: dict[str, str]) -> tuple[str, dict[str, str]]:
    """Every entry below `root`, one a line in the order of their paths: path, type, mode, then a
    file's size and SHA-256 or a link's target. Paths are escaped so that each is one field.
    Returns it with each file's status and digest (`known`'s form): a file whose status is in
    `known` is not read again."""
    entries: list[tuple[str, os.stat_result]] = []
    walk(root, "", entries)
    statuses = {path: status_of(status) for path, status in entries if stat.S_ISREG(status.st_mode)}
    digests = {path: known[escaped(path)].rpartition(" ")[2] for path, status in statuses.items()
               if known.get(escaped(path), "").rpartition(" ")[0] == status}
    files = [(path, status.st_size) for path, status in entries if stat.S_ISREG(status.st_mode) and path not in digests]
    with progress.Step(step, sum(size for _, size in files), "bytes"):
        digests.update(digests_of(root, files))
    lines = [MANIFEST_TITLE]
    for path, status in sorted(entries):
        mode = f"{stat.S_IMODE(status.st_mode):04o}"
        if stat.S_ISREG(status.st_mode):
            fields = ["file", mode, str(status.st_size), digests[path]]
        elif stat.S_ISLNK(status.st_mode):
            fields = ["link", mode, escaped(os.readlink(os.path.join(root, path)))]
        elif stat.S_ISDIR(status.st_mode):
            fields = ["directory", mode]
        else:
            fields = [f"type {stat.S_IFMT(status.st_mode):o}", mode]
        lines.append("\t".join([escaped(path), *fields]))
    return "\n".join(lines) + "\n", {escaped(path): f"{status} {digests[path]}" for path, status in statuses.items()}


def status_of(status: os.stat_result) -> str:
    """What changes whenever a file's bytes do: a write, a rename over it or a time put back by
    hand all change its change time, which no caller can set."""
    return f"{status.st_dev}:{status.st_ino}:{status.st_size}:{status.st_mtime_ns}:{status.st_ctime_ns}"


# Beside the root: each file's status and digest when it was last read, so that a check reads
# only what changed since (the whole root is 277 MB).
def statuses_path(root: str) -> str:
    return root + ".statuses"


def read_statuses(root: str) -> dict[str, str]:
    try:
        with open(statuses_path(root), encoding="utf-8", errors="surrogateescape") as file:
            return dict(line.split("\t", 1) for line in file.read().splitlines() if "\t" in line)
    except OSError:
        return {}


def write_statuses(root: str, statuses: dict[str, str]) -> None:
    # Builds that share the cache may check the root at once: each writes a file of its own.
    partial = f"{statuses_path(root)}.{os.getpid()}.partial"
    write_text(partial, "".join(f"{path}\t{line}\n" for path, line in sorted(statuses.items())))
    os.replace(partial, statuses_path(root))


def walk(root: str, relative: str, entries: list[tuple[str, os.stat_result]]) -> None:
    with os.scandir(os.path.join(root, relative)) as found:
        for entry in found:
            path = os.path.join(relative, entry.name)
            entries.append((path, entry.stat(follow_symlinks=False)))
            if entry.is_dir(follow_symlinks=False):
                walk(root, path, entries)


def escaped(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def digests_of(root: str, files: list[tuple[str, int]]) -> dict[str, str]:
    """The SHA-256 of each file, hashed by processes of their own, each with about the same number
    of bytes (threads, measured, took longer than one process)."""
    jobs = max(1, min(len(os.sched_getaffinity(0)), MOST_JOBS, len(files)))
    shares: list[list[str]] = [[] for _ in range(jobs)]
    loads = [0] * jobs
    for path, size in sorted(files, key=lambda file: -file[1]):
        least = loads.index(min(loads))
        shares[least].append(path)
        loads[least] += size
    if jobs == 1:
        found = [hash_files(root, shares[0])]
    else:
        # Forked: a worker needs neither the builder's interpreter started again nor its modules
        # found again.
        context = multiprocessing.get_context("fork")
        # Ctrl-C reaches the whole process group: the builder alone answers it, and the workers
        # finish their shares.
        with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context, initializer=signal.signal,
                                                    initargs=(signal.SIGINT, signal.SIG_IGN)) as pool:
            found = list(pool.map(hash_files, [root] * jobs, shares))
    return {path: digest for share, digests in zip(shares, found) for path, digest in zip(share, digests)}


def hash_files(root: str, paths: list[str]) -> list[str]:
    return [debian_lock.sha256_of(os.path.join(root, path)) for path in paths]


def read_bytes(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def write_text(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as file:
        file.write(text)


def replace_link(target: str, link: str) -> None:
    if os.path.islink(link) and os.readlink(link) == target:
        return
    partial = link + ".partial"
    if os.path.lexists(partial):
        os.unlink(partial)
    os.symlink(target, partial)
    os.replace(partial, link)
