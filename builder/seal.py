"""The package loads no code of the host: every host path compiled into what it carries, found in
the objects themselves, and what is done about each.

Debian builds its libraries for an installed system, so they name the system's directories: the
loader's default search directories, OpenSSL's module and engine directories, the C library's
iconv modules, libxslt's plug-ins. Copied as they are, each would load the host's files, of
another version, into the package's process. This stage:

- gives every plug-in directory that a dlopen reaches the package's own copy, as "$ORIGIN/<dir>":
  the C library expands $ORIGIN in a dlopen name to the directory of the object that calls it, so
  the rewritten path is found beside the library whatever the package's path, in either C library
  mode, and the variables that move them (OPENSSL_MODULES, OPENSSL_ENGINES) still win;
- makes the package's loader search no default directory, so that in package mode a library
  missing from the package fails the start instead of coming from the host;
- points the package's C library at the package's iconv modules, through a variable of its own
  that the entry program sets in package mode (the C library reads GCONV_PATH only when a
  conversion first needs it, so a setting must stay in the environment, and a host program that
  the server starts must not take the package's modules from GCONV_PATH);
- makes Debian's certifi name the trust store that the runtime found rather than Debian's path;
- lists every other host path with the reason it is left as it is, and fails on a path of a
  library directory that no rule explains.
"""

from __future__ import annotations

import dataclasses
import os
import re
import struct
from collections.abc import Callable, Iterable

import elf
from errors import fail

# Where no library can be: procfs has no pid 0 and lets nobody, root included, create anything in
# it. The launcher and the entry program need it on /proc already: they find the package through
# /proc/self/exe, so whoever could put a plain directory there would choose what runs anyway.
NO_DIRECTORY = "/proc/0/"

# Plug-in directories that a library dlopens from, rewritten to the package's copy beside it.
PLUGIN_VARIABLES = {"ossl-modules": "OPENSSL_MODULES", "engines-3": "OPENSSL_ENGINES",
                    "libxslt-plugins": "LIBXSLT_PLUGINS_PATH"}
PLUGIN_DIRECTORIES = tuple(PLUGIN_VARIABLES)

# How each host path that the objects hold is treated where no stage rewrote it, the first
# matching rule deciding.
RULES: tuple[tuple[str, str], ...] = (
    (r"/etc(/.*)?", "host configuration and state (accounts, resolvers, nsswitch.conf, ld.so.preload), "
                    "the host's policy"),
    (r"/(var|run)(/.*)?|/usr/tmp", "host state and temporary files"),
    (r"/usr/lib/ssl(/.*)?", "OpenSSL's directory: the host's openssl.cnf as its policy (OPENSSL_CONF "
                            "wins); the trust store is the one the runtime finds"),
    (r"/usr/lib/locale(/.*)?|/usr/share/locale(/.*)?|/usr/share/i18n(/.*)?",
     "the host's locale data, which the C library checks for its format before it uses it"),
    (r"/usr/share/zoneinfo(-icu)?(/.*)?", "the host's zone data, which wins over the package's"),
    (r"/usr/lib/getconf", "the host's getconf programs, named for getconf; nothing is loaded from it"),
    (r"/usr/lib/debug(/.*)?|/usr/lib/\.\./lib", "debug information, read only to print a backtrace"),
    (r"/usr/(src|share/cargo)(/.*)?|/usr/(local/)?lib/python3[^/]*/.*\.(h|c|pyx?)",
     "a source file named in a message; nothing opens it"),
    (r"/usr|/lib/python.*|/lib-dynload.*", "CPython's compiled-in prefix: used only where the runtime's own "
                                            "library is missing"),
    (r"/lib64/ld-linux-.*|/lib/ld-linux-.*", "the host's loader, which runs the interpreter in host mode"),
)
LIBRARY_DIRECTORY = re.compile(r"/(usr/)?(local/)?lib(32|64|x32)?(/.*)?")
# C strings that name an absolute path of the host: the path is the group. The NUL before is
# taken, not looked behind at (which tries every offset, ten times slower); the NUL after is
# looked at only, so that the next string may begin with it.
HOST_PATH = re.compile(rb"\x00(/(?:usr|lib|lib32|lib64|libx32|etc|opt|var|run|share)(?:/[\x21-\x7e]*)?)(?=\x00)")


@dataclasses.dataclass(frozen=True, order=True)
class HostPath:
    """A host path in one of the package's objects, and what is done about it."""

    path: str
    objects: tuple[str, ...]
    treatment: str


