"""Libraries that shipped Python code loads by name at run time (ctypes.util.find_library,
ctypes.CDLL, cffi's dlopen), which no ELF object of the package needs and so no scan of the objects
finds: python-magic loads libmagic so.

The stage finds them two ways: the shared libraries of the packages that each listed Debian Python
package depends on directly, and the names that the shipped source passes to such calls. Each is
copied from the locked packages into the runtime's lib/, with what it needs, and with its data
files where a library reads some (libmagic's database). The package's ctypes.util.find_library
answers from the runtime's own libraries first, and in package mode from nothing else. A name that
the source loads and the locked packages do not hold is told in one line.
"""

from __future__ import annotations

import ast
import dataclasses
import os
import posixpath
import re
import subprocess
from collections.abc import Iterable

from debian_lock import Lock
from debian_system import System
from download_cache import Cache
from errors import fail
from progress import say
from provenance import Provenance
from runtime import C_LIBRARY_PACKAGES, StagedRuntime

# The calls that load a library by the name in their first argument: a short name ("magic") for
# find_library and for cffi's dlopen without a dot, a file name ("libmagic.so.1") otherwise. An
# argument with a "/" is a path, not a name; one ending in ".dll" or ".dylib" is another system's.
SHORT_NAME_CALLS = frozenset({"find_library"})
FILE_NAME_CALLS = frozenset({"CDLL", "PyDLL", "LoadLibrary", "dlopen"})
CALLS = SHORT_NAME_CALLS | FILE_NAME_CALLS
# A shared library by the name that its users ask for, a version after ".so" (a name without one
# is a link for the linker, of a -dev package).
SHARED_LIBRARY = re.compile(r"lib[^/]+\.so(\.[0-9]+)+")


@dataclasses.dataclass(frozen=True)
class Data:
    """A library's data files and how the package's copy comes to read its own: the variable that
    it reads them from is renamed to one of its own (as long), which the runtime's start-up sets
    (sitecustomize.py), so that a host program that the server starts keeps the host's files."""

    files: dict[str, str]  # the system's name -> below the runtime
    variable: str  # the library's own variable
    package_variable: str  # the package's copy's name for it
    default: str  # the path list compiled into the library, as the host path that it is


# libmagic reads MAGIC, else a list of its own ("/etc/magic:/usr/share/misc/magic"), and tries
# each entry with ".mgc" appended first.
DATA = {
    "libmagic.so.1": Data(files={"/usr/lib/file/magic.mgc": "share/misc/magic.mgc"}, variable="MAGIC",
                          package_variable="_PKGM", default="/etc/magic:/usr/share/misc/magic"),
}


def names_loaded(source: str) -> set[str]:
    """The library names that the calls of `source` pass as a literal, each as the file name
    that a shared library has ("libmagic.so.1") or, for a short name, "lib<name>.so"."""
    if not any(call + "(" in source for call in CALLS):
        return set()
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return set()  # not Python 3 (a template, a test fixture): nothing runs it
    found = set()
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not node.args:
            continue
        function = node.func
        called = function.id if isinstance(function, ast.Name) else (
            function.attr if isinstance(function, ast.Attribute) else "")
        argument = node.args[0]
        if called not in CALLS or not isinstance(argument, ast.Constant) or not isinstance(argument.value, str):
            continue
        name = argument.value
        # Another system's library (Windows', macOS') is loaded only there.
        if not name or "/" in name or "\\" in name or name.lower().endswith((".dll", ".dylib")):
            continue
        short = called in SHORT_NAME_CALLS or (called == "dlopen" and "." not in name)
        found.add(f"lib{name}.so" if short else name)
    return found


def scan(directories: Iterable[str], tree: str) -> dict[str, set[str]]:
    """Each name that the .py files below `directories` load, with the files (relative to `tree`)."""
    where: dict[str, set[str]] = {}
    for directory in directories:
        for here, subdirectories, names in os.walk(directory):
            subdirectories.sort()
            for name in sorted(names):
                path = os.path.join(here, name)
                if not name.endswith(".py") or os.path.islink(path):
                    continue
                with open(path, encoding="utf-8", errors="replace") as file:
                    source = file.read()
                for loaded in names_loaded(source):
                    where.setdefault(loaded, set()).add(os.path.relpath(path, tree))
    return where


