"""The runtime staged from the unpacked packages: CPython's interpreter and standard library (less
what a server has no use for), the C library family where only the package's loader looks, and
every other shared library that they need, each object with a RUNPATH relative to itself."""

from __future__ import annotations

import os
import posixpath
import zipfile
from collections.abc import Callable, Iterable

import elf
import seal
from debian_system import System
from errors import fail
from layout import Layout
from provenance import PROJECT, Provenance
from zone_data import copy_zone_data

# Left out of the standard library, by path relative to it (directories with all they hold).
LEFT_OUT = frozenset(
    {
        "idlelib",  # the IDE, a desktop program
        "tkinter",  # the Tk bindings: a desktop toolkit that a server has no use for
        "turtle.py",  # built on tkinter
        "turtledemo",
        "lib2to3",  # deprecated; it writes its grammar caches beside itself
        "distutils",  # deprecated (gone in later versions); it reads the machine's build set-up
        "sitecustomize.py",  # the distribution's hook for its crash reporter, a link into /etc
        "EXTERNALLY-MANAGED",  # the distribution's note that its package manager owns /usr
        "curses",  # the pure-Python half of _curses, below
        "site-packages",  # third-party modules installed on the machine, not the library
        "dist-packages",
    }
)
# Directory names left out wherever they are: the regression test suite (test/) and the test
# suites of single modules.
LEFT_OUT_DIRECTORIES = frozenset({"__pycache__", "test", "tests", "idle_test"})
# Extension modules left out, by the name before the first dot, besides the test helpers whose
# names begin with _test.
LEFT_OUT_EXTENSION_PREFIX = "_test"
LEFT_OUT_EXTENSIONS = frozenset(
    {
        "_ctypes_test",  # test helpers
        "_xxtestfuzz",
        "xxlimited",  # examples of the C API
        "xxlimited_35",
        "_tkinter",  # Tk, as above
        "readline",  # interactive line editing; reads the terminal database of the machine
        "_curses",  # terminal screens; the same
        "_curses_panel",
        "_dbm",  # links Berkeley DB, whose licence asks a redistributor for more than the rest do;
        # dbm falls back to dbm.dumb, and the SQLite module stays
        "nis",  # deprecated; the machine's NIS set-up
        "ossaudiodev",  # deprecated; the machine's sound devices
    }
)
# config-3.X-<platform>: the static library and makefiles for building C extensions.
LEFT_OUT_PREFIX = "config-"

# The distribution packages of the C library family that the runtime carries for hosts whose own
# C library cannot serve: the C library itself (its loader, libc, libm, the NSS modules, the
# compatibility stubs such as libpthread) and the GCC runtime that it loads to unwind threads.
C_LIBRARY_PACKAGES = ("libc6", "libgcc-s1")
# The project's own files beside the runtime's standard library (builder/site/).
SITE_FILES = ("sitecustomize.py",)
SITE_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")


def copy_from(system: System, provenance: Provenance, name: str, target: str) -> str:
    """Copies the file that `name` of the unpacked system leads to."""
    real = system.resolve(name)
    if real is None:
        fail(f"{name} is not a file of the unpacked packages")
    provenance.copy(system.source_of(real), target, system.package_of(real))
    return real


def copy_standard_library(system: System, provenance: Provenance, stdlib: str, target: str,
                          dynload: str) -> list[tuple[str, str]]:
    """Copies the library, its links followed where they stay inside it. Returns the extension
    modules (those in `dynload`) as pairs of copy and name in the system."""
    extensions: list[tuple[str, str]] = []
    for name in system.under(stdlib):
        relative = posixpath.relpath(name, stdlib)
        parts = relative.split("/")
        if (any(part in LEFT_OUT_DIRECTORIES for part in parts[:-1])
                or any("/".join(parts[: depth + 1]) in LEFT_OUT for depth in range(len(parts)))
                or (len(parts) > 1 and parts[0].startswith(LEFT_OUT_PREFIX))):
            continue
        real = system.resolve(name)
        if real is None or not real.startswith(stdlib + "/"):
            continue  # a link out of the library belongs to the system, not to the runtime
        if posixpath.dirname(name) == dynload:
            module = parts[-1].split(".", 1)[0]
            if not parts[-1].endswith(".so") or module in LEFT_OUT_EXTENSIONS or module.startswith(LEFT_OUT_EXTENSION_PREFIX):
                continue
            extensions.append((os.path.join(target, relative), real))
        provenance.copy(system.source_of(real), os.path.join(target, relative), system.package_of(real))
    return extensions


def copier(system: System, provenance: Provenance) -> Callable[[str, str], None]:
    """copy_from for the stages that name a file of the system and its place in the package."""
    def copy(name: str, target: str) -> None:
        copy_from(system, provenance, name, target)
    return copy


