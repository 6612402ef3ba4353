"""The Debian binary packages that a package is made from: the lock that names them, the download
cache, apt on a private state of its own, and the unpacked packages seen as one system.

The lock names every package with its exact version, architecture and the SHA-256 of its .deb.
A build takes each .deb from the cache, a directory of files named for their digest, and asks apt
only for those it lacks. apt checks what it downloads against the archive's signed indexes; the
build checks it against the lock as well, and a .deb whose digest differs from the lock's is an
error whatever the mode.

Debian drops a version from its archive when it publishes the next one. When a locked version is
no longer served and the cache lacks it, a strict build fails; a default build resolves the
release's packages afresh, takes the versions that the archive serves now and says which ones
changed, and the SBOM records what went in.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import hashlib
import logging
import os
import posixpath
import re
import shutil
import stat
import subprocess
from collections.abc import Container, Iterable

import atomic
import progress
from errors import fail

log = logging.getLogger("package.py")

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


# Debian's form of a package's name.
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
# The cache variable that names the application's Debian packages.
PACKAGES_VARIABLE = "MOVRA_PACKAGE_DEBIAN_PACKAGES"


def say(message: str) -> None:
    log.info(message)


def check_names(names: Iterable[str]) -> None:
    """The application's Debian packages are names of Debian's form; a comma or a space in one is
    a list written otherwise than CMake's."""
    for name in names:
        if re.search(r"[,\s]", name):
            fixed = ";".join(part for part in re.split(r"[,;\s]+", name) if part)
            fail(f"{PACKAGES_VARIABLE} holds \"{name}\"; a CMake list is written with ;: "
                 f"-D{PACKAGES_VARIABLE}=\"{fixed}\"")
        if not PACKAGE_NAME.fullmatch(name):
            fail(f"{PACKAGES_VARIABLE} holds \"{name}\", which is no Debian package's name")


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


@dataclasses.dataclass(frozen=True, order=True)
class Record:
    """One binary package: what the lock says of it."""

    name: str
    version: str
    architecture: str
    sha256: str

    @property
    def file_name(self) -> str:
        # apt's name for the file, with the epoch's colon escaped as apt escapes it.
        return f"{self.name}_{self.version.replace(':', '%3a')}_{self.architecture}.deb"



@dataclasses.dataclass
class Lock:
    release: str
    architecture: str
    roots: tuple[str, ...]
    records: list[Record]

    @property
    def python_version(self) -> str:
        """The X.Y of the release's CPython, read off its interpreter's package."""
        for root in self.roots:
            if root.startswith("python3.") and root.endswith("-minimal"):
                return root[len("python") : -len("-minimal")]
        fail(f"the lock of {self.release} {self.architecture} names no python3.X-minimal among its roots")

    def write(self, path: str, title: str, command: str = "lock") -> None:
        lines = [
            f"# {title}, for {self.release} on {self.architecture}.",
            f"# Written by `builder/package.py {command}`; each line: package NAME VERSION ARCHITECTURE SHA256.",
            f"release {self.release}",
            f"architecture {self.architecture}",
            "roots " + " ".join(self.roots),
        ]
        lines += [f"package {r.name} {r.version} {r.architecture} {r.sha256}" for r in sorted(self.records)]
        atomic.replace_with(path, ("\n".join(lines) + "\n").encode())


def read_lock(path: str) -> Lock:
    fields: dict[str, str] = {}
    roots: list[str] = []
    records: list[Record] = []
    try:
        with open(path) as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        fail(f"no lock {path} yet: `cmake --build <build dir> --target package-lock` writes it")
    except OSError as error:
        fail(f"cannot read the lock {path}: {error.strerror}")
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, _, value = line.partition(" ")
        words = value.split()
        if key == "package" and len(words) == 4:
            records.append(Record(*words))
        elif key in ("release", "architecture") and len(words) == 1:
            fields[key] = words[0]
        elif key == "roots" and words:
            roots = words
        else:
            fail(f"{path}:{number}: not a line of a lock: {line}")
    if "release" not in fields or "architecture" not in fields or not roots or not records:
        fail(f"{path} is not a whole lock: it needs release, architecture, roots and packages")
    return Lock(fields["release"], fields["architecture"], tuple(roots), records)


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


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
            say(f"reading the package lists of {self.release} from {ARCHIVE}")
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


