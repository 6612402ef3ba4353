"""The Debian binary packages that a package is made from, fetched: apt on a private state of its
own, asked only for the .debs that the download cache (download_cache.py) lacks, and the lock
(debian_lock.py) written anew from what the archive serves. apt checks what it downloads against
the archive's signed indexes; the build checks it against the lock as well.

Debian drops a version from its archive when it publishes the next one. When a locked version is
no longer served and the cache lacks it, a strict build fails; a default build resolves the
release's packages afresh, takes the versions that the archive serves now and says which ones
changed, and the SBOM records what went in.
"""

from __future__ import annotations

import contextlib
import os
import re
import subprocess
from collections.abc import Container, Iterable

import progress
from debian_lock import PACKAGES_VARIABLE, Lock, Record, check_names, describe_changes, left_out, read_lock
from download_cache import Cache
from errors import fail

ARCHIVE = "http://deb.debian.org/debian"
SECURITY_ARCHIVE = "http://deb.debian.org/debian-security"
# The archive's signing keys, as Debian's apt package brings them.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# The name of CPython's package of a release is found from this one, which depends on it.
DEFAULT_PYTHON = "python3-minimal"
# Beside the interpreter and its standard library: the zone data, the C library family that the
# runtime carries for hosts whose own cannot serve it, the C++ runtime, which binary wheels may
# take from the system (it goes into a package only when one needs it), and the certificates of
# the container image's trust store (never in the tarball).
OTHER_ROOTS = ("tzdata", "libc6", "libgcc-s1", "libstdc++6", "ca-certificates")
# The first line of the runtime's lock.
RUNTIME_TITLE = "The Debian packages that the server's package is made from"
# Where a build that the lock does not fit sends the user.
WRITE_ANEW = "write the lock anew (cmake --build <build dir> --target package-lock)"


def runtime_roots(python: str) -> tuple[str, ...]:
    """The roots of every runtime's lock, from its CPython's package (python3.X-minimal):
    python3.X-venv brings ensurepip and the wheels of pip and setuptools, for venvs with pip."""
    return (python, "lib" + python.replace("-minimal", "-stdlib"), python.replace("-minimal", "-venv"), *OTHER_ROOTS)


def apt_failure(command: str, errors: str, named: Container[str] = ()) -> str:
    """One line for a failed apt command: a name that the archive lacks, said as such (and, when
    it is one of `named`, the variable that named it), else apt's errors joined."""
    lines = [line.strip() for line in errors.splitlines() if line.strip()]
    for line in lines:
        found = re.fullmatch(r"E: (?:Unable to locate package (\S+)|Package '?([^' ]+)'? has no installation candidate)",
                             line)
        if found is not None:
            name = found.group(1) or found.group(2)
            where = f" (named in {PACKAGES_VARIABLE})" if name in named else ""
            return f"the archive has no package {name}{where}: {command} failed"
    said = [line for line in lines if line.startswith("E: ")] or lines[-3:]
    return f"{command} failed" + (f": {' / '.join(said)}" if said else " and wrote nothing")


