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
import hashlib
import os
import posixpath
import re
import stat
import zipfile
from collections.abc import Callable, Iterable

from debian_inputs import Lock, System

from errors import fail

# Where Debian's CPython looks for third-party modules of every version, under its prefix: the
# Debian packages' own place, and the wheels'.
SITE = "lib/python3/dist-packages"
DEBIAN_SITE = "/usr/" + SITE



def normalised(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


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

    def platform_fits(self, platform: str) -> bool:
        if platform == "any":
            return True
        legacy = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17), "linux": (0, 0)}
        for prefix, glibc in legacy.items():
            if platform == f"{prefix}_{self.machine}":
                return glibc <= self.glibc
        match = re.fullmatch(r"manylinux_(\d+)_(\d+)_(.+)", platform)
        return match is not None and match.group(3) == self.machine and (int(match.group(1)), int(match.group(2))) <= self.glibc

    def fits(self, python: str, abi: str, platform: str) -> bool:
        if not self.platform_fits(platform):
            return False
        major, minor = self.python
        own = f"cp{major}{minor}"
        older = re.fullmatch(rf"cp{major}(\d+)", python)
        if abi == own:
            return python == own
        if abi == "abi3":
            return older is not None and int(older.group(1)) <= minor
        if abi == "none":
            pure = re.fullmatch(rf"py{major}(\d*)", python)
            return python == own or (pure is not None and (not pure.group(1) or int(pure.group(1)) <= minor))
        return False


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
WHEEL_NAME = re.compile(r"(?P<name>[^-]+)-(?P<version>[^-]+)(-(?P<build>\d[^-]*))?-(?P<python>[^-]+)-(?P<abi>[^-]+)-(?P<platform>[^-]+)\.whl")


def read_wheel(path: str, target: Target) -> Source:
    """The wheel at `path`, checked; fails with a line naming it and what is wrong."""
    label = os.path.basename(path)
    match = WHEEL_NAME.fullmatch(label)
    if not match:
        fail(f"{label}: not the name of a wheel (name-version-python-abi-platform.whl)")
    pythons, abis, platforms = (match.group(part).split(".") for part in ("python", "abi", "platform"))
    if not any(target.fits(p, a, pl) for p in pythons for a in abis for pl in platforms):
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
        if not DISTRIBUTION_NAME.fullmatch(name) or normalised(name) != normalised(match.group("name")):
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
            fail(f"{label}: carries no licence file in {dist_info}, which the package must redistribute")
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


# Classifiers of the licences that name one SPDX identifier.
CLASSIFIER_LICENCES = {
    "License :: OSI Approved :: MIT License": "MIT",
    "License :: OSI Approved :: Apache Software License": "Apache-2.0",
    "License :: OSI Approved :: ISC License (ISCL)": "ISC",
    "License :: OSI Approved :: Python Software Foundation License": "PSF-2.0",
    "License :: OSI Approved :: Mozilla Public License 2.0 (MPL 2.0)": "MPL-2.0",
}


def wheel_licence(metadata: email.message.Message) -> str:
    if metadata.get("License-Expression"):
        return str(metadata["License-Expression"]).strip()
    found = sorted({CLASSIFIER_LICENCES[c] for c in metadata.get_all("Classifier") or [] if c in CLASSIFIER_LICENCES})
    return " AND ".join(found) if found else "NOASSERTION"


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
    provided = {normalised(source.name): source for source in sources}
    pending = [(source, requirement, "") for source in sources for requirement in source.requires]
    checked = set()
    while pending:
        source, requirement, extra = pending.pop()
        name, extras, specifier, marker = parse_requirement(requirement)
        if marker and not evaluate_marker(marker, target, extra):
            continue
        provider = provided.get(normalised(name))
        if provider is None:
            fail(f"{source.label} requires {requirement.strip()}, which no wheel or Debian package provides")
        if specifier and not version_satisfies(provider.version, specifier):
            fail(f"{source.label} requires {requirement.strip()}, but {provider.label} provides "
                 f"{provider.name} {provider.version}")
        # An extra adds the provider's requirements that hold for it alone.
        for wanted in extras:
            if (provider.label, wanted) in checked:
                continue
            checked.add((provider.label, wanted))
            for more in provider.requires:
                more_marker = parse_requirement(more)[3]
                if more_marker and evaluate_marker(more_marker, target, wanted) \
                        and not evaluate_marker(more_marker, target, ""):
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


