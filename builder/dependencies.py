"""The application's dependencies: wheel files and Debian Python packages, installed into the
runtime's site directory, where CPython's start-up puts them on sys.path after the standard
library.

Nothing is downloaded from a package index: wheels come from a directory, Debian packages through
the lock like the runtime's. Every wheel is checked before anything is installed: its tags against
this runtime (CPython version, ABI, architecture, C library), its entries (files inside its own
root only, no links), its RECORD's hashes, its licence file; then what each wheel requires must
be provided by a source, and no module may come from two.
"""

from __future__ import annotations

import base64
import dataclasses
import email.message
import email.parser
import functools
import hashlib
import logging
import os
import posixpath
import re
import stat
import zipfile
from collections.abc import Iterable

import licence_names
from debian_lock import Lock
from debian_system import System
from errors import fail
from packaging.markers import InvalidMarker, Marker
from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.tags import Tag, compatible_tags, cpython_tags
from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename
from packaging.version import InvalidVersion, Version

log = logging.getLogger("package.py")

# Where Debian's CPython looks for third-party modules of every version, under its prefix: the
# Debian packages' own place, and the wheels'.
SITE = "lib/python3/dist-packages"
DEBIAN_SITE = "/usr/" + SITE



@dataclasses.dataclass(frozen=True)
class Target:
    """What a wheel must be for: this runtime's CPython, its architecture and its C library."""

    python: tuple[int, ...]  # (3, 11)
    python_full: str  # 3.11.2
    machine: str  # x86_64 or aarch64
    glibc: tuple[int, int]  # (2, 36)

    def describe(self) -> str:
        major, minor = self.python
        return (f"CPython {major}.{minor} (cp{major}{minor}) on linux {self.machine} "
                f"with glibc {self.glibc[0]}.{self.glibc[1]}")

    def platforms(self) -> list[str]:
        """The platform tags this runtime takes, the most specific first: manylinux of its C
        library's version and every older one, their legacy aliases, and plain linux."""
        major, minor = self.glibc
        platforms = [f"manylinux_{major}_{older}_{self.machine}" for older in range(minor, 4, -1)]
        platforms += [f"{alias}_{self.machine}" for alias, version in
                      (("manylinux2014", (2, 17)), ("manylinux2010", (2, 12)), ("manylinux1", (2, 5)))
                      if version <= self.glibc]
        return platforms + [f"linux_{self.machine}"]

    @functools.cached_property
    def tags(self) -> frozenset[Tag]:
        """Every wheel tag this CPython takes: its own ABI, the stable ABI of its version and
        earlier ones, and pure Python of its major version."""
        version = (self.python[0], self.python[1])
        own = f"cp{version[0]}{version[1]}"
        platforms = self.platforms()
        return frozenset([*cpython_tags(version, [own], platforms),
                          *compatible_tags(version, own, platforms)])

    def fits(self, python: str, abi: str, platform: str) -> bool:
        return Tag(python, abi, platform) in self.tags

    def environment(self, extra: str) -> dict[str, str]:
        """The marker environment of this runtime on Linux, with `extra` the extra asked for."""
        return {
            "python_version": f"{self.python[0]}.{self.python[1]}",
            "python_full_version": self.python_full,
            "implementation_version": self.python_full,
            "os_name": "posix",
            "sys_platform": "linux",
            "platform_system": "Linux",
            "platform_machine": self.machine,
            "platform_python_implementation": "CPython",
            "implementation_name": "cpython",
            "platform_release": "",
            "platform_version": "",
            "extra": extra,
        }


def describe_tags(pythons: list[str], abis: list[str], platforms: list[str]) -> str:
    """What a wheel's tags say it is for, in words: its Pythons, ABIs and platforms."""
    def python_name(tag: str) -> str:
        match = re.fullmatch(r"(cp|py)(\d)(\d*)", tag)
        if not match:
            return tag
        kind = "CPython" if match.group(1) == "cp" else "Python"
        return f"{kind} {match.group(2)}" + (f".{match.group(3)}" if match.group(3) else "")
    return (", ".join(python_name(tag) for tag in pythons) + "; ABI " + ", ".join(abis) + "; platform "
            + ", ".join(platforms))


