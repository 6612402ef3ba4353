"""Assembles the self-contained server package and its tarball.

    package.py epoch --source-dir DIR --output FILE
        Writes the time that the package's files carry: SOURCE_DATE_EPOCH when set, else the time
        of the source tree's last commit. FILE is rewritten only when the value changes, so a
        build depends on it without running again at every call.

    package.py build --lock FILE --cache DIR [--strict-lock] [--compiler-lock FILE]
                     --launcher FILE --launcher-name NAME --runtime-entry FILE
                     --server-script FILE | --app-dir DIR
                     [--wheel-dir DIR] [--debian-package NAME ...]
                     --epoch-file FILE --package-dir DIR --tarball FILE --sbom FILE
                     --license FILE --version V --platform P
                     --interpreter-path REL --server-script-path REL
                     --runtime-interpreter REL --runtime-loader REL --runtime-c-library-need REL
                     [--patchelf FILE] [--jobs N]
        Lays out DIR (made afresh) from the launcher, the runtime's entry program, a CPython made
        from the Debian packages of the lock (debian_inputs.py), the application and its
        dependencies (dependencies.py), then writes the tarball, its .sha256 and the SBOM (spdx.py).

    package.py lock --lock FILE --cache DIR --release R --architecture A [--debian-package NAME ...]
        Writes the lock anew from what the archive serves now, and says what changed.

    package.py fetch --lock FILE --cache DIR [--strict-lock]
        Fetches the lock's packages into the cache as a build does, and lists what went in.

    package.py image (--tarball FILE --sbom FILE --architecture A)... --epoch-file FILE
                     --revision-file FILE --source-url URL --title T --version V
                     --layout DIR --archive FILE --digest-file FILE
        Writes the packages' OCI image from scratch (image.py): the layout, its oci-archive, and
        the image index's digest.

An argument @FILE stands for the arguments in FILE, one a line.

The runtime is relocatable and brings its own C library. At the interpreter's place stands the
entry program, which starts the real interpreter (runtime/REL of --runtime-interpreter) on the
host's C library when it is new enough, else through the package's own loader with the package's
C library. Every shared library that the interpreter, an extension module or a dependency needs,
apart from the C library family, is copied into runtime/lib and found through a RUNPATH relative
to $ORIGIN; the family lies where only the package's loader looks. Bytecode is compiled for the
whole package as unchecked hashes, so no start recompiles anything and no byte depends on when or
where the build ran.
"""

import argparse
import contextlib
import gzip
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

# The builder's own modules lie beside it; -I keeps its directory off the path. Nothing is
# written into the source tree, their bytecode included.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian_inputs  # noqa: E402
import dependencies  # noqa: E402
import image  # noqa: E402
import maintainer_scripts  # noqa: E402
import seal  # noqa: E402
import spdx  # noqa: E402
import venvs  # noqa: E402
from errors import BuildError  # noqa: E402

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

# Where each ELF object of the runtime finds the copied libraries, relative to its own directory.
RUNPATH_OF_INTERPRETER = "$ORIGIN/../lib"  # runtime/libexec -> runtime/lib
RUNPATH_OF_EXTENSION = "$ORIGIN/../.."  # runtime/lib/python3.X/lib-dynload -> runtime/lib
RUNPATH_OF_LIBRARY = "$ORIGIN"

# The distribution packages of the C library family that the runtime carries for hosts whose own
# C library cannot serve: the C library itself (its loader, libc, libm, the NSS modules, the
# compatibility stubs such as libpthread) and the GCC runtime that it loads to unwind threads.
C_LIBRARY_PACKAGES = ("libc6", "libgcc-s1")
GLIBC_VERSION = re.compile(rb"\bGLIBC_(\d+)\.(\d+)(?:\.(\d+))?\b")


def fail(message):
    sys.exit(f"package.py: {message}")