# What a cache entry may be instead of a .deb, as its mode says.
KINDS = {stat.S_IFDIR: "a directory", stat.S_IFIFO: "a fifo", stat.S_IFSOCK: "a socket",
         stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device"}


def directory_size(directory: str) -> int:
    total = 0
    for here, _, names in os.walk(directory):
        for name in names:
            with contextlib.suppress(OSError):
                total += os.lstat(os.path.join(here, name)).st_size
    return total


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
        say(f"the cache entry {path} was {kind}, not a .deb: removed, to be fetched again")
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

    def take(self, records: list[Record], apt: Apt, source: str) -> None:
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


def fetch(lock_path: str, cache: Cache, strict: bool) -> Lock:
    """The records of the lock, or of the archive where it has moved on (saying what changed),
    each with its .deb in the cache, which says of itself what the record says. Returns the lock
    as built: the records that went in."""
    with cache:
        built = fetch_records(lock_path, cache, strict)
        # Where the archive has moved on, the records are its index's.
        moved_on = built.records != read_lock(lock_path).records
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
    say(f"{lock_path} has the roots {roots}, which MOVRA_PACKAGE_DEBIAN_PACKAGES no longer names; their modules "
        f"still go into the package: {WRITE_ANEW} to leave them out")


def fetch_records(lock_path: str, cache: Cache, strict: bool) -> Lock:
    lock = read_lock(lock_path)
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
    say(f"the archive no longer serves {names}; this build takes the versions it serves now:")
    for change in changes:
        say(f"  {change}")
    say(f"the SBOM records them; `--target package-lock` writes them to {lock_path}")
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


def left_out(recommends: str, locked: Container[str]) -> list[str]:
    """The entries of a Recommends field (each "a | b (>= 1)" a group of choices) of which the
    locked packages hold no choice, as the field writes them."""
    from debian.deb822 import PkgRelation
    missing = []
    for group in recommends.split(","):
        if not group.strip():
            continue
        choices = [relation["name"] for relation in PkgRelation.parse_relations(group)[0]]
        if not any(choice in locked for choice in choices):
            missing.append(group.strip())
    return missing


def describe_changes(old: list[Record], new: list[Record]) -> list[str]:
    before = {r.name: r for r in old}
    after = {r.name: r for r in new}
    changes = []
    for name in sorted(before.keys() | after.keys()):
        if name not in after:
            changes.append(f"{name} {before[name].version}: no longer needed")
        elif name not in before:
            changes.append(f"{name} {after[name].version}: new")
        elif before[name] != after[name]:
            changes.append(f"{name}: {before[name].version} -> {after[name].version}")
    return changes


# The releases' numbers, as scanners name the distribution (distro=debian-12) and OSV its
# ecosystem (Debian:12).
DEBIAN_NUMBERS = {"bookworm": "12", "trixie": "13"}


def purl_part(text: str) -> str:
    """`text` percent-encoded for a package URL: all but letters, digits and . - _ ~ (and the
    epoch's colon, which a version keeps as it is)."""
    return "".join(c if c.isascii() and (c.isalnum() or c in ".-_~:") else "".join(f"%{b:02X}" for b in c.encode())
                   for c in text)


def purl(record: Record, release: str, source: str) -> str:
    """The package URL of a Debian binary package, with the distribution and the source package
    that Debian's security data is keyed by (qualifiers in the order of their keys)."""
    distro = f"debian-{DEBIAN_NUMBERS.get(release, release)}"
    return (f"pkg:deb/debian/{purl_part(record.name)}@{purl_part(record.version)}"
            f"?arch={record.architecture}&distro={distro}&upstream={purl_part(source)}")


def source_of(deb: str, name: str) -> str:
    """The source package of a .deb: its Source field without a version, else its own name."""
    done = subprocess.run(["dpkg-deb", "--field", deb, "Source"], capture_output=True, check=False)
    if done.returncode != 0:
        fail(f"dpkg-deb cannot read the Source field of {deb} ({name}): {done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode(errors="replace").split(" ")[0].strip() or name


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