class Apt:
    """apt with a state of its own under the cache: its sources are the release's archives, its
    keys Debian's, its system an empty one, and nothing of this machine's apt set-up is read."""

    def __init__(self, cache: str, release: str, architecture: str) -> None:
        self.state = os.path.join(cache, "apt", f"{release}-{architecture}")
        self.release = release
        for directory in ("lists/partial", "archives/partial", "etc/apt.conf.d", "etc/preferences.d",
                          "etc/sources.list.d", "etc/trusted.gpg.d"):
            os.makedirs(os.path.join(self.state, directory), exist_ok=True)
        with open(os.path.join(self.state, "status"), "w"):
            pass
        signed = f"[signed-by={KEYRING}]"
        with open(os.path.join(self.state, "etc", "sources.list"), "w") as file:
            file.write(f"deb {signed} {ARCHIVE} {release} main\n"
                       f"deb {signed} {ARCHIVE} {release}-updates main\n"
                       f"deb {signed} {SECURITY_ARCHIVE} {release}-security main\n")
        # Only this file is read: apt takes the rest of its set-up from the options below, and the
        # machine's own /etc/apt (its sources, preferences and hooks) stays out of the build. apt
        # runs in work/, so that the file names its directory relatively, whatever bytes the
        # cache's path holds; apt downloads into work/ as well.
        self.work = os.path.join(self.state, "work")
        os.makedirs(self.work, exist_ok=True)
        with open(os.path.join(self.state, "apt.conf"), "w") as file:
            file.write('Dir::Etc::Main "/dev/null";\nDir::Etc::Parts "../etc/apt.conf.d";\n')
        etc = os.path.join(self.state, "etc")
        self.options = [
            "-o", f"Dir::Etc={etc}",
            "-o", f"Dir::Etc::SourceList={etc}/sources.list",
            "-o", f"Dir::Etc::SourceParts={etc}/sources.list.d",
            "-o", f"Dir::Etc::Preferences={etc}/preferences",
            "-o", f"Dir::Etc::PreferencesParts={etc}/preferences.d",
            "-o", f"Dir::Etc::Trusted={etc}/trusted.gpg",
            "-o", f"Dir::Etc::TrustedParts={etc}/trusted.gpg.d",
            "-o", f"Dir::State={self.state}",
            "-o", f"Dir::State::Lists={self.state}/lists",
            "-o", f"Dir::State::status={self.state}/status",
            "-o", f"Dir::Cache={self.state}",
            "-o", f"Dir::Cache::Archives={self.state}/archives",
            # No binary caches of the lists: they would double the state's size for one read.
            "-o", "Dir::Cache::pkgcache=",
            "-o", "Dir::Cache::srcpkgcache=",
            "-o", f"APT::Architecture={architecture}",
            "-o", f"APT::Architectures={architecture}",
            "-o", "APT::Install-Recommends=false",
            "-o", "Acquire::Languages=none",
            # The lists stay compressed, as the archive serves them.
            "-o", "Acquire::GzipIndexes=true",
            "-o", "Acquire::CompressionTypes::Order::=gz",
            "-o", "Debug::NoLocking=true",
        ]
        if os.geteuid() == 0:
            # Downloads go into the cache, which apt's unprivileged user may not be able to write.
            self.options += ["-o", "APT::Sandbox::User=root"]
        self.updated = False
        self.sizes: dict[Record, int] = {}  # of the .debs, from the archive's records
        self.recommends: dict[str, str] = {}  # by package, from the archive's records

    def environment(self) -> dict[str, str]:
        return dict(os.environ, APT_CONFIG="../apt.conf", LC_ALL="C.UTF-8", DEBIAN_FRONTEND="noninteractive")

    def run(self, program: str, *arguments: str, named: Container[str] = ()) -> str:
        done = subprocess.run([program, *self.options, *arguments], capture_output=True, text=True,
                              env=self.environment(), cwd=self.work)
        if done.returncode != 0:
            fail(f"{self.release}: " + apt_failure(f"{program} {' '.join(arguments)}", done.stderr, named))
        return done.stdout

    def update(self) -> None:
        if not self.updated:
            progress.say(f"reading the package lists of {self.release} from {ARCHIVE}")
            self.run("apt-get", "-q", "update")
            self.updated = True

    def records(self, wanted: list[tuple[str, str]]) -> dict[tuple[str, str], Record]:
        """The archive's records of `wanted` ((name, version) pairs) that it still serves."""
        self.update()
        found = {}
        listing = self.run("apt-cache", "show", "--no-all-versions", *(f"{name}={version}" for name, version in wanted))
        # Read here, not at import: builder_libraries.py fetches the libraries with this module,
        # before they are on the path. apt's own parser, were it installed, stays unused.
        from debian.deb822 import Packages
        for fields in Packages.iter_paragraphs(listing, use_apt_pkg=False):
            if {"Package", "Version", "Architecture", "SHA256"} <= fields.keys():
                record = Record(fields["Package"], fields["Version"], fields["Architecture"], fields["SHA256"])
                found[(record.name, record.version)] = record
                self.sizes[record] = int(fields.get("Size", "0") or 0)
                self.recommends[record.name] = " ".join(fields.get("Recommends", "").split())
        return found

    def default_python(self) -> str:
        self.update()
        for line in self.run("apt-cache", "depends", DEFAULT_PYTHON).splitlines():
            kind, _, name = line.strip().partition(": ")
            if kind in ("PreDepends", "Depends") and name.startswith("python3.") and name.endswith("-minimal"):
                return name
        fail(f"no python3.X-minimal among the dependencies of {DEFAULT_PYTHON} in {self.release}")

    def resolve(self, roots: tuple[str, ...], named: Container[str] = ()) -> list[Record]:
        """The packages that the roots need (Depends and Pre-Depends, to the end), at the versions
        that the archive serves now, as apt installs them on an empty system. A root that the
        archive lacks is one line, naming the cache variable when it is one of `named`."""
        self.update()
        wanted = []
        for line in self.run("apt-get", "-s", "install", *roots, named=named).splitlines():
            if line.startswith("Inst "):
                name, version = line.split()[1], line.split()[2].lstrip("(")
                wanted.append((name, version))
        records = self.records(wanted)
        missing = [name for name, version in wanted if (name, version) not in records]
        if missing:
            fail(f"apt resolved {' '.join(missing)} but has no record of them")
        return sorted(records.values())

    def download(self, records: list[Record]) -> dict[Record, str]:
        """Downloads `records` into work/, returning their paths."""
        self.update()
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))
        # apt writes each file into work/ as it comes, so what is there tells how far it got.
        command = ["apt-get", *self.options, "-q", "download", *(f"{r.name}={r.version}" for r in records)]
        total = sum(self.sizes.get(record, 0) for record in records)
        with progress.Step(f"fetching {progress.count(len(records), 'package')}", total, "bytes") as step:
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       env=self.environment(), cwd=self.work)
            while True:
                try:
                    process.wait(timeout=progress.REDRAW)
                    break
                except subprocess.TimeoutExpired:
                    step.reached(directory_size(self.work))
            errors = process.stderr.read().decode(errors="replace") if process.stderr else ""
            if process.returncode != 0:
                fail(f"apt-get download failed with status {process.returncode}: {errors.strip()}")
        return {record: os.path.join(self.work, record.file_name) for record in records}