def find_library(system: System, name: str, directories: Iterable[str]) -> str | None:
    for directory in directories:
        found = system.resolve(f"{directory}/{name}")
        if found is not None:
            return found
    return None


class StagedRuntime:
    """The runtime as it is staged: where its libraries go, its C library family, and every ELF
    object in it, for the C library version that they need together."""

    def __init__(self, system: System, provenance: Provenance, directory: str, layout: Layout, patchelf: str) -> None:
        self.system = system
        self.provenance = provenance
        self.directory = directory
        self.lib = os.path.join(directory, "lib")
        self.layout = layout
        self.patchelf = patchelf
        self.family: dict[str, str] = {}
        self.multiarch = ""
        self.copied: dict[str, str] = {}  # library name -> its name in the system
        self.objects: list[str] = []

    def copy_needed_libraries(self, start: list[str], who: Callable[[str], str], only: set[str] | None = None) -> None:
        """Copies into lib/ every library that the objects `start` need (of those, only the names
        in `only` where it is given), to the end, apart from the C library family (each under the
        name its users ask for, with RUNPATH $ORIGIN)."""
        pending = list(start)
        while pending:
            shipped = pending.pop()
            for name in elf.dynamic_of(shipped).needed:
                if name in self.family or name in self.copied or (only is not None and shipped in start
                                                                  and name not in only):
                    continue
                found = find_library(self.system, name, (self.multiarch, "/usr/lib"))
                if found is None:
                    fail(f"{who(shipped)} needs {name}, which none of the locked packages holds")
                self.copied[name] = found
                copy_from(self.system, self.provenance, found, os.path.join(self.lib, name))
                self.set_runpath(os.path.join(self.lib, name), self.layout.runpath_of_library)
                pending.append(os.path.join(self.lib, name))

    def carry_library(self, name: str, found: str, who: Callable[[str], str]) -> None:
        """Copies the library `found` of the system into lib/ as `name`, with every library that it
        needs: one that no object of the package needs, which shipped code loads by name."""
        self.copied[name] = found
        copy_from(self.system, self.provenance, found, os.path.join(self.lib, name))
        self.set_runpath(os.path.join(self.lib, name), self.layout.runpath_of_library)
        self.copy_needed_libraries([os.path.join(self.lib, name)], who)

    def set_runpath(self, shipped: str, runpath: str) -> None:
        """The object's RUNPATH: `runpath` where it needs a library beyond the family, else none."""
        beyond_family = any(name not in self.family for name in elf.dynamic_of(shipped).needed)
        self.write_runpath(shipped, runpath if beyond_family else "")

    def write_runpath(self, shipped: str, runpath: str) -> None:
        """Sets the object's RUNPATH to `runpath` (none when empty) where it differs, and counts
        the object among the runtime's."""
        self.objects.append(shipped)
        if runpath == elf.dynamic_of(shipped).runpath:
            return
        if runpath:
            elf.set_runpath(shipped, runpath, self.patchelf)
        else:
            elf.remove_runpath(shipped, self.patchelf)

    def link_dependency(self, shipped: str, who: str, inside: str, may_copy: frozenset[str] | None) -> None:
        """Makes a dependency's ELF object find every library it needs inside the package: through
        the entries of its RUNPATH relative to $ORIGIN that stay `inside`, or the runtime's lib/,
        where the locked packages may add the libraries named in `may_copy` (None: any). Entries
        that lead elsewhere are dropped."""
        directory = os.path.dirname(shipped)

        def place(entry: str) -> str:
            return os.path.normpath(directory + entry[len("$ORIGIN"):])

        current = elf.dynamic_of(shipped)
        keep = [entry for entry in current.runpath.split(":") if entry.startswith("$ORIGIN")
                and os.path.commonpath([place(entry), inside]) == inside]
        wants_lib = False
        for name in current.needed:
            if name in self.family or any(os.path.isfile(os.path.join(place(entry), name)) for entry in keep):
                continue
            allowed = may_copy is None or name in may_copy
            if name not in self.copied and allowed and find_library(self.system, name, (self.multiarch, "/usr/lib")):
                self.copy_needed_libraries([shipped], lambda _: who, only=None if may_copy is None else {name})
            if name not in self.copied:
                fail(f"{who} needs {name}, which neither its own RUNPATH nor the runtime's libraries provide")
            wants_lib = True
        own_lib = "$ORIGIN/" + os.path.relpath(self.lib, directory)
        self.write_runpath(shipped, ":".join(keep + ([own_lib] if wants_lib and own_lib not in keep else [])))

    def to_seal(self, tree: str, site: str, static_programs: frozenset[str]) -> seal.RuntimeToSeal:
        """The runtime as seal.py seals it, in the staging tree `tree`; what the seal copies in
        comes from the system, as every other file of the runtime."""
        system, layout = self.system, self.layout

        def names(directory: str) -> list[str]:
            return [name for name in system.under(directory) if system.resolve(name) == name]

        return seal.RuntimeToSeal(
            tree=tree, directory=self.directory, loader=os.path.join(self.directory, layout.runtime_loader),
            multiarch=self.multiarch, site=site, static_programs=static_programs,
            gconv_variable=layout.runtime_gconv_variable, c_library_gconv_variable=layout.c_library_gconv_variable,
            c_library_name=layout.c_library_name,
            gconv=os.path.join(self.directory, layout.runtime_gconv_directory), names=names,
            copy=copier(system, self.provenance), set_runpath=self.set_runpath)

    def write_need(self) -> None:
        """What a host C library must define to serve every object of the runtime."""
        c_library = os.path.join(os.path.dirname(os.path.join(self.directory, self.layout.runtime_loader)),
                                 self.layout.c_library_name)
        with open(os.path.join(self.directory, self.layout.runtime_c_library_need), "w") as file:
            file.write(elf.glibc_need(self.objects, c_library) + "\n")


