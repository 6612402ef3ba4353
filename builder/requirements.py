"""A requirements file in pip's hash-checking form, as pip-compile --generate-hashes writes it:
every requirement pinned (`name==version`) with the SHA-256 of each wheel it may be, continuation
lines joined. It chooses which wheels of the wheel directory go in, by their hashes; no index is
ever asked. A wheel it names may take the place of a Debian package's distribution of that name.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import re

from errors import fail
from packaging.requirements import InvalidRequirement, Requirement
from packaging.tags import cpython_tags, compatible_tags
from packaging.utils import InvalidWheelFilename, NormalizedName, canonicalize_name, parse_wheel_filename
from packaging.version import InvalidVersion, Version

import dependencies

# The cache variable that names the file (--requirements).
VARIABLE = "MOVRA_PACKAGE_REQUIREMENTS"
HASH_ALGORITHMS = ("sha256", "sha384", "sha512")
# pip's options that say where to look for distributions: the wheel directory alone is looked in,
# so they change nothing here. Any other option is refused.
INDEX_OPTIONS = frozenset({"-i", "--index-url", "--extra-index-url", "--no-index", "-f", "--find-links",
                           "--trusted-host", "--require-hashes", "--prefer-binary", "--only-binary"})
HASH = re.compile(r"--hash(?:=|\s+)(\S+)")


@dataclasses.dataclass(frozen=True)
class Pin:
    """One requirement of the file: its line, the distribution, the version and the hashes."""

    line: int
    text: str  # the requirement as written, its options aside
    name: NormalizedName
    version: str
    hashes: frozenset[tuple[str, str]]  # (algorithm, hex digest)
    requirement: Requirement


def where(path: str, line: int) -> str:
    return f"{VARIABLE} {path} line {line}"


def logical_lines(text: str) -> list[tuple[int, str]]:
    """The file's lines with their first line's number: comments (`#` at the start or after white
    space) removed, a line ending in a backslash joined to the next, blank lines left out."""
    lines: list[tuple[int, str]] = []
    pending, first = "", 0
    for number, raw in enumerate(text.splitlines(), 1):
        if not pending:
            first = number
        line = re.sub(r"(^|\s)#.*$", "", raw)
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        joined = (pending + line).strip()
        pending = ""
        if joined:
            lines.append((first, joined))
    if pending.strip():
        lines.append((first, pending.strip()))
    return lines


def parse(path: str, text: str) -> list[Pin]:
    """The pins of the file at `path` (its `text`); fails with a line naming the file, the line
    and what is wrong: an option that is no hash, a requirement that is not pinned to one version,
    one without a hash, or a distribution named twice."""
    pins: dict[NormalizedName, Pin] = {}
    for number, line in logical_lines(text):
        if line.startswith("-"):
            option = re.split(r"[=\s]", line, maxsplit=1)[0]
            if option in INDEX_OPTIONS:
                continue
            fail(f"{where(path, number)}: {option} is not taken; each line is a pinned requirement "
                 f"(name==version --hash=sha256:...)")
        hashes = set()
        for value in HASH.findall(line):
            algorithm, _, digest = value.partition(":")
            if algorithm not in HASH_ALGORITHMS or not re.fullmatch(r"[0-9a-f]+", digest) \
                    or len(digest) != hashlib.new(algorithm).digest_size * 2:
                fail(f"{where(path, number)}: --hash={value} is not a SHA-256, SHA-384 or SHA-512 digest in hex")
            hashes.add((algorithm, digest))
        text_part = HASH.sub("", line).strip()
        if re.search(r"(^|\s)-", text_part):
            option = re.search(r"(?:^|\s)(-\S*)", text_part)
            fail(f"{where(path, number)}: {option.group(1) if option else text_part} is not taken; "
                 f"each line is a pinned requirement (name==version --hash=sha256:...)")
        try:
            requirement = Requirement(text_part)
        except InvalidRequirement as error:
            fail(f"{where(path, number)}: cannot read the requirement {text_part!r}: {error}")
        specifiers = list(requirement.specifier)
        if requirement.url or len(specifiers) != 1 or specifiers[0].operator not in ("==", "===") \
                or specifiers[0].version.endswith(".*"):
            fail(f"{where(path, number)}: {text_part} is not pinned to one version (name==version)")
        if not hashes:
            fail(f"{where(path, number)}: {text_part} has no --hash=sha256:..., so no wheel can be checked against it")
        name = canonicalize_name(requirement.name)
        if name in pins:
            fail(f"{where(path, number)}: {requirement.name} is named again (line {pins[name].line} names it first)")
        pins[name] = Pin(number, text_part, name, specifiers[0].version, frozenset(hashes), requirement)
    return list(pins.values())


def read(path: str) -> list[Pin]:
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read()
    except (OSError, UnicodeDecodeError) as error:
        fail(f"{VARIABLE} names {path}, which cannot be read: {error}")
    return parse(path, text)


def tag_order(target: dependencies.Target) -> dict[str, int]:
    """Each tag this runtime takes, as text, with its rank: the most specific first, as pip
    prefers them."""
    version = (target.python[0], target.python[1])
    own = f"cp{version[0]}{version[1]}"
    platforms = target.platforms()
    ordered = [*cpython_tags(version, [own], platforms), *compatible_tags(version, own, platforms)]
    ranks: dict[str, int] = {}
    for rank, tag in enumerate(ordered):
        ranks.setdefault(str(tag), rank)
    return ranks


def same_version(wanted: Pin, version: str) -> bool:
    if wanted.requirement.specifier and next(iter(wanted.requirement.specifier)).operator == "===":
        return version == wanted.version
    try:
        return Version(version) == Version(wanted.version)
    except InvalidVersion:
        return False


def digest_of(path: str, algorithm: str) -> str:
    digest = hashlib.new(algorithm)
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def choose_wheels(pins: list[Pin], path: str, wheel_dir: str, names: list[str],
                  target: dependencies.Target) -> list[str]:
    """For each pin whose markers hold here, the wheel of `names` (files of `wheel_dir`) that it
    is: its name and version, tags this runtime takes, and a hash the pin lists; the most specific
    tags win among several. Fails naming a pin that no wheel is, and a wheel of the pin's version
    whose hash it does not list."""
    ranks = tag_order(target)
    parsed = {}
    for name in names:
        try:
            parsed[name] = parse_wheel_filename(name)
        except InvalidWheelFilename:
            continue
    chosen = []
    for pin in pins:
        if not dependencies.marker_holds(pin.requirement.marker, target):
            continue
        fitting = sorted((min(ranks[str(tag)] for tag in tags if str(tag) in ranks), name)
                         for name, (wheel_name, version, _, tags) in parsed.items()
                         if wheel_name == pin.name and same_version(pin, str(version))
                         and any(str(tag) in ranks for tag in tags))
        if not fitting:
            fail(f"{where(path, pin.line)}: {pin.text} has no wheel in {wheel_dir} for {target.describe()}")
        matching = [name for _, name in fitting
                    if any(digest_of(os.path.join(wheel_dir, name), algorithm) == digest
                           for algorithm, digest in pin.hashes)]
        if not matching:
            name = fitting[0][1]
            fail(f"{name} in {wheel_dir} has the SHA-256 {digest_of(os.path.join(wheel_dir, name), 'sha256')}, "
                 f"which {where(path, pin.line)} does not list for {pin.text}")
        chosen.append(matching[0])
    return chosen


def requirements_source(path: str, pins: list[Pin]) -> dependencies.Source:
    """The file as a source that provides nothing and requires each pin, so that the version each
    names is the one installed, with what its extras add."""
    return dependencies.Source(f"{VARIABLE} {os.path.basename(path)}", "", "",
                               requires=[str(pin.requirement) for pin in pins])


def take_places(pins: list[Pin], wheels: list[dependencies.Source],
                debian: list[dependencies.Source]) -> list[dependencies.Source]:
    """The Debian sources left once each wheel that a pin names takes the place of the Debian
    package that provides the same distribution; the wheel says whose place it took."""
    pinned = {pin.name for pin in pins}
    by_name = {canonicalize_name(wheel.name): wheel for wheel in wheels}
    kept = []
    for source in debian:
        name = canonicalize_name(source.name)
        if name in pinned and name in by_name:
            by_name[name].replaces = f"{source.label} ({source.name} {source.version})"
            continue
        kept.append(source)
    return kept