def matches(wanted: str, name: str) -> bool:
    """Whether the library file `name` answers `wanted`: the same name, or for "lib<x>.so" any
    "lib<x>.so.<version>"."""
    return name == wanted or (wanted.endswith(".so") and re.fullmatch(re.escape(wanted) + r"(\.[0-9]+)+", name)
                              is not None)


def answer(wanted: str, names: Iterable[str]) -> str | None:
    """The library of `names` that answers `wanted`, the shortest name (the one its users ask
    for) first; None when none does."""
    found = sorted((name for name in names if matches(wanted, name)), key=lambda name: (len(name), name))
    return found[0] if found else None


def unanswered_line(unanswered: dict[str, set[str]]) -> str:
    """The build's one line for the names that shipped source loads and no locked package holds."""
    return ("shipped source loads libraries by name that none of the locked packages holds, so the package's "
            "find_library cannot answer them: "
            + ", ".join(f"{name} ({', '.join(sorted(files))})" for name, files in sorted(unanswered.items())))


def libraries_of(system: System, multiarch: str, packages: set[str]) -> dict[str, str]:
    """The shared libraries that `packages` put into the system's library directory: for each
    file, its shortest name (the one its users ask for), with the file."""
    shortest: dict[str, str] = {}
    for name in system.under(multiarch):
        base = posixpath.basename(name)
        if posixpath.dirname(name) != multiarch or not SHARED_LIBRARY.fullmatch(base):
            continue
        real = system.resolve(name)
        if real is None or system.package_of(real) not in packages:
            continue
        if real not in shortest or len(base) < len(posixpath.basename(shortest[real])):
            shortest[real] = name
    return {posixpath.basename(name): real for real, name in shortest.items()}