@dataclasses.dataclass
class Report:
    """What the stage found and did."""

    paths: list[HostPath] = dataclasses.field(default_factory=list)

    def lines(self) -> list[str]:
        return [f"{entry.path}\t{entry.treatment}\t{' '.join(entry.objects)}" for entry in sorted(self.paths)]


def elf_objects(tree: str) -> list[str]:
    found = []
    for directory, subdirectories, names in os.walk(tree):
        subdirectories.sort()
        for name in sorted(names):
            path = os.path.join(directory, name)
            if not os.path.islink(path) and os.path.isfile(path) and elf.is_elf(path):
                found.append(path)
    return found


def replace_string(path: str, old: bytes, new: bytes) -> int:
    """Replaces every C string `old` of the object by `new` (no longer), padded with NULs: the
    object keeps its size and layout. Returns how many it replaced."""
    if len(new) > len(old):
        fail(f"{new!r} is longer than {old!r}")
    with open(path, "rb") as file:
        data = file.read()
    padded = new + b"\x00" * (len(old) - len(new))
    rewritten = bytearray(data)
    count = 0
    # bytes.find, not a pattern with look-arounds, which tries every offset of a 2 MB library. The
    # NULs around each string are looked at in the original bytes, so two equal strings that share
    # one NUL are both replaced.
    start = data.find(old)
    while start >= 0:
        end = start + len(old)
        if start > 0 and data[start - 1] == 0 and end < len(data) and data[end] == 0:
            rewritten[start:end] = padded
            count += 1
        start = data.find(old, start + 1)
    if count:
        with open(path, "wb") as file:
            file.write(rewritten)
    return count


def impossible(path: str) -> str:
    """A directory name of the same length as `path` where no library can be, ending in a slash
    where `path` does."""
    if len(path) < len(NO_DIRECTORY) + 1:
        fail(f"{path} is too short to be replaced")
    return impossible_name(len(path), "/" if path.endswith("/") else "-")


def impossible_name(length: int, tail: str) -> str:
    return NO_DIRECTORY + "-" * (length - len(NO_DIRECTORY) - 1) + tail


def loader_defaults(multiarch: str) -> list[str]:
    triplet = os.path.basename(multiarch)
    return [f"/lib/{triplet}/", f"/usr/lib/{triplet}/", "/lib/", "/usr/lib/"]


def sealed_lengths(lengths: list[int]) -> list[int]:
    """The lengths of the sealed default directories. The third ("/lib/") is too short for a name
    under /proc/0/, so it takes room from the second: their sum stays, and so does where the
    fourth begins. Only the table changes: Debian 12's and 13's loaders (x86-64 and arm64) have
    the first's length and where the second begins compiled into their code, and read the rest
    from the table. A loader that had the third's compiled in too would find its third name not
    beginning with "/" and refuse to start at all."""
    shortest = len(NO_DIRECTORY) + 1
    first, second, third, fourth = lengths
    if third >= shortest:
        return lengths
    if second + third - shortest < shortest:
        fail(f"the loader's default directories ({' '.join(map(str, lengths))} bytes) leave no room "
             f"for names under {NO_DIRECTORY}")
    return [first, second + third - shortest, shortest, fourth]


def length_table(data: bytes, lengths: list[int]) -> bytes:
    """`lengths` as the loader's table holds them: one size_t each, in the object's class and byte
    order."""
    word = {1: "I", 2: "Q"}.get(data[4])
    order = {1: "<", 2: ">"}.get(data[5])
    if word is None or order is None:
        fail("the loader is not an ELF object of a known class and byte order")
    return struct.pack(order + word * len(lengths), *lengths)


def seal_loader(loader: str, multiarch: str) -> None:
    """The package's loader searches only what it is told (the package's C library, the RUNPATHs,
    LD_LIBRARY_PATH): its default directories become names under /proc/0/. The loader copies
    each by the length in its table of their lengths and appends the library's name. It asserts
    at every start that each begins with "/", so no name can be empty (all NULs); and "/" cut
    short by a NUL would be opened and fail every missing library as "/: cannot read file data"
    instead of naming it."""
    defaults = loader_defaults(multiarch)
    lengths = [len(name) for name in defaults]
    sealed = sealed_lengths(lengths)
    name = os.path.basename(loader)
    with open(loader, "rb") as file:
        data = file.read()
    # Every copy of the list: the loader searches one, and --list-diagnostics prints another.
    old = b"\x00".join(default.encode() for default in defaults) + b"\x00"
    new = b"\x00".join(impossible_name(length, "/").encode() for length in sealed) + b"\x00"
    if old not in data:
        fail(f"the loader {name} names no default directories {' '.join(defaults)}")
    table = length_table(data, lengths)
    if data.count(table) != 1:
        fail(f"the loader {name} holds {data.count(table)} tables of its default directories' "
             f"lengths ({' '.join(map(str, lengths))}), not one")
    with open(loader, "wb") as file:
        file.write(data.replace(old, new).replace(table, length_table(data, sealed)))


