"""What the build reads from ELF objects, through readelf, and writes into them, through patchelf."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import re
from collections.abc import Callable, Iterable, Iterator
from typing import NamedTuple, TypeVar

from errors import fail, run_tool

GLIBC_VERSION = re.compile(rb"\bGLIBC_(\d+)\.(\d+)(?:\.(\d+))?\b")

Version = tuple[int, ...]
Result = TypeVar("Result")
# readelf runs one process an object, which waits on its own: a few at once, their results in the
# objects' order.
MOST_READERS = 8


def each_object(read: Callable[[str], Result], paths: Iterable[str]) -> Iterator[Result]:
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(MOST_READERS, os.cpu_count() or 1)) as pool:
        yield from pool.map(read, paths)


def is_elf(path: str) -> bool:
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


class Listing(NamedTuple):
    """What readelf lists of an object, in its order: the dynamic section, the dynamic symbols and
    the version information, each part beginning at a line of its own that no line of the part
    before is."""

    dynamic: bytes
    symbols: bytes
    versions: bytes


# Each object's listing, by its path and status: the build asks several questions of the same
# objects, one process each, and an object rewritten since has another status.
listings: dict[tuple[str, int, int, int, int], Listing] = {}
SYMBOLS = re.compile(rb"^Symbol table '", re.M)
VERSION_INFORMATION = re.compile(rb"^(?:Version (?:symbols|definition|needs) section|No version information)", re.M)


def listing_of(path: str) -> Listing:
    status = os.stat(path)
    key = (path, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)
    if key not in listings:
        listing = run_tool("readelf", "-d", "--dyn-syms", "-V", "--wide", path)
        found = VERSION_INFORMATION.search(listing)
        versions = found.start() if found else len(listing)
        found = SYMBOLS.search(listing, 0, versions)
        symbols = found.start() if found else versions
        listings[key] = Listing(listing[:symbols], listing[symbols:versions], listing[versions:])
    return listings[key]


@dataclasses.dataclass(frozen=True)
class Dynamic:
    """What an object's dynamic section names: the libraries that it needs, in its order, and its
    RUNPATH (or the older RPATH), empty where it has none."""

    needed: tuple[str, ...]
    runpath: str


# A line of the dynamic section: its tag in parentheses and a name's value in brackets,
# "0x...01 (NEEDED)   Shared library: [libc.so.6]".
DYNAMIC_ENTRY = re.compile(rb"^\s*0x[0-9a-fA-F]+\s+\((NEEDED|RUNPATH|RPATH)\)[^\[\n]*\[([^\n]*)\]\s*$", re.M)


def dynamic_of(path: str) -> Dynamic:
    needed: list[str] = []
    runpath = rpath = ""
    for tag, value in DYNAMIC_ENTRY.findall(listing_of(path).dynamic):
        if tag == b"NEEDED":
            needed.append(value.decode())
        elif tag == b"RUNPATH":
            runpath = value.decode()
        else:
            rpath = value.decode()
    # The loader ignores RPATH where a RUNPATH is present.
    return Dynamic(tuple(needed), runpath or rpath)


PROGRAM_INTERPRETER = re.compile(rb"\[Requesting program interpreter: ([^\]\n]*)\]")


def interpreter(path: str) -> str:
    found = PROGRAM_INTERPRETER.search(run_tool("readelf", "-l", "--wide", path))
    if found is None:
        fail(f"{path} names no program interpreter")
    return found.group(1).decode()


def set_runpath(path: str, value: str, patchelf: str) -> None:
    run_tool(patchelf, "--set-rpath", value, path)


def remove_runpath(path: str, patchelf: str) -> None:
    run_tool(patchelf, "--remove-rpath", path)


def imports_symbol(path: str, symbol: str) -> bool:
    """Whether the object leaves `symbol` to another object (an undefined dynamic symbol)."""
    listing = listing_of(path).symbols.decode(errors="replace")
    return re.search(rf"\sUND\s+{re.escape(symbol)}(@|\s|$)", listing, re.MULTILINE) is not None


def any_imports_symbol(paths: Iterable[str], symbol: str) -> bool:
    return any(each_object(lambda path: imports_symbol(path, symbol), paths))


def glibc_versions(path: str, section: str) -> set[Version]:
    """The C library versions that readelf lists in one section of an object's version info."""
    definitions, _, needs = listing_of(path).versions.partition(b"Version needs section")
    found = definitions if section == "definitions" else needs
    return {tuple(int(part or 0) for part in match.groups()) for match in GLIBC_VERSION.finditer(found)}


def glibc_need(paths: Iterable[str], c_library: str) -> str:
    """The version for the entry program to look for in the host's libc.so.6: the oldest that
    the package's libc.so.6 defines and that is at least as new as every C library version that
    the objects need. Versions are never dropped, so any C library that defines it is new enough
    for all of them, those of libm and the others included, which libc.so.6 may not define."""
    wanted: set[Version] = set()
    for versions in each_object(lambda path: glibc_versions(path, "needs"), paths):
        wanted |= versions
    if not wanted:
        fail("no object of the runtime names a C library version")
    candidates = sorted(version for version in glibc_versions(c_library, "definitions") if version >= max(wanted))
    if not candidates:
        fail(f"{c_library} defines no version as new as {max(wanted)}, which the runtime needs")
    major, minor, patch = candidates[0]
    return f"GLIBC_{major}.{minor}" + (f".{patch}" if patch else "")