def tool(*command):
    """The output of one of the machine's tools, which must succeed."""
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        fail(f"{' '.join(command)} failed: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def needed(path, patchelf):
    return tool(patchelf, "--print-needed", path).decode().split()


def glibc_versions(path, section):
    """The C library versions that readelf lists in one section of an object's version info."""
    listing = tool("readelf", "--version-info", "--wide", path)
    definitions, _, needs = listing.partition(b"Version needs section")
    found = definitions if section == "definitions" else needs
    return {tuple(int(part or 0) for part in match.groups()) for match in GLIBC_VERSION.finditer(found)}


def glibc_need(paths, c_library):
    """The version for the entry program to look for in the host's libc.so.6: the oldest that
    the package's libc.so.6 defines and that is at least as new as every C library version that
    the objects need. Versions are never dropped, so any C library that defines it is new enough
    for all of them, those of libm and the others included, which libc.so.6 may not define."""
    needed = set()
    for path in paths:
        needed |= glibc_versions(path, "needs")
    if not needed:
        fail("no object of the runtime names a C library version")
    candidates = sorted(version for version in glibc_versions(c_library, "definitions") if version >= max(needed))
    if not candidates:
        fail(f"{c_library} defines no version as new as {max(needed)}, which the runtime needs")
    major, minor, patch = candidates[0]
    return f"GLIBC_{major}.{minor}" + (f".{patch}" if patch else "")


# The package that each file of the staging tree came from, by its path there: the SBOM and the
# licences are made from it.
ORIGINS = {}


def copy_file(source, target, package):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    ORIGINS[target] = package


def copy_from(system, name, target):
    """Copies the file that `name` of the unpacked system leads to."""
    real = system.resolve(name)
    if real is None:
        fail(f"{name} is not a file of the unpacked packages")
    copy_file(system.source_of(real), target, system.package_of(real))
    return real


def copy_standard_library(system, stdlib, target, dynload):
    """Copies the library, its links followed where they stay inside it. Returns the extension
    modules (those in `dynload`) as pairs of copy and name in the system."""
    extensions = []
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
        copy_file(system.source_of(real), os.path.join(target, relative), system.package_of(real))
    return extensions


def find_library(system, name, directories):
    for directory in directories:
        found = system.resolve(f"{directory}/{name}")
        if found is not None:
            return found
    return None


class Runtime:
    """The runtime as it is staged: where its libraries go, its C library family, and every ELF
    object in it, for the C library version that they need together."""

    def __init__(self, system, directory, layout, patchelf):
        self.system = system
        self.directory = directory
        self.lib = os.path.join(directory, "lib")
        self.layout = layout
        self.patchelf = patchelf
        self.family = {}
        self.multiarch = None
        self.copied = {}  # library name -> its name in the system
        self.objects = []

    def copy_needed_libraries(self, start, who, only=None):
        """Copies into lib/ every library that the objects `start` need (of those, only the names
        in `only` where it is given), to the end, apart from the C library family (each under the
        name its users ask for, with RUNPATH $ORIGIN)."""
        pending = list(start)
        while pending:
            shipped = pending.pop()
            for name in needed(shipped, self.patchelf):
                if name in self.family or name in self.copied or (only is not None and shipped in start
                                                                  and name not in only):
                    continue
                found = find_library(self.system, name, (self.multiarch, "/usr/lib"))
                if found is None:
                    fail(f"{who(shipped)} needs {name}, which none of the locked packages holds")
                self.copied[name] = found
                copy_from(self.system, found, os.path.join(self.lib, name))
                self.set_runpath(os.path.join(self.lib, name), RUNPATH_OF_LIBRARY)
                pending.append(os.path.join(self.lib, name))

    def set_runpath(self, shipped, runpath):
        """The object's RUNPATH: `runpath` where it needs a library beyond the family, else none."""
        beyond_family = any(name not in self.family for name in needed(shipped, self.patchelf))
        self.write_runpath(shipped, runpath if beyond_family else "")

    def write_runpath(self, shipped, runpath, current=None):
        """Sets the object's RUNPATH to `runpath` (none when empty) where it differs from
        `current` (read when not given), and counts the object among the runtime's."""
        self.objects.append(shipped)
        if runpath and runpath != current:
            subprocess.run([self.patchelf, "--set-rpath", runpath, shipped], check=True)
        elif not runpath:
            if current is None:
                current = tool(self.patchelf, "--print-rpath", shipped).decode().strip()
            if current:
                subprocess.run([self.patchelf, "--remove-rpath", shipped], check=True)

    def link_dependency(self, shipped, who, inside, may_copy):
        """Makes a dependency's ELF object find every library it needs inside the package: through
        the entries of its RUNPATH relative to $ORIGIN that stay `inside`, or the runtime's lib/,
        where the locked packages may add the libraries named in `may_copy` (None: any). Entries
        that lead elsewhere are dropped."""
        directory = os.path.dirname(shipped)

        def place(entry):
            return os.path.normpath(directory + entry[len("$ORIGIN"):])

        current = tool(self.patchelf, "--print-rpath", shipped).decode().strip()
        keep = [entry for entry in current.split(":") if entry.startswith("$ORIGIN")
                and os.path.commonpath([place(entry), inside]) == inside]
        wants_lib = False
        for name in needed(shipped, self.patchelf):
            if name in self.family or any(os.path.isfile(os.path.join(place(entry), name)) for entry in keep):
                continue
            allowed = may_copy is None or name in may_copy
            if name not in self.copied and allowed and find_library(self.system, name, (self.multiarch, "/usr/lib")):
                self.copy_needed_libraries([shipped], lambda _: who, only=None if may_copy is None else {name})
            if name not in self.copied:
                fail(f"{who} needs {name}, which neither its own RUNPATH nor the runtime's libraries provide")
            wants_lib = True
        own_lib = "$ORIGIN/" + os.path.relpath(self.lib, directory)
        self.write_runpath(shipped, ":".join(keep + ([own_lib] if wants_lib and own_lib not in keep else [])),
                           current)

    def write_need(self):
        """What a host C library must define to serve every object of the runtime."""
        c_library = os.path.join(os.path.dirname(os.path.join(self.directory, self.layout.runtime_loader)), "libc.so.6")
        with open(os.path.join(self.directory, self.layout.runtime_c_library_need), "w") as file:
            file.write(glibc_need(self.objects, c_library) + "\n")


def copy_runtime(system, directory, layout, python_version, patchelf):
    """Copies CPython from the unpacked packages into `directory`, with the C library family
    beside it. Returns the staged runtime."""
    runtime = Runtime(system, directory, layout, patchelf)
    version = f"python{python_version}"
    stdlib = f"/usr/lib/{version}"
    dynload = f"{stdlib}/lib-dynload"
    lib = runtime.lib
    interpreter = os.path.join(directory, layout.runtime_interpreter)
    copy_from(system, f"/usr/bin/{version}", interpreter)
    extensions = copy_standard_library(system, stdlib, os.path.join(lib, version), dynload)

    # The C library family goes where only the package's loader looks, never on a RUNPATH: under
    # the host's loader its libc would meet the host's own. The loader takes the interpreter's
    # name, so that the process has it.
    loader = system.resolve(tool(patchelf, "--print-interpreter", interpreter).decode().strip())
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
        copy_from(system, path, os.path.join(directory, layout.runtime_loader) if is_loader else os.path.join(library_dir, name))

    # Every other library that the interpreter or an extension module needs, found through a
    # RUNPATH relative to each object.
    runtime.set_runpath(interpreter, RUNPATH_OF_INTERPRETER)
    for shipped, _ in extensions:
        runtime.set_runpath(shipped, RUNPATH_OF_EXTENSION)
    runtime.copy_needed_libraries([interpreter] + [shipped for shipped, _ in extensions],
                                  lambda shipped: os.path.relpath(shipped, directory))

    # Beside the standard library, so that every start finds them, a venv's included: the zone
    # data, and the start-up hook that points OpenSSL at the host's trust store.
    stdlib_copy = os.path.join(lib, version)
    copy_zone_data(system, stdlib_copy)
    for name in SITE_FILES:
        copy_file(os.path.join(os.path.dirname(os.path.abspath(__file__)), "site", name),
                  os.path.join(stdlib_copy, name), PROJECT)
    return runtime


def copy_zone_data(system, stdlib_copy):
    """The release's time zones as the tzdata package that CPython's zoneinfo falls back to,
    below the host's zone files: tzdata/zoneinfo/<Area>/<City> (each directory a package) and the
    list of zones in tzdata/zones. Links are copied as the zone they name; the right/ and posix/
    variants and everything that is not a zone file stay out."""
    zoneinfo = "/usr/share/zoneinfo"
    target = os.path.join(stdlib_copy, "tzdata")
    zones = []
    for name in system.under(zoneinfo):
        relative = posixpath.relpath(name, zoneinfo)
        if system.package_of(name) != "tzdata" or relative.split("/")[0] in ("right", "posix"):
            continue
        # localtime leads out to the host's /etc/localtime: a setting of the host, not a zone.
        real = system.resolve(name)
        if real is None:
            continue
        with open(system.source_of(real), "rb") as file:
            if file.read(4) != b"TZif":
                continue
        copy_file(system.source_of(real), os.path.join(target, "zoneinfo", relative), system.package_of(real))
        zones.append(relative)
    if not zones:
        fail("no zone files from the tzdata package")
    for directory, _, _ in os.walk(target):
        with open(os.path.join(directory, "__init__.py"), "w"):
            pass
    with open(os.path.join(target, "zones"), "w") as file:
        file.write("".join(zone + "\n" for zone in sorted(zones)))


def compile_bytecode(package_dir, skipped, compiler, jobs):
    """Bytecode for every module, as unchecked hashes, with names relative to the package.

    `compiler` runs a CPython of the runtime's version on this machine (bytecode does not depend on
    the architecture, only on the version)."""
    sources = []
    for directory, subdirectories, files in os.walk(package_dir):
        subdirectories.sort()
        sources += [os.path.join(directory, name) for name in sorted(files) if name.endswith(".py")]
    # Relative names, given from inside the package: they are what the bytecode records, and the
    # build directory's name (of any bytes) never reaches the compiler.
    sources = [os.path.relpath(path, package_dir) for path in sources if path not in skipped]
    # Set constants are written in their iteration order, which follows the string hashes.
    env = {"PYTHONHASHSEED": "0", "PYTHONNOUSERSITE": "1", "PYTHONUTF8": "1", "LC_ALL": "C.UTF-8"}
    # -B: the modules that compileall itself imports must not write their own bytecode first.
    command = [*compiler, "-B", "-s", "-m", "compileall", "-q", "-j", str(jobs), "--invalidation-mode", "unchecked-hash"]
    command += ["-i", "-"]
    listing = b"\n".join(os.fsencode(path) for path in sources)
    subprocess.run(command, input=listing, env=env, cwd=package_dir, check=True, stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def runtime_command(runtime, layout):
    """The staged runtime's interpreter run on its own C library, whatever this machine has. It is
    reached through a link in the machine's temporary directory: CPython 3.13 loads extension
    modules only from paths that are valid UTF-8, and the build directory's name may be any bytes."""
    loader = os.path.join(runtime, layout.runtime_loader)
    for program in (loader, os.path.join(runtime, layout.runtime_interpreter)):
        os.chmod(program, 0o755)
    with tempfile.TemporaryDirectory(prefix="movra-compiler-") as directory:
        link = os.path.join(directory, "runtime")
        os.symlink(os.path.abspath(runtime), link)
        loader = os.path.join(link, layout.runtime_loader)
        yield [loader, "--inhibit-cache", "--library-path", os.path.dirname(loader),
               os.path.join(link, layout.runtime_interpreter)]


def normalise_modes(package_dir, executables):
    for directory, subdirectories, files in os.walk(package_dir):
        os.chmod(directory, 0o755)
        for name in files:
            path = os.path.join(directory, name)
            os.chmod(path, 0o755 if path in executables else 0o644)


def write_tarball(tree, top, target, epoch):
    """The tarball of `tree` as `top`/...: sorted entries, one time, owner 0, so the bytes depend
    only on the tree's names and contents."""
    names = []
    for directory, subdirectories, files in os.walk(tree):
        names.append(os.path.relpath(directory, tree))
        names += [os.path.relpath(os.path.join(directory, name), tree) for name in files]
    arcnames = sorted(((os.path.normpath(os.path.join(top, name)), name) for name in names),
                      key=lambda pair: os.fsencode(pair[0]))
    with open(target, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as zipped:
            with tarfile.open(fileobj=zipped, mode="w", format=tarfile.GNU_FORMAT) as archive:
                def normalised(info):
                    info.uid = info.gid = 0
                    info.uname = info.gname = ""
                    info.mtime = epoch
                    return info

                for arcname, name in arcnames:
                    archive.add(os.path.join(tree, name), arcname=arcname, recursive=False, filter=normalised)


def replace_with(path, contents):
    with open(path + ".partial", "wb") as file:
        file.write(contents)
    os.replace(path + ".partial", path)


PROJECT = "movra-server"
# The project's own files beside the runtime's standard library (packaging/site/).
SITE_FILES = ("sitecustomize.py",)
# In the package: the copyright files, one directory per package, and the SBOM.
LICENSES = "licenses"
SBOM = "sbom.spdx.json"
# Checks an installed package against its SBOM, run by the package's interpreter.
VERIFIER = "verify-package.py"


def copy_licences(system, staging, packages, project_licence):
    """Each Debian package's copyright file, and the project's licence, under licenses/."""
    texts = {}
    for package in sorted(packages):
        name = f"/usr/share/doc/{package}/copyright"
        # The doc directory may be a link to that of the package it was built with.
        if system.resolve(name) is None:
            fail(f"the package {package} has no copyright file ({name})")
        source = system.source_of(system.resolve(name))
        copy_file(source, os.path.join(staging, LICENSES, package, "copyright"), package)
        with open(source, encoding="utf-8", errors="replace") as file:
            texts[package] = file.read()
    copy_file(project_licence, os.path.join(staging, LICENSES, PROJECT, "LICENSE"), PROJECT)
    return texts


def attribute_files(staging, project_made):
    """The package of every file of the staging tree: a Debian package, or the project."""
    attributed = {}
    for directory, subdirectories, files in os.walk(staging):
        subdirectories.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            source = path
            if os.path.basename(directory) == "__pycache__":
                # Bytecode belongs with the module it was compiled from.
                source = os.path.join(os.path.dirname(directory), name.split(".", 1)[0] + ".py")
            relative = os.path.relpath(path, staging)
            if any(relative == made or relative.startswith(made + "/") for made in project_made):
                attributed[relative] = PROJECT
            elif source in ORIGINS:
                attributed[relative] = ORIGINS[source]
            else:
                fail(f"no package is known to have given {relative}")
    return attributed


def command_epoch(options):
    value = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if not value:
        found = subprocess.run(
            ["git", "-C", options.source_dir, "log", "-1", "--format=%ct"], capture_output=True, text=True
        )
        value = found.stdout.strip() if found.returncode == 0 else ""
    if not value.isdigit():
        fail("no SOURCE_DATE_EPOCH and no commit to date the package from: set SOURCE_DATE_EPOCH")
    text = value + "\n"
    try:
        with open(options.output) as file:
            if file.read() == text:
                return
    except OSError:
        pass
    with open(options.output, "w") as file:
        file.write(text)


def unpacked_system(lock_path, cache, strict, into):
    """The locked packages (or the archive's current ones, where it has moved on and the build is
    not strict), unpacked below `into` and seen as one system, with the alternatives that their
    maintainer scripts set up, the records that went in and those scripts."""
    lock = debian_inputs.fetch(lock_path, cache, strict)
    os.makedirs(into)
    system = debian_inputs.System(cache.unpack(lock.records, into))
    scripts = maintainer_scripts.Scripts.read((record.name, cache.deb(record)) for record in lock.records)
    system.add_links(scripts.alternatives())
    return lock, system, scripts


def command_build(options):
    # The packages are unpacked beside the package, for this build only.
    inputs = os.path.abspath(options.package_dir) + ".inputs"
    shutil.rmtree(inputs, ignore_errors=True)
    try:
        build(options, inputs)
    finally:
        # Whatever happened, nothing half-built is left: the staging tree goes too, and the
        # package of an earlier build stays as it was.
        shutil.rmtree(inputs, ignore_errors=True)
        shutil.rmtree(os.path.abspath(options.package_dir) + ".partial", ignore_errors=True)
        for partial in (options.tarball + ".partial", options.tarball + ".sha256.partial", options.sbom + ".partial"):
            if os.path.exists(partial):
                os.unlink(partial)


def build(options, inputs):
    with open(options.epoch_file) as file:
        epoch = int(file.read())
    package_dir = os.path.abspath(options.package_dir)
    staging = package_dir + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    cache = debian_inputs.Cache(options.cache)
    lock, system, scripts = unpacked_system(options.lock, cache, options.strict_lock, os.path.join(inputs, "runtime"))
    # The dependencies are checked before anything is staged.
    wheels, debian = read_dependencies(options, lock, system)
    for name, entry in debian_inputs.recommends_left_out(cache, lock, options.debian_package):
        debian_inputs.say(f"{name} recommends {entry}, which the lock leaves out: name it among the Debian packages "
                          f"and write the lock anew if the application needs it")

    launcher = os.path.join(staging, options.launcher_name)
    copy_file(options.launcher, launcher, PROJECT)
    entry = os.path.join(staging, options.interpreter_path)
    copy_file(options.runtime_entry, entry, PROJECT)
    runtime = os.path.dirname(os.path.dirname(entry))
    staged = copy_runtime(system, runtime, options, lock.python_version, options.patchelf)
    stdlib_copy = os.path.join(runtime, "lib", f"python{lock.python_version}")
    wheels_of_venvs = [name for name in system.under(venvs.DEBIAN_WHEELS) if system.resolve(name) == name]
    for path in venvs.set_up(stdlib_copy, runtime, wheels_of_venvs,
                             lambda name, target: copy_from(system, name, target)):
        ORIGINS[path] = PROJECT
    script = os.path.join(staging, options.server_script_path)
    # The application's directory is the first component of the server script's path.
    app = options.server_script_path.split("/")[0]
    if options.app_dir:
        shutil.copytree(options.app_dir, os.path.join(staging, app), symlinks=False)
        if not os.path.isfile(script):
            fail(f"{options.app_dir} holds no {os.path.relpath(options.server_script_path, app)}")
    else:
        copy_file(options.server_script, script, PROJECT)
    install_dependencies(wheels, debian, system, staged, staging)
    verifier = os.path.join(staging, VERIFIER)
    copy_file(os.path.join(os.path.dirname(os.path.abspath(__file__)), "shipped", VERIFIER), verifier, PROJECT)
    host_paths = seal_runtime(system, staged, staging, {entry})
    scripts.check_shipped(set(ORIGINS.values()) - {PROJECT})
    staged.write_need()

    # The copyright file of each Debian package that gave a file, and each wheel's licence files.
    packages = set(ORIGINS.values()) - {PROJECT} - {wheel_key(wheel) for wheel in wheels}
    licence_texts = copy_licences(system, staging, packages, options.license)
    for wheel in wheels:
        for path in dependencies.wheel_licence_texts(wheel, os.path.join(staging, LICENSES)):
            ORIGINS[path] = wheel_key(wheel)

    # Bytecode comes from a CPython of the same version that runs here: the staged runtime itself,
    # or, for another architecture, one staged from the same release's packages for this machine.
    compiler_runtime = runtime
    if options.compiler_lock:
        compiler_lock, compiler_system, _ = unpacked_system(options.compiler_lock, cache, options.strict_lock,
                                                         os.path.join(inputs, "compiler"))
        if compiler_lock.python_version != lock.python_version:
            fail(f"{options.compiler_lock} has CPython {compiler_lock.python_version}, the runtime {lock.python_version}")
        compiler_runtime = os.path.join(inputs, "compiler-runtime")
        copy_runtime(compiler_system, compiler_runtime, options, compiler_lock.python_version, options.patchelf)
        for name in [path for path in ORIGINS if path.startswith(compiler_runtime + "/")]:
            del ORIGINS[name]
    # The server script runs as __main__, which is never loaded from bytecode.
    with runtime_command(compiler_runtime, options) as compiler:
        compile_bytecode(staging, {script, verifier}, compiler, options.jobs)
    executables = {launcher, entry, os.path.join(runtime, options.runtime_interpreter),
                   os.path.join(runtime, options.runtime_loader)}
    normalise_modes(staging, executables)

    # The SBOM describes every other file of the package; it goes inside and beside the tarball.
    zone_package = os.path.join(stdlib_copy, "tzdata")
    project_made = [os.path.relpath(os.path.join(runtime, options.runtime_c_library_need), staging)]
    project_made += [os.path.relpath(os.path.join(directory, name), staging)
                     for directory, _, files in os.walk(zone_package)
                     for name in files if name in ("__init__.py", "zones") or directory.endswith("__pycache__")]
    project_made += [app]
    attributed = attribute_files(staging, project_made)
    sbom = os.path.join(staging, SBOM)
    spdx.write_sbom(staging, sbom, attributed, {record.name: record for record in lock.records},
                    licence_texts, {wheel_key(wheel): wheel for wheel in wheels}, PROJECT, epoch,
                    options.version, options.platform)
    os.chmod(sbom, 0o644)

    # Everything is written beside before anything is replaced; then the package directory, the
    # tarball, its digest and the SBOM are replaced one after the other.
    write_tarball(staging, os.path.basename(package_dir), options.tarball + ".partial", epoch)
    digest = debian_inputs.sha256_of(options.tarball + ".partial")
    if os.path.exists(package_dir):
        shutil.rmtree(package_dir)
    os.replace(staging, package_dir)
    os.replace(options.tarball + ".partial", options.tarball)
    replace_with(options.tarball + ".sha256", f"{digest}  {os.path.basename(options.tarball)}\n".encode())
    with open(os.path.join(package_dir, SBOM), "rb") as file:
        replace_with(options.sbom, file.read())
    replace_with(host_paths_file(options.sbom), "".join(line + "\n" for line in host_paths.lines()).encode())
    print(f"package: {package_dir} (CPython {lock.python_version} of {lock.release} {lock.architecture}; "
          f"copied libraries: {' '.join(sorted(staged.copied))})")


def host_paths_file(sbom):
    """Beside the SBOM: every host path that the package's objects hold, with its treatment."""
    return sbom.removesuffix(".spdx.json") + ".host-paths"


def seal_runtime(system, staged, staging, static_programs):
    """Seals the staged runtime against the host's code (seal.py); a file that it rewrites is the
    project's from then on."""
    def names(directory):
        return [name for name in system.under(directory) if system.resolve(name) == name]

    report, rewritten = seal.seal(seal.Runtime(
        tree=staging, directory=staged.directory,
        loader=os.path.join(staged.directory, staged.layout.runtime_loader), multiarch=staged.multiarch,
        site=os.path.join(staged.directory, dependencies.SITE), static_programs=frozenset(static_programs),
        gconv_variable=staged.layout.runtime_gconv_variable,
        gconv=os.path.join(staged.directory, staged.layout.runtime_gconv_directory), names=names,
        copy=lambda name, target: copy_from(system, name, target), set_runpath=staged.set_runpath))
    for path in rewritten:
        ORIGINS[path] = PROJECT
    return report


def runtime_target(lock):
    """What a wheel must be for to run on the runtime of `lock`."""
    records = {record.name: record for record in lock.records}
    full = records[f"python{lock.python_version}-minimal"].version.split(":")[-1].split("-")[0]
    glibc = records["libc6"].version.split(":")[-1].split("-")[0].split(".")
    machine = {"amd64": "x86_64", "arm64": "aarch64"}[lock.architecture]
    return dependencies.Target(tuple(int(part) for part in lock.python_version.split(".")), full, machine,
                               (int(glibc[0]), int(glibc[1])))


def wheel_key(wheel):
    return "pypi:" + dependencies.normalised(wheel.name)


def zone_data_version(debian_version):
    """The version of the tzdata distribution that the runtime's zone data stands for: Debian's
    2026f-0+deb12u1 is release 2026f, which that distribution numbers 2026.6."""
    release = debian_version.split("-")[0]
    year, letter = release[:4], release[4:5]
    return f"{year}.{ord(letter) - ord('a') + 1}" if year.isdigit() and letter.isalpha() else year


def read_dependencies(options, lock, system):
    """The wheels of --wheel-dir and the Debian Python packages of the lock, checked: each fits
    the runtime, what each requires is there, and no module comes from two."""
    target = runtime_target(lock)
    wheels = []
    if options.wheel_dir:
        names = sorted(name for name in os.listdir(options.wheel_dir) if name.endswith(".whl"))
        if not names:
            fail(f"{options.wheel_dir} holds no wheel (.whl) files")
        wheels = [dependencies.read_wheel(os.path.join(options.wheel_dir, name), target) for name in names]
    unresolved = [name for name in options.debian_package if name not in lock.roots]
    if unresolved:
        fail(f"{options.lock} was not resolved for {' '.join(unresolved)}: write it anew with "
             f"`cmake --build <build dir> --target package-lock`")
    debian = dependencies.debian_sources(system, lock)
    for name in options.debian_package:
        if name not in {source.label for source in debian}:
            fail(f"the Debian package {name} puts no modules into {dependencies.DEBIAN_SITE}")
    # The runtime's own zone data is the tzdata distribution, beside the standard library.
    zones = dependencies.Source("the runtime's zone data", "tzdata",
                                zone_data_version(next(r.version for r in lock.records if r.name == "tzdata")),
                                files={"tzdata/__init__.py": None})
    dependencies.check_sources(wheels + debian + [zones], target)
    return wheels, debian


# What a manylinux wheel may take from the system beyond the C library family, and so from the
# locked packages: the C++ runtime.
WHEEL_SYSTEM_LIBRARIES = frozenset({"libstdc++.so.6"})


def install_dependencies(wheels, debian, system, staged, staging):
    """Installs the dependencies into the runtime's site directory, each ELF object among them
    made to find its libraries inside the package."""
    site = os.path.join(staged.directory, dependencies.SITE)
    objects = []
    for source in debian:
        for relative, real in sorted(source.files.items()):
            copy_file(system.source_of(real), os.path.join(site, relative), source.label)
            objects.append((os.path.join(site, relative), source, None))
    for wheel in wheels:
        dependencies.install_wheel(wheel, site)
        for relative in wheel.files:
            ORIGINS[os.path.join(site, relative)] = wheel_key(wheel)
            objects.append((os.path.join(site, relative), wheel, WHEEL_SYSTEM_LIBRARIES))
    for path, source, may_copy in objects:
        with open(path, "rb") as file:
            if file.read(4) != b"\x7fELF":
                continue
        staged.link_dependency(path, f"{source.label}: {os.path.relpath(path, site)}", staging, may_copy)


def command_lock(options):
    debian_inputs.refresh(options.lock, debian_inputs.Cache(options.cache), options.release, options.architecture,
                          options.debian_package)


def command_fetch(options):
    """Fetches the lock's packages into the cache, as a build does, and lists what went in."""
    lock = debian_inputs.fetch(options.lock, debian_inputs.Cache(options.cache), options.strict_lock)
    for record in lock.records:
        print(f"{record.name} {record.version} {record.architecture} {record.sha256}")


def expand_argument_files(arguments):
    """@FILE stands for the arguments in FILE, one a line, as bytes of any kind (a path of the build
    directory among them)."""
    expanded = []
    for argument in arguments:
        if argument.startswith("@"):
            with open(argument[1:], "rb") as file:
                expanded += [os.fsdecode(line) for line in file.read().split(b"\n") if line]
        else:
            expanded.append(argument)
    return expanded


def main():
    parser = argparse.ArgumentParser(prog="package.py")
    commands = parser.add_subparsers(dest="command", required=True)
    epoch = commands.add_parser("epoch")
    epoch.add_argument("--source-dir", required=True)
    epoch.add_argument("--output", required=True)
    lock = commands.add_parser("lock")
    lock.add_argument("--lock", required=True)
    lock.add_argument("--cache", required=True)
    lock.add_argument("--release", required=True)
    lock.add_argument("--architecture", required=True)
    lock.add_argument("--debian-package", action="append", default=[])
    fetch = commands.add_parser("fetch")
    fetch.add_argument("--lock", required=True)
    fetch.add_argument("--cache", required=True)
    fetch.add_argument("--strict-lock", action="store_true")
    build = commands.add_parser("build")
    build.add_argument("--launcher", required=True)
    app = build.add_mutually_exclusive_group(required=True)
    app.add_argument("--server-script")
    app.add_argument("--app-dir")
    build.add_argument("--lock", required=True)
    build.add_argument("--compiler-lock")
    build.add_argument("--cache", required=True)
    build.add_argument("--strict-lock", action="store_true")
    build.add_argument("--wheel-dir")
    build.add_argument("--debian-package", action="append", default=[])
    build.add_argument("--epoch-file", required=True)
    build.add_argument("--package-dir", required=True)
    build.add_argument("--tarball", required=True)
    build.add_argument("--launcher-name", required=True)
    build.add_argument("--runtime-entry", required=True)
    build.add_argument("--interpreter-path", required=True)
    build.add_argument("--runtime-interpreter", required=True)
    build.add_argument("--runtime-loader", required=True)
    build.add_argument("--runtime-c-library-need", required=True)
    build.add_argument("--runtime-gconv-variable", required=True)
    build.add_argument("--runtime-gconv-directory", required=True)
    build.add_argument("--license", required=True)
    build.add_argument("--sbom", required=True)
    build.add_argument("--version", required=True)
    build.add_argument("--platform", required=True)
    build.add_argument("--server-script-path", required=True)
    build.add_argument("--patchelf", default="patchelf")
    build.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    image.add_arguments(commands.add_parser("image"))
    options = parser.parse_args(expand_argument_files(sys.argv[1:]))
    try:
        {"epoch": command_epoch, "build": command_build, "lock": command_lock,
         "fetch": command_fetch, "image": image.command}[options.command](options)
    except BuildError as error:
        sys.exit(f"package.py: {error}")


if __name__ == "__main__":
    main()