def seal_c_library(c_library: str, multiarch: str, built_variable: bytes, variable: bytes) -> None:
    """The package's C library takes its iconv modules from the package's variable alone, in
    place of `built_variable`."""
    gconv = f"{multiarch}/gconv"
    for old in (gconv, f"{gconv}/gconv-modules.cache"):
        if replace_string(c_library, old.encode(), impossible(old).encode()) == 0:
            fail(f"{os.path.basename(c_library)} does not name {old}")
    if len(variable) != len(built_variable):
        fail(f"the package's iconv variable {variable.decode()} is not as long as {built_variable.decode()}")
    if replace_string(c_library, built_variable, variable) != 1:
        fail(f"{os.path.basename(c_library)} does not read {built_variable.decode()} once")


CopyFile = Callable[[str, str], None]  # the system's name of a file, its place in the package


def carry_plugins(objects: Iterable[str], multiarch: str, names: Callable[[str], list[str]],
                  copy: CopyFile, set_runpath: Callable[[str, str], None]) -> dict[str, str]:
    """Rewrites each plug-in directory that an object names to "$ORIGIN/<dir>" and copies the
    directory's files from the locked packages beside the object. Returns each rewritten path
    with its treatment."""
    carried = {}
    for shipped in objects:
        # One read tells which directories an object names at all; few name any.
        with open(shipped, "rb") as file:
            data = file.read()
        for directory in PLUGIN_DIRECTORIES:
            host = f"{multiarch}/{directory}"
            if host.encode() not in data or replace_string(shipped, host.encode(),
                                                             f"$ORIGIN/{directory}".encode()) == 0:
                continue
            target = os.path.join(os.path.dirname(shipped), directory)
            for name in names(host):
                placed = os.path.join(target, os.path.relpath(name, host))
                copy(name, placed)
                if elf.is_elf(placed):
                    set_runpath(placed, "$ORIGIN/" + os.path.relpath(os.path.dirname(shipped), os.path.dirname(placed)))
            carried[host] = (f"plug-ins of {os.path.basename(shipped)}: rewritten to $ORIGIN/{directory}, "
                             f"the package's copy ({PLUGIN_VARIABLES[directory]} wins)")
    return carried


def carry_iconv_modules(objects: Iterable[str], c_library_dir: str, target: str, multiarch: str,
                        names: Callable[[str], list[str]], copy: CopyFile) -> bool:
    """The C library's iconv modules, beside the package's C library, where an object converts
    through iconv (libxml2 does); the standard library never does."""
    if not elf.any_imports_symbol([path for path in objects if os.path.dirname(path) != c_library_dir], "iconv_open"):
        return False
    gconv = f"{multiarch}/gconv"
    for name in names(gconv):
        copy(name, os.path.join(target, os.path.relpath(name, gconv)))
    return True


# Debian's certifi answers with Debian's trust store; the package's answers with the store that
# the runtime's start-up found (or the user's SSL_CERT_FILE), as OpenSSL itself then does.
DEBIAN_CERTIFI = b"DEBIAN_CA_CERTS_PATH = '/etc/ssl/certs/ca-certificates.crt'"
CERTIFI_WHERE = b'''def where() -> str:
    return DEBIAN_CA_CERTS_PATH
'''
PACKAGE_CERTIFI_WHERE = b'''def where() -> str:
    # The runtime's start-up names the host's bundle in SSL_CERT_FILE (or leaves the user's), so
    # requests trusts what OpenSSL and the standard library trust on any host.
    import os

    return os.environ.get("SSL_CERT_FILE") or DEBIAN_CA_CERTS_PATH
'''