def copy_runtime(system: System, provenance: Provenance, directory: str, layout: Layout, python_version: str,
                 patchelf: str) -> StagedRuntime:
    """Copies CPython from the unpacked packages into `directory`, with the C library family
    beside it. Returns the staged runtime."""
    runtime = StagedRuntime(system, provenance, directory, layout, patchelf)
    version = f"python{python_version}"
    stdlib = f"/usr/lib/{version}"
    dynload = f"{stdlib}/lib-dynload"
    lib = runtime.lib
    interpreter = os.path.join(directory, layout.runtime_interpreter)
    copy_from(system, provenance, f"/usr/bin/{version}", interpreter)
    extensions = copy_standard_library(system, provenance, stdlib, os.path.join(lib, version), dynload)

    # The C library family goes where only the package's loader looks, never on a RUNPATH: under
    # the host's loader its libc would meet the host's own. The loader takes the interpreter's
    # name, so that the process has it.
    loader = system.resolve(elf.interpreter(interpreter))
    if loader is None or system.package_of(loader) not in C_LIBRARY_PACKAGES:
        fail(f"the interpreter's loader is not among the files of {' '.join(C_LIBRARY_PACKAGES)}")
    runtime.multiarch = posixpath.dirname(loader)  # /usr/lib/<triplet>
    for name in system.under(runtime.multiarch):
        if (posixpath.dirname(name) == runtime.multiarch and ".so" in posixpath.basename(name)
                and system.package_of(name) in C_LIBRARY_PACKAGES and system.resolve(name)):
            runtime.family[posixpath.basename(name)] = name
    library_dir = os.path.dirname(os.path.join(directory, layout.runtime_loader))
    for name, path in runtime.family.items():
        is_loader = name == posixpath.basename(loader)
        copy_from(system, provenance, path,
                  os.path.join(directory, layout.runtime_loader) if is_loader else os.path.join(library_dir, name))

    # Every other library that the interpreter or an extension module needs, found through a
    # RUNPATH relative to each object.
    runtime.set_runpath(interpreter, layout.runpath_of_interpreter)
    for shipped, _ in extensions:
        runtime.set_runpath(shipped, layout.runpath_of_extension)
    runtime.copy_needed_libraries([interpreter] + [shipped for shipped, _ in extensions],
                                  lambda shipped: os.path.relpath(shipped, directory))

    # Beside the standard library, so that every start finds them, a venv's included: the zone
    # data, and the start-up hook that points OpenSSL at the host's trust store.
    stdlib_copy = os.path.join(lib, version)
    copy_zone_data(system, stdlib_copy, provenance)
    for name in SITE_FILES:
        provenance.copy(os.path.join(SITE_SOURCES, name), os.path.join(stdlib_copy, name), PROJECT)
    write_prefix_landmark(lib, python_version, provenance)
    return runtime


def write_prefix_landmark(lib: str, python_version: str, provenance: Provenance) -> None:
    """An empty lib/python3X.zip in the runtime. CPython finds its prefix by searching upward from
    its executable's directory, for that zip before anything else: the first one found, in the
    package or in any directory above it (/tmp/lib/, a build's TMPDIR), becomes sys.prefix, and
    its modules run at every start. The runtime's own ends the search inside the package; as the
    first entry of sys.path it holds nothing."""
    landmark = os.path.join(lib, "python" + python_version.replace(".", "") + ".zip")
    with zipfile.ZipFile(landmark, "w"):
        pass
    provenance.record(landmark, PROJECT)