@dataclasses.dataclass
class Source:
    """One dependency: a wheel or a Debian package, with what it installs into the site
    directory (relative names -> the wheel's member, or the file's name in the unpacked system)."""

    label: str  # the wheel's file name or the Debian package's name
    name: str  # the distribution's name
    version: str
    files: dict[str, str] = dataclasses.field(default_factory=dict)
    requires: list[str] = dataclasses.field(default_factory=list)
    licence: str = "NOASSERTION"
    licence_files: dict[str, str] = dataclasses.field(default_factory=dict)  # name under licenses/<name>/ -> member
    archive: str = ""  # the wheel's path
    replaces: str = ""  # the Debian package (and its version) whose distribution this wheel takes the place of

    def modules(self) -> dict[str, bool]:
        """The top-level modules this source puts into the site directory, its metadata aside:
        each with whether it is a module of its own (a file, or a package with __init__.py) rather
        than a part of a namespace package."""
        modules = {}
        for relative in self.files:
            top = relative.split("/")[0]
            if top.endswith((".dist-info", ".egg-info", ".pth")):
                continue
            if "/" not in relative:
                modules[top.split(".")[0]] = True
            else:
                modules[top] = modules.get(top, False) or relative == f"{top}/__init__.py"
        return modules


DISTRIBUTION_NAME = re.compile(r"[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?")


def read_wheel(path: str, target: Target, strict_licences: bool = False) -> Source:
    """The wheel at `path`, checked; fails with a line naming it and what is wrong. Without a
    licence file it is taken with a warning, unless `strict_licences`."""
    label = os.path.basename(path)
    try:
        wheel_name, _, _, tags = parse_wheel_filename(label)
    except InvalidWheelFilename:
        fail(f"{label}: not the name of a wheel (name-version-python-abi-platform.whl)")
    pythons, abis, platforms = (sorted({getattr(tag, part) for tag in tags})
                                for part in ("interpreter", "abi", "platform"))
    if not tags & target.tags:
        fail(f"{label} is for {describe_tags(pythons, abis, platforms)}; this runtime is {target.describe()}")
    try:
        archive = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile) as error:
        fail(f"{label}: not a readable wheel: {error}")
    with archive:
        members = {}
        for info in archive.infolist():
            name = info.filename
            kind = stat.S_IFMT(info.external_attr >> 16)
            if kind == stat.S_IFLNK:
                fail(f"{label}: {name} is a symbolic link; a wheel's entries must be files")
            # Every component a plain name: no root, no empty or dot components, no backslash.
            parts = name[:-1].split("/") if name.endswith("/") else name.split("/")
            if ("\\" in name or any(part in ("", ".", "..") for part in parts)
                    or (kind and kind not in (stat.S_IFREG, stat.S_IFDIR))):
                fail(f"{label}: {name} points outside the wheel's root or is no file")
            if not name.endswith("/"):
                members[name] = info
        dist_infos = {name.split("/")[0] for name in members if name.split("/")[0].endswith(".dist-info")}
        if len(dist_infos) != 1:
            fail(f"{label}: has {len(dist_infos)} .dist-info directories, not one")
        dist_info = dist_infos.pop()
        for required in ("METADATA", "WHEEL", "RECORD"):
            if f"{dist_info}/{required}" not in members:
                fail(f"{label}: has no {dist_info}/{required}")
        check_record(label, archive, members, f"{dist_info}/RECORD")
        metadata = email.parser.Parser().parsestr(archive.read(f"{dist_info}/METADATA").decode("utf-8", "replace"))
        # The name goes into paths (the licences' directory): a distribution's name, the file's.
        name = metadata.get("Name", "")
        if not DISTRIBUTION_NAME.fullmatch(name) or canonicalize_name(name) != wheel_name:
            fail(f"{label}: its metadata names the distribution {name!r}, not the one its file name does")
        source = Source(label, name, metadata.get("Version", ""), archive=path)
        source.requires = metadata.get_all("Requires-Dist") or []
        source.licence = wheel_licence(metadata)
        data = dist_info[: -len(".dist-info")] + ".data"
        for name in members:
            relative = name
            if name.startswith(data + "/"):
                scheme, _, rest = name[len(data) + 1 :].partition("/")
                if scheme not in ("purelib", "platlib"):
                    fail(f"{label}: carries {scheme} files ({name}), which the package has no place for")
                if not rest:
                    fail(f"{label}: {name} points outside the wheel's root or is no file")
                relative = rest
            source.files[relative] = name
            licence_prefixes = (f"{dist_info}/licenses/", f"{dist_info}/LICEN", f"{dist_info}/COPYING",
                                f"{dist_info}/NOTICE", f"{dist_info}/AUTHORS")
            if name.startswith(licence_prefixes):
                relative_licence = posixpath.relpath(name, dist_info)
                if relative_licence.startswith("licenses/"):
                    relative_licence = relative_licence[len("licenses/"):]
                source.licence_files[relative_licence] = name
        if not source.licence_files:
            # Many wheels carry none; their metadata's licence is what the SBOM can record.
            if strict_licences:
                fail(f"{label}: carries no licence file in {dist_info}, which the package must redistribute")
            log.warning(f"{label} carries no licence file in {dist_info}; its metadata declares {source.licence}, "
                        f"which the SBOM records")
    return source