REQUIREMENT = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(\[[^\]]*\])?\s*([^;]*?)\s*(?:;\s*(.*))?$")


def parse_requirement(text: str) -> tuple[str, tuple[str, ...], str, str]:
    match = REQUIREMENT.match(text)
    if not match:
        fail(f"cannot read the requirement {text!r}")
    specifier = match.group(3).strip()
    if specifier.startswith("(") and specifier.endswith(")"):
        specifier = specifier[1:-1].strip()
    extras = tuple(sorted(normalised(extra.strip()) for extra in (match.group(2) or "[]")[1:-1].split(",") if extra.strip()))
    return match.group(1), extras, specifier, (match.group(4) or "").strip()


VERSION = re.compile(
    r"v?(?:(?P<epoch>\d+)!)?(?P<release>\d+(?:\.\d+)*)"
    r"(?:[-_.]?(?P<pre>alpha|beta|preview|pre|rc|a|b|c)[-_.]?(?P<pre_n>\d*))?"
    r"(?:-(?P<post_implicit>\d+)|[-_.]?(?:post|rev|r)[-_.]?(?P<post_n>\d*))?"
    r"(?:[-_.]?(?P<dev>dev)[-_.]?(?P<dev_n>\d*))?"
    r"(?:\+[a-z0-9]+(?:[-_.][a-z0-9]+)*)?", re.IGNORECASE)
PRE_RANKS = {"a": 0, "alpha": 0, "b": 1, "beta": 1, "c": 2, "rc": 2, "pre": 2, "preview": 2}


@dataclasses.dataclass(frozen=True)
class Version:
    """A version as PEP 440 orders it (a local label plays no part)."""

    epoch: int
    release: tuple[int, ...]  # as written
    pre: tuple[int, int] | None  # (rank, number)
    post: int | None
    dev: int | None

    @property
    def key(self) -> tuple[int, tuple[int, ...], tuple[int, int], int, float]:
        release = self.release
        while len(release) > 1 and release[-1] == 0:
            release = release[:-1]
        # A dev release comes before its pre-releases, which come before the release.
        if self.pre is not None:
            pre = self.pre
        elif self.dev is not None and self.post is None:
            pre = (-1, 0)
        else:
            pre = (3, 0)
        return (self.epoch, release, pre, -1 if self.post is None else self.post,
                float("inf") if self.dev is None else self.dev)


def parse_version(text: str) -> Version:
    match = VERSION.fullmatch(text.strip())
    if not match:
        fail(f"cannot read the version {text!r}")
    pre = None
    if match.group("pre"):
        pre = (PRE_RANKS[match.group("pre").lower()], int(match.group("pre_n") or 0))
    post = None
    if match.group("post_implicit"):
        post = int(match.group("post_implicit"))
    elif match.group("post_n") is not None:
        post = int(match.group("post_n") or 0)
    dev = int(match.group("dev_n") or 0) if match.group("dev") else None
    return Version(int(match.group("epoch") or 0), tuple(int(part) for part in match.group("release").split(".")),
                   pre, post, dev)


def release_prefix(version: Version, length: int) -> tuple[int, ...]:
    return (version.release + (0,) * length)[:length]


