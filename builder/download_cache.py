"""The download cache: the .debs, each named for its digest, and what was read of them, each kept
by the .deb's digest, beside apt's state. A build takes each .deb from here and asks apt only for
those it lacks; a .deb whose digest differs from the lock's is an error whatever the mode. Only
the lock's records are read here: what downloads into the cache is handed in.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import stat
import subprocess
from typing import Protocol

import progress
from debian_lock import Record, sha256_of
from errors import fail

# What a cache entry may be instead of a .deb, as its mode says.
KINDS = {stat.S_IFDIR: "a directory", stat.S_IFIFO: "a fifo", stat.S_IFSOCK: "a socket",
         stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device"}


def source_of(deb: str, name: str) -> str:
    """The source package of a .deb: its Source field without a version, else its own name."""
    done = subprocess.run(["dpkg-deb", "--field", deb, "Source"], capture_output=True, check=False)
    if done.returncode != 0:
        fail(f"dpkg-deb cannot read the Source field of {deb} ({name}): {done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode(errors="replace").split(" ")[0].strip() or name


class Downloader(Protocol):
    """What fills the cache (apt, in debian_inputs.py): it downloads records, returning their paths."""

    def download(self, records: list[Record]) -> dict[Record, str]: ...


class Cache:
    """Downloaded .debs, each named for its digest, what was read of them (their unpacked trees,
    Source fields, control fields and postinst scripts, each by the .deb's digest), and apt's
    state. Builds that share a cache take turns: the first fetches what they all need."""

    def __init__(self, directory: str) -> None:
        self.directory = os.path.abspath(directory)
        self.debs = os.path.join(self.directory, "debs")
        os.makedirs(self.debs, exist_ok=True)

    def __enter__(self) -> Cache:
        self.lock = open(os.path.join(self.directory, "lock"), "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_: object) -> None:
        self.lock.close()

    def deb(self, record: Record) -> str:
        return os.path.join(self.debs, f"{record.sha256}.deb")

    def has(self, record: Record) -> bool:
        """Whether the cache holds the record's .deb. An entry that is no regular file (a
        directory, a fifo, a link that leads to none) is removed, so that a fetch files the .deb
        in its place."""
        path = self.deb(record)
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            return False
        if os.path.isfile(path):
            return sha256_of(path) == record.sha256
        if stat.S_ISLNK(mode):
            kind = "a link that leads to no regular file"
        else:
            kind = KINDS.get(stat.S_IFMT(mode), "no regular file")
        try:
            if stat.S_ISDIR(mode):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        except OSError as error:
            fail(f"the cache entry {path} is {kind}, not a .deb, and cannot be removed ({error.strerror}); "
                 f"remove it and build again")
        progress.say(f"the cache entry {path} was {kind}, not a .deb: removed, to be fetched again")
        return False

    def kept(self, kind: str, record: Record) -> str | None:
        """What the record's .deb was read to say of one `kind`, kept by its digest: the same bytes
        say the same, and reading them costs a process each."""
        with contextlib.suppress(OSError):
            with open(os.path.join(self.directory, kind, record.sha256), encoding="utf-8",
                      errors="surrogateescape") as file:
                return file.read()
        return None

    def keep(self, kind: str, record: Record, text: str) -> None:
        kept = os.path.join(self.directory, kind, record.sha256)
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        # Builds that share the cache may read the same .deb at once: each writes a file of its own.
        partial = f"{kept}.{os.getpid()}.partial"
        with open(partial, "w", encoding="utf-8", errors="surrogateescape") as file:
            file.write(text)
        os.replace(partial, kept)

    def source_of(self, record: Record) -> str:
        """source_of for the record's .deb."""
        source = self.kept("sources", record)
        if source is None:
            source = source_of(self.deb(record), record.name)
            self.keep("sources", record, source)
        return source

    def postinsts(self, records: list[Record]) -> dict[str, str]:
        """The postinst script of each record's .deb that has one, by package name."""
        scripts = {record.name: self.kept("postinst", record) for record in records}
        running = [(record, subprocess.Popen(["dpkg-deb", "--info", self.deb(record), "postinst"],
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
                   for record in records if scripts[record.name] is None]
        for record, process in running:
            output = process.communicate()[0]
            # A .deb without one is kept as an empty script, which does nothing either.
            script = output.decode("utf-8", "replace") if process.returncode == 0 else ""
            self.keep("postinst", record, script)
            scripts[record.name] = script
        return {name: script for name, script in scripts.items() if script}

    def take(self, records: list[Record], apt: Downloader, source: str) -> None:
        """Downloads `records` and files each under its digest, which must be the lock's."""
        if not records:
            return
        for record, path in apt.download(records).items():
            if not os.path.isfile(path):
                fail(f"apt downloaded no {record.file_name}")
            digest = sha256_of(path)
            if digest != record.sha256:
                fail(f"{record.file_name} from the archive has SHA-256 {digest}, but {source} says {record.sha256}")
            os.replace(path, self.deb(record))

    def unpack(self, records: list[Record]) -> list[tuple[str, str]]:
        """Each package's files as dpkg-deb unpacks them, in a directory of its own, all at once.
        The trees are kept in the cache by the .deb's digest, which decides every byte of them
        (no stage writes into them), so a later build unpacks only the packages new to the cache.
        Each is unpacked beside its place and renamed into it whole. Returns (package name,
        directory) pairs."""
        kept = os.path.join(self.directory, "unpacked")
        os.makedirs(kept, exist_ok=True)
        trees = [(record.name, os.path.join(kept, record.sha256)) for record in records]
        missing = [record for record in records if not os.path.isdir(os.path.join(kept, record.sha256))]
        running = []
        for record in missing:
            partial = os.path.join(kept, f"{record.sha256}.{os.getpid()}.partial")
            shutil.rmtree(partial, ignore_errors=True)
            running.append((record, partial, subprocess.Popen(["dpkg-deb", "-x", self.deb(record), partial],
                                                              stderr=subprocess.PIPE, text=True)))
        # Every one ends before any failure is told, so that nothing writes into the cache after.
        finished = []
        with progress.Step("unpacking", len(running), "packages") as step:
            for record, partial, process in running:
                finished.append((record, partial, process.communicate()[1], process.returncode))
                step.advance()
        for record, partial, errors, status in finished:
            if status != 0:
                for _, left, _, _ in finished:
                    shutil.rmtree(left, ignore_errors=True)
                fail(f"dpkg-deb cannot unpack {record.file_name}: {errors.strip()}")
        for record, partial, _, _ in finished:
            try:
                os.replace(partial, os.path.join(kept, record.sha256))
            except OSError:
                # A build beside this one kept the same tree first.
                if not os.path.isdir(os.path.join(kept, record.sha256)):
                    raise
                shutil.rmtree(partial)
        return trees