def check_record(label: str, archive: zipfile.ZipFile, members: Iterable[str], record_name: str) -> None:
    """Every member is in RECORD with its digest, and the digests match."""
    listed = {}
    for line in archive.read(record_name).decode("utf-8", "replace").splitlines():
        if line.strip():
            name, digest, _ = line.rsplit(",", 2)
            listed[name.strip('"')] = digest
    for name in members:
        if name == record_name or name.endswith((".jws", ".p7s")) and name.startswith(record_name.rsplit("/", 1)[0]):
            continue
        listed_digest = listed.get(name)
        if not listed_digest:
            fail(f"{label}: {name} is not in its RECORD with a digest")
        algorithm, _, expected = listed_digest.partition("=")
        if algorithm not in ("sha256", "sha384", "sha512"):
            fail(f"{label}: {name} has a digest of {algorithm} in its RECORD, not SHA-256 or stronger")
        actual = base64.urlsafe_b64encode(hashlib.new(algorithm, archive.read(name)).digest()).rstrip(b"=").decode()
        if actual != expected:
            fail(f"{label}: {name} does not match the digest in its RECORD")


def wheel_licence(metadata: email.message.Message) -> str:
    return licence_names.metadata_licence(metadata)


def debian_sources(system: System, lock: Lock) -> list[Source]:
    """The Debian packages of the lock that put modules into the site directory, with their
    distribution's name and version from the metadata they ship."""
    sources: dict[str, Source] = {}
    for name in system.under(DEBIAN_SITE):
        package = system.package_of(name)
        relative = posixpath.relpath(name, DEBIAN_SITE)
        if "/__pycache__/" in "/" + relative:
            continue
        record = next(r for r in lock.records if r.name == package)
        source = sources.setdefault(package, Source(package, package, record.version))
        real = system.resolve(name)
        if real is not None:
            source.files[relative] = real
        elif (target := system.resolve(name, directory=True)) is not None:
            # A link to a directory of the system (python3-tz's zoneinfo, say): what it holds.
            for inside in system.under(target):
                if (found := system.resolve(inside)) is not None:
                    source.files[relative + "/" + posixpath.relpath(inside, target)] = found
        else:
            fail(f"{package}: {DEBIAN_SITE}/{relative} leads out of the locked packages")
    for source in sources.values():
        for relative, real in source.files.items():
            # The distribution's metadata: PKG-INFO or METADATA of its .egg-info or .dist-info
            # directory, or an .egg-info file that is itself the metadata.
            if re.fullmatch(r"[^/]+\.(egg-info|dist-info)/(PKG-INFO|METADATA)|[^/]+\.egg-info", relative):
                with open(system.source_of(real), encoding="utf-8", errors="replace") as file:
                    metadata = email.parser.Parser().parsestr(file.read())
                source.name = metadata.get("Name", source.name)
                source.version = metadata.get("Version", source.version)
    return sorted(sources.values(), key=lambda s: s.label)