def directory_size(directory: str) -> int:
    total = 0
    for here, _, names in os.walk(directory):
        for name in names:
            with contextlib.suppress(OSError):
                total += os.lstat(os.path.join(here, name)).st_size
    return total


def fetch(lock_path: str, cache: Cache, strict: bool) -> Lock:
    """The records of the lock, or of the archive where it has moved on (saying what changed),
    each with its .deb in the cache, which says of itself what the record says. Returns the lock
    as built: the records that went in."""
    lock = read_lock(lock_path)
    with cache:
        built = fetch_records(lock, lock_path, cache, strict)
        # Where the archive has moved on, the records are its index's.
        moved_on = built.records != lock.records
        check_control(cache, built.records, "the archive's index" if moved_on else lock_path)
    return built


def check_control(cache: Cache, records: list[Record], source: str) -> None:
    """Each .deb's control file must name the package, version and architecture of its record:
    the digest ties a record to a file, not the file to the name and version that the SBOM and the
    package URLs repeat. What a .deb's control file says is kept by its digest (`control/`), as its
    Source field is: the same bytes say the same, and reading them costs a process each."""
    kept = {record: control_fields(cache.kept("control", record)) for record in records}
    running = [(record, subprocess.Popen(["dpkg-deb", "--field", cache.deb(record), "Package", "Version",
                                          "Architecture"], stdout=subprocess.PIPE, stderr=subprocess.PIPE))
               for record in records if kept[record] is None]
    # Every one ends before any failure is told.
    finished = [(record, *process.communicate(), process.returncode) for record, process in running]
    for record, out, errors, status in finished:
        if status != 0:
            fail(f"dpkg-deb cannot read the control file of {record.file_name}: "
                 f"{errors.decode(errors='replace').strip()}")
        lines = out.decode(errors="replace").splitlines()
        fields = {key: value for key, _, value in (line.partition(": ") for line in lines)}
        found = (fields.get("Package", ""), fields.get("Version", ""), fields.get("Architecture", ""))
        kept[record] = found
        if found == (record.name, record.version, record.architecture):
            cache.keep("control", record, "".join(field + "\n" for field in found))
    for record in records:
        said = kept[record]
        if said != (record.name, record.version, record.architecture):
            fail(f"{source} says {record.name} {record.version} {record.architecture}, but the .deb with its "
                 f"SHA-256 {record.sha256} is {' '.join(said or ())}: {WRITE_ANEW}")


def control_fields(kept: str | None) -> tuple[str, str, str] | None:
    fields = kept.split("\n") if kept is not None else []
    return (fields[0], fields[1], fields[2]) if len(fields) == 4 and fields[3] == "" else None