def depends_of(deb: str) -> set[str]:
    """The names of the packages that a .deb depends on (Depends, Pre-Depends), every alternative."""
    result = subprocess.run(["dpkg-deb", "--field", deb, "Depends", "Pre-Depends"], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg-deb cannot read {deb}: {result.stderr.strip()}")
    names = set()
    for line in result.stdout.splitlines():
        value = line.split(":", 1)[1] if ":" in line.split(" ", 1)[0] else line
        for alternative in re.split(r"[,|]", value):
            if alternative.strip():
                names.add(alternative.split()[0].split(":")[0])
    return names


@dataclasses.dataclass
class Carried:
    """What the stage did: the libraries carried with who asked for each, the names that the
    locked packages cannot answer, and the host paths that it rewrote with their treatment."""

    libraries: dict[str, str] = dataclasses.field(default_factory=dict)  # name -> why
    unanswered: dict[str, set[str]] = dataclasses.field(default_factory=dict)
    rewritten: dict[str, str] = dataclasses.field(default_factory=dict)
    project_files: list[str] = dataclasses.field(default_factory=list)


def carry(system: System, lock: Lock, cache: Cache, debian_labels: Iterable[str], staged: StagedRuntime,
          scanned: Iterable[str], tree: str, provenance: Provenance) -> Carried:
    """Carries every library that the listed Debian packages depend on and that the source
    below `scanned` loads by name, with its data, and makes the package's find_library answer
    from the runtime first."""
    carried = Carried()
    multiarch = staged.multiarch
    records = {record.name: record for record in lock.records}
    depended: dict[str, str] = {}  # a locked package -> the first listed package that depends on it
    for label in sorted(debian_labels):
        for name in sorted(depends_of(cache.deb(records[label]))):
            # The C library family is the host's in host mode and the package's own in package mode.
            if name in records and name not in C_LIBRARY_PACKAGES:
                depended.setdefault(name, label)
    locked = libraries_of(system, multiarch, set(records) - set(C_LIBRARY_PACKAGES))
    for name, real in sorted(libraries_of(system, multiarch, set(depended)).items()):
        carry_library(staged, name, real, f"{system.package_of(real)}, which {depended[system.package_of(real)]} "
                      f"depends on", carried)
    for wanted, files in sorted(scan(scanned, tree).items()):
        if answer(wanted, staged.family) is not None:
            continue  # the C library family: the host's in host mode, the package's in package mode
        found = answer(wanted, locked)
        if found is None:
            carried.unanswered[wanted] = files
            continue
        carry_library(staged, found, locked[found], f"loaded by name in {sorted(files)[0]}", carried)
    for name in carried.libraries:
        if name in DATA:
            carry_data(system, staged, name, DATA[name], provenance, carried)
    if carried.unanswered:
        say(unanswered_line(carried.unanswered))
    util = os.path.join(staged.lib, f"python{lock.python_version}", "ctypes", "util.py")
    answer_from_package(util, staged.layout.runtime_loader)
    carried.project_files.append(util)
    return carried


def carry_library(staged: StagedRuntime, name: str, real: str, why: str, carried: Carried) -> None:
    if name in staged.family:
        return
    carried.libraries.setdefault(name, why)
    if name in staged.copied:
        return
    staged.carry_library(name, real, lambda _: f"{name} ({why})")


def carry_data(system: System, staged: StagedRuntime, library: str, data: Data, provenance: Provenance,
               carried: Carried) -> None:
    for name, relative in sorted(data.files.items()):
        real = system.resolve(name)
        if real is None:
            fail(f"{library} reads {name}, which none of the locked packages holds")
        provenance.copy(system.source_of(real), os.path.join(staged.directory, relative), system.package_of(real))
    shipped = os.path.join(staged.lib, library)
    if len(data.package_variable) != len(data.variable):
        fail(f"{data.package_variable} is not as long as {data.variable}")
    with open(shipped, "rb") as file:
        content = file.read()
    old = b"\x00" + data.variable.encode() + b"\x00"
    if content.count(old) != 1:
        fail(f"{library} does not name {data.variable} once")
    with open(shipped, "wb") as file:
        file.write(content.replace(old, b"\x00" + data.package_variable.encode() + b"\x00"))
    carried.rewritten[data.default] = (f"{library}'s data: the package's own {' '.join(sorted(data.files.values()))} "
                                       f"with the host's /etc additions, through {data.package_variable}, which the "
                                       f"start-up sets ({data.variable} wins)")


# The package's find_library: appended to the standard library's ctypes/util.py, whose own
# find_library it asks only in host mode.
ANSWER_FROM_PACKAGE = '''

# The package's own libraries answer first: the runtime's lib/, where the build puts every library
# that shipped code loads by name, then its C library family (by the name that it is loaded by,
# which is the host's own in host mode). In package mode the host's libraries cannot serve, so only
# the user's LD_LIBRARY_PATH, which the package's loader searches too, answers after them.
import re as _re

_host_find_library = find_library
_loader = LOADER  # the package's loader below the runtime, which runs the interpreter in package mode
_runtime = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def _in_package_mode():
    try:
        return os.readlink("/proc/self/exe") == os.path.join(os.path.realpath(_runtime), _loader)
    except OSError:
        return False


def _own_library(directory, name):
    try:
        entries = os.listdir(directory)
    except OSError:
        return None
    pattern = _re.compile(r"lib" + _re.escape(name) + r"\\.so(\\.[0-9]+)*")
    found = sorted((entry for entry in entries if pattern.fullmatch(entry)), key=lambda entry: (len(entry), entry))
    return found[0] if found else None


def find_library(name):
    own = _own_library(os.path.join(_runtime, "lib"), name)
    if own:
        return os.path.join(_runtime, "lib", own)
    own = _own_library(os.path.join(_runtime, os.path.dirname(_loader)), name)
    if own:
        return own
    if not _in_package_mode():
        return _host_find_library(name)
    for directory in os.environ.get("LD_LIBRARY_PATH", "").split(":"):
        # An empty entry is the working directory to the loader, and one with $ORIGIN the caller's.
        if directory and "$" not in directory:
            own = _own_library(directory, name)
            if own:
                return os.path.join(directory, own)
    sys.stderr.write(f"find_library: no library {name} (lib{name}.so) in the package or LD_LIBRARY_PATH, and "
                     f"package mode loads none of the host's\\n")
    return None
'''
MAIN = '\nif __name__ == "__main__":\n'


def answer_from_package(util: str, loader: str) -> None:
    """Appends the package's find_library to the runtime's ctypes/util.py, before its test;
    `loader` is the package's loader, relative to the runtime."""
    with open(util) as file:
        source = file.read()
    if source.count(MAIN) != 1 or not re.search(r"^import os$", source, re.M) \
            or not re.search(r"^import sys$", source, re.M):
        fail(f"{util} is not the ctypes.util that the package's find_library extends")
    with open(util, "w") as file:
        file.write(source.replace(MAIN, ANSWER_FROM_PACKAGE.replace("LOADER", repr(loader), 1) + MAIN))