def check_sources(sources: list[Source], target: Target) -> None:
    """What each source requires is provided (with what an extra asked for adds), and no module
    comes from two sources."""
    provided = {canonicalize_name(source.name): source for source in sources}
    pending = [(source, text, "") for source in sources for text in source.requires]
    checked = set()
    while pending:
        source, text, extra = pending.pop()
        requirement = parse_requirement(text)
        if not marker_holds(requirement.marker, target, extra):
            continue
        provider = provided.get(canonicalize_name(requirement.name))
        if provider is None:
            fail(f"{source.label} requires {text.strip()}, which no wheel or Debian package provides")
        if requirement.specifier and not version_satisfies(provider.version, str(requirement.specifier)):
            fail(f"{source.label} requires {text.strip()}, but {provider.label} provides "
                 f"{provider.name} {provider.version}")
        # An extra adds the provider's requirements that hold for it alone; the marker's literal
        # and the extra asked for are both compared as normalised names.
        for wanted in sorted(canonicalize_name(name) for name in requirement.extras):
            if (provider.label, wanted) in checked:
                continue
            checked.add((provider.label, wanted))
            for more in provider.requires:
                more_marker = parse_requirement(more).marker
                if more_marker is not None and marker_holds(more_marker, target, wanted) \
                        and not marker_holds(more_marker, target, ""):
                    pending.append((provider, more, wanted))
    check_modules(sources)


def check_modules(sources: list[Source]) -> None:
    """No file comes from two sources, and no module either, unless both give parts of one
    namespace package (a directory without __init__.py)."""
    files: dict[str, Source] = {}
    modules: dict[str, tuple[Source, bool]] = {}
    for source in sources:
        for relative in source.files:
            if relative in files:
                fail(f"{relative.split('/')[0]} comes from two sources: {files[relative].label} and {source.label}")
            files[relative] = source
        for module, regular in source.modules().items():
            earlier = modules.get(module)
            if earlier is not None and (regular or earlier[1]):
                fail(f"{module} comes from two sources: {earlier[0].label} and {source.label}")
            modules.setdefault(module, (source, regular))


def parse_requirement(text: str) -> Requirement:
    try:
        return Requirement(text)
    except InvalidRequirement as error:
        fail(f"cannot read the requirement {text!r}: {error}")


def version_satisfies(version: str, specifiers: str) -> bool:
    """Whether a provided version satisfies a specifier set. What is provided is there already,
    so a pre-release counts like any version; the specifiers' own rules for them still hold."""
    try:
        wanted = SpecifierSet(specifiers)
    except InvalidSpecifier:
        fail(f"cannot read the version specifier {specifiers!r}")
    if wanted and all(specifier.operator == "===" for specifier in wanted):
        # Arbitrary equality compares the text, which need not be a version at all.
        return all(version.strip().lower() == specifier.version.lower() for specifier in wanted)
    try:
        have = Version(version)
    except InvalidVersion:
        fail(f"cannot read the version {version!r}")
    return wanted.contains(have, prereleases=True)


def evaluate_marker(marker: str, target: Target, extra: str = "") -> bool:
    """An environment marker, for this runtime on Linux, with `extra` the extra asked for."""
    try:
        parsed = Marker(marker)
    except InvalidMarker:
        fail(f"cannot read the marker {marker!r}")
    return marker_holds(parsed, target, extra)


def marker_holds(marker: Marker | None, target: Target, extra: str = "") -> bool:
    # Every variable is given, so nothing of the Python that runs the builder goes into it.
    return marker is None or marker.evaluate(target.environment(extra))


def install_wheel(source: Source, site: str) -> None:
    with zipfile.ZipFile(source.archive) as archive:
        for relative, member in sorted(source.files.items()):
            target = os.path.normpath(os.path.join(site, relative))
            if os.path.commonpath([site, target]) != site:
                fail(f"{source.label}: {member} points outside the wheel's root or is no file")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as file:
                file.write(archive.read(member))


def licence_directory(name: str) -> str:
    """A wheel's directory under licenses/, apart from every Debian package's."""
    return "pypi-" + canonicalize_name(name)


def wheel_licence_texts(source: Source, licences: str) -> list[str]:
    """The wheel's licence files under licenses/<name>/, and their text for the SBOM's record."""
    texts = []
    with zipfile.ZipFile(source.archive) as archive:
        for relative, member in sorted(source.licence_files.items()):
            target = os.path.join(licences, licence_directory(source.name), relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            contents = archive.read(member)
            with open(target, "wb") as file:
                file.write(contents)
            texts.append(target)
    return texts


def wheel_key(wheel: Source) -> str:
    """A wheel's key among the packages that gave files (apart from every Debian package's)."""
    return "pypi:" + canonicalize_name(wheel.name)