def check_release(lock_path: str, release: str, architecture: str) -> None:
    """The lock must be for the build's release and architecture."""
    lock = read_lock(lock_path)
    if (lock.release, lock.architecture) != (release, architecture):
        fail(f"{lock_path} is a lock for {lock.release} on {lock.architecture}, but the build is for {release} on "
             f"{architecture} (MOVRA_RUNTIME_RELEASE): {WRITE_ANEW} or name another (MOVRA_PACKAGE_LOCK)")


def check_roots(lock_path: str, lock: Lock, named: Iterable[str], with_modules: Container[str],
                strict: bool) -> None:
    """A root beyond the runtime's that the application's Debian packages (`named`) no longer
    name, yet whose modules go into the package (it is among `with_modules`), is told, or with
    `strict` refused. A root that brings no modules (headers that the application's own build
    reads, say) changes nothing in the package."""
    runtime = runtime_roots(f"python{lock.python_version}-minimal")
    stale = [root for root in lock.roots if root not in runtime and root not in named and root in with_modules]
    if not stale:
        return
    roots = " ".join(stale)
    if strict:
        fail(f"{lock_path} has the roots {roots}, which MOVRA_PACKAGE_DEBIAN_PACKAGES no longer names "
             f"(their modules would go into the package): {WRITE_ANEW} or name them again")
    progress.say(f"{lock_path} has the roots {roots}, which MOVRA_PACKAGE_DEBIAN_PACKAGES no longer names; "
                 f"their modules still go into the package: {WRITE_ANEW} to leave them out")


def fetch_records(lock: Lock, lock_path: str, cache: Cache, strict: bool) -> Lock:
    missing = [record for record in lock.records if not cache.has(record)]
    if not missing:
        return lock
    apt = Apt(cache.directory, lock.release, lock.architecture)
    served = apt.records([(r.name, r.version) for r in missing])
    gone = [r for r in missing if (r.name, r.version) not in served]
    if not gone:
        cache.take(missing, apt, lock_path)
        return lock
    names = ", ".join(f"{r.name} {r.version}" for r in gone)
    if strict:
        fail(f"the archive no longer serves {names}, which {lock_path} names and the cache lacks; "
             f"refresh the lock (cmake --build <build dir> --target package-lock) or build without the strict lock")
    current = Lock(lock.release, lock.architecture, lock.roots, apt.resolve(lock.roots))
    changes = describe_changes(lock.records, current.records)
    progress.say(f"the archive no longer serves {names}; this build takes the versions it serves now:")
    for change in changes:
        progress.say(f"  {change}")
    progress.say(f"the SBOM records them; `--target package-lock` writes them to {lock_path}")
    cache.take([r for r in current.records if not cache.has(r)], apt, "the archive's index")
    return current


def refresh(lock_path: str, cache: Cache, release: str, architecture: str,
            extra_roots: Iterable[str] = ()) -> None:
    """Writes the lock anew from what the archive serves now, and says what changed. The roots are
    the release's CPython, the runtime's other packages and `extra_roots` (Debian Python packages
    of the application). What those recommend and the lock leaves out is said once, here."""
    extra_roots = tuple(extra_roots)
    check_names(extra_roots)
    with cache:
        apt = Apt(cache.directory, release, architecture)
        roots = (*runtime_roots(apt.default_python()), *extra_roots)
        records = apt.resolve(roots, named=extra_roots)
    write_resolved(lock_path, release, architecture, roots, records, RUNTIME_TITLE)
    locked = {record.name for record in records}
    for name in extra_roots:
        for entry in left_out(apt.recommends.get(name, ""), locked):
            print(f"{name} recommends {entry}, which the lock leaves out: name it among the Debian packages "
                  f"({PACKAGES_VARIABLE}) and write the lock anew if the application needs it")


def refresh_roots(lock_path: str, cache: Cache, release: str, architecture: str, roots: tuple[str, ...],
                  title: str, command: str) -> None:
    """Writes a lock of `roots` and what they need anew from what the archive serves now, and says
    what changed."""
    with cache:
        records = Apt(cache.directory, release, architecture).resolve(roots)
    write_resolved(lock_path, release, architecture, roots, records, title, command)


def write_resolved(lock_path: str, release: str, architecture: str, roots: tuple[str, ...], records: list[Record],
                   title: str, command: str = "lock") -> None:
    old = read_lock(lock_path).records if os.path.exists(lock_path) else []
    Lock(release, architecture, roots, records).write(lock_path, title, command)
    changes = describe_changes(old, records)
    print(f"{lock_path}: " + ("unchanged" if not changes else progress.count(len(changes), "change")))
    for change in changes:
        print(f"  {change}")