def version_satisfies(version: str, specifiers: str) -> bool:
    """PEP 440's comparisons of one version against a specifier set."""
    have = None
    for clause in specifiers.split(","):
        match = re.fullmatch(r"\s*(===|==|!=|~=|<=|>=|<|>)\s*(\S+)\s*", clause)
        if not match:
            fail(f"cannot read the version specifier {clause!r}")
        operator, wanted = match.groups()
        if operator == "===":
            if version.strip() != wanted:
                return False
            continue
        have = have or parse_version(version)
        if wanted.endswith(".*") and operator in ("==", "!="):
            prefix = parse_version(wanted[:-2])
            same = have.epoch == prefix.epoch and release_prefix(have, len(prefix.release)) == prefix.release
            ok = same == (operator == "==")
        else:
            want = parse_version(wanted)
            if operator == "~=":
                kept = want.release[:-1]
                ok = have.key >= want.key and have.epoch == want.epoch and release_prefix(have, len(kept)) == kept
            elif operator == "<":
                # <V leaves out V's own pre-releases, unless V is one.
                ok = have.key < want.key and not (
                    want.pre is None and want.dev is None and have.key[:2] == want.key[:2]
                    and (have.pre is not None or have.dev is not None))
            elif operator == ">":
                # >V leaves out V's own post-releases, unless V is one.
                ok = have.key > want.key and not (want.post is None and have.post is not None
                                                  and have.key[:3] == want.key[:3])
            else:
                ok = {"==": have.key == want.key, "!=": have.key != want.key, "<=": have.key <= want.key,
                      ">=": have.key >= want.key}[operator]
        if not ok:
            return False
    return True


MARKER_TOKEN = re.compile(r"\s*(\(|\)|===|==|!=|~=|<=|>=|<|>|not\s+in\b|in\b|and\b|or\b|'[^']*'|\"[^\"]*\"|[A-Za-z_.]+)")
VERSION_MARKERS = ("python_version", "python_full_version", "implementation_version")


def evaluate_marker(marker: str, target: Target, extra: str = "") -> bool:
    """An environment marker, for this runtime on Linux, with `extra` the extra asked for."""
    environment = {
        "python_version": f"{target.python[0]}.{target.python[1]}",
        "python_full_version": target.python_full,
        "implementation_version": target.python_full,
        "os_name": "posix",
        "sys_platform": "linux",
        "platform_system": "Linux",
        "platform_machine": target.machine,
        "platform_python_implementation": "CPython",
        "implementation_name": "cpython",
        "platform_release": "",
        "platform_version": "",
        "extra": extra,
    }
    tokens = []
    position = 0
    while position < len(marker):
        match = MARKER_TOKEN.match(marker, position)
        if not match:
            if marker[position:].strip():
                fail(f"cannot read the marker {marker!r}")
            break
        tokens.append(re.sub(r"\s+", " ", match.group(1)))
        position = match.end()

    def value(token: str) -> tuple[str, str | None]:
        if token[0] in "'\"":
            return token[1:-1], None
        if token not in environment:
            fail(f"the marker {marker!r} names {token}, which is not a marker variable")
        return environment[token], token

    def comparison(index: int) -> tuple[bool, int]:
        if tokens[index] == "(":
            result, index = disjunction(index + 1)
            return result, index + 1
        left, left_name = value(tokens[index])
        operator = tokens[index + 1]
        right, right_name = value(tokens[index + 2])
        if operator in ("in", "not in"):
            result = (left in right) == (operator == "in")
        elif left_name in VERSION_MARKERS or right_name in VERSION_MARKERS:
            result = version_satisfies(left, f"{operator}{right}")
        else:
            result = {"==": left == right, "!=": left != right, "===": left == right}.get(operator, False)
        return result, index + 3

    def chain(index: int, word: str, operand: Callable[[int], tuple[bool, int]],
              combine: Callable[[bool, bool], bool]) -> tuple[bool, int]:
        """`operand` (word operand)*, combined from the left."""
        result, index = operand(index)
        while index < len(tokens) and tokens[index] == word:
            right, index = operand(index + 1)
            result = combine(result, right)
        return result, index

    def conjunction(index: int) -> tuple[bool, int]:
        return chain(index, "and", comparison, lambda left, right: left and right)

    def disjunction(index: int) -> tuple[bool, int]:
        return chain(index, "or", conjunction, lambda left, right: left or right)

    try:
        result, _ = disjunction(0)
    except IndexError:
        fail(f"cannot read the marker {marker!r}")
    return result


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
    return "pypi-" + normalised(name)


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
    return "pypi:" + normalised(wheel.name)