def point_certifi_at_host_trust(site: str) -> str | None:
    """Rewrites Debian's certifi to answer with the runtime's trust store. Returns the file
    rewritten, if any."""
    core = os.path.join(site, "certifi", "core.py")
    if not os.path.isfile(core):
        return None
    with open(core, "rb") as file:
        source = file.read()
    if DEBIAN_CERTIFI not in source or CERTIFI_WHERE not in source:
        return None
    with open(core, "wb") as file:
        file.write(source.replace(CERTIFI_WHERE, PACKAGE_CERTIFI_WHERE))
    return core


def treatment_of(path: str, rewritten: dict[str, str]) -> str | None:
    if path in rewritten:
        return rewritten[path]
    for pattern, treatment in RULES:
        if re.fullmatch(pattern, path):
            return treatment
    return None


def find_host_paths(objects: Iterable[str], tree: str) -> dict[str, set[str]]:
    """Every host path that the objects hold, with the objects that hold it."""
    where: dict[str, set[str]] = {}
    for path in objects:
        with open(path, "rb") as file:
            data = file.read()
        for match in HOST_PATH.finditer(data):
            where.setdefault(match.group(1).decode(), set()).add(os.path.relpath(path, tree))
    return where


def classify(where: dict[str, set[str]], rewritten: dict[str, str]) -> Report:
    """Each host path with its treatment; a path of a library directory that no rule explains
    fails the build."""
    report = Report()
    for path, found_in in sorted(where.items()):
        treatment = treatment_of(path, rewritten)
        if treatment is None:
            if LIBRARY_DIRECTORY.fullmatch(path):
                fail(f"{sorted(found_in)[0]} names {path}, a library directory of the host that "
                     f"the package has no rule for")
            treatment = "unexplained; not a library directory"
        report.paths.append(HostPath(path, tuple(sorted(found_in)), treatment))
    return report


@dataclasses.dataclass(frozen=True)
class RuntimeToSeal:
    """What the stage needs of the staged runtime."""

    tree: str  # the package's staging tree
    directory: str  # the runtime's directory in it
    loader: str
    multiarch: str  # the release's /usr/lib/<triplet>
    site: str  # the dependencies' site directory
    static_programs: frozenset[str]  # the project's own, which call nothing that reads these paths
    gconv_variable: str  # the package's C library's name for its iconv path
    c_library_gconv_variable: str  # the name that the C library reads as built, which that one replaces
    c_library_name: str  # the C library's file, beside the loader
    gconv: str  # where the package's iconv modules go
    names: Callable[[str], list[str]]  # the locked packages' files below a directory
    copy: CopyFile
    set_runpath: Callable[[str, str], None]


def seal(runtime: RuntimeToSeal, rewritten_before: dict[str, str]) -> tuple[Report, list[str]]:
    """Seals the staged runtime; `rewritten_before` holds the host paths that an earlier stage
    rewrote, with their treatment. Returns the report and the files that the stage rewrote from a
    package's own (their provenance is the project's now)."""
    objects = [path for path in elf_objects(runtime.directory) if path not in runtime.static_programs]
    where = find_host_paths(objects, runtime.tree)
    c_library_dir = os.path.dirname(runtime.loader)
    rewritten = carry_plugins([path for path in objects if os.path.dirname(path) != c_library_dir],
                              runtime.multiarch, runtime.names, runtime.copy, runtime.set_runpath)
    rewritten.update(rewritten_before)
    seal_loader(runtime.loader, runtime.multiarch)
    for default in loader_defaults(runtime.multiarch):
        rewritten[default] = f"the loader's default directories: names under {NO_DIRECTORY}, where nobody can " \
                             "create anything, so package mode loads only the package's libraries and those of " \
                             "LD_LIBRARY_PATH"
    c_library = os.path.join(c_library_dir, runtime.c_library_name)
    seal_c_library(c_library, runtime.multiarch, runtime.c_library_gconv_variable.encode(),
                   runtime.gconv_variable.encode())
    carried = carry_iconv_modules(objects, c_library_dir, runtime.gconv, runtime.multiarch, runtime.names,
                                  runtime.copy)
    gconv = f"{runtime.multiarch}/gconv"
    modules = "the package's copy" if carried else "none (nothing in the package converts through iconv)"
    for path in (gconv, f"{gconv}/gconv-modules.cache"):
        rewritten[path] = (f"iconv modules: in package mode {modules}, through {runtime.gconv_variable} "
                           f"(GCONV_PATH's directories first); in host mode the host C library's own")
    certifi = point_certifi_at_host_trust(runtime.site)
    return classify(where, rewritten), [certifi] if certifi else []
