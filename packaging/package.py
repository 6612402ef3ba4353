"""Assembles the self-contained server package and its tarball.

    package.py epoch --source-dir DIR --output FILE
        Writes the time that the package's files carry: SOURCE_DATE_EPOCH when set, else the time
        of the source tree's last commit. FILE is rewritten only when the value changes, so a
        build depends on it without running again at every call.

    package.py build --launcher FILE --launcher-name NAME --runtime-entry FILE
                     --server-script FILE | --app-dir DIR
                     --epoch-file FILE --package-dir DIR --tarball FILE --c-library-list FILE
                     --interpreter-path REL --server-script-path REL
                     --runtime-interpreter REL --runtime-loader REL --runtime-c-library-need REL
                     [--patchelf FILE] [--jobs N]
        Lays out DIR (made afresh) from the launcher, the runtime's entry program, a copy of the
        CPython that runs this script with the C library family of this machine, and the
        application, then writes the tarball and its .sha256 beside it, and the list of the C
        library family's files of this machine (for the tests) to FILE.

The copy of the runtime is relocatable and brings its own C library. At the interpreter's place
stands the entry program, which starts the real interpreter (runtime/REL of --runtime-interpreter)
on the host's C library when it is new enough, else through the package's own loader with the
package's C library. Every shared library that the interpreter or an extension module needs,
apart from the C library family, is copied into runtime/lib and found through a RUNPATH relative
to $ORIGIN; the family lies where only the package's loader looks. Bytecode is compiled for the
whole library as unchecked hashes, so no start recompiles anything and no byte depends on when or
where the build ran.
"""

import argparse
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile

# Left out of the standard library, by path relative to it (directories with all they hold).
LEFT_OUT = frozenset(
    {
        "idlelib",  # the IDE, a desktop program
        "tkinter",  # the Tk bindings: a desktop toolkit that a server has no use for
        "turtle.py",  # built on tkinter
        "turtledemo",
        "ensurepip",  # installs pip from wheels; nothing is installed into the package's runtime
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
# Extension modules left out, by the name before the first dot.
LEFT_OUT_EXTENSIONS = frozenset(
    {
        "_ctypes_test",  # test helpers
        "_testbuffer",
        "_testcapi",
        "_testclinic",
        "_testimportmultiple",
        "_testinternalcapi",
        "_testmultiphase",
        "_xxtestfuzz",
        "xxlimited",  # examples of the C API
        "xxlimited_35",
        "_tkinter",  # Tk, as above
        "readline",  # interactive line editing; reads the terminal database of the machine
        "_curses",  # terminal screens; the same
        "_curses_panel",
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


def c_library_files():
    """The files of the C library family as dpkg lists them, links and directories left out."""
    architecture = tool("dpkg", "--print-architecture").decode().strip()
    files = []
    for package in C_LIBRARY_PACKAGES:
        listed = tool("dpkg-query", "--listfiles", f"{package}:{architecture}").decode().splitlines()
        files += [path for path in listed if path.startswith("/") and path != "/."]
    return files


def c_library_objects(files):
    """The shared objects of the family, by name: those in the library directory, not the gconv
    and audit modules below it."""
    objects = {}
    for path in files:
        name = os.path.basename(path)
        if ".so" in name and os.path.isfile(path) and os.path.basename(os.path.dirname(path)).endswith("-linux-gnu"):
            objects.setdefault(name, os.path.realpath(path))
    return objects


def needed(path, patchelf):
    return tool(patchelf, "--print-needed", path).decode().split()


def resolved_libraries(loader, original):
    """Every library that the machine's loader maps for `original`, by the name asked for."""
    found = {}
    for line in tool(loader, "--list", original).decode().splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if not arrow:
            continue
        if rest.startswith("not found"):
            fail(f"{original} needs {name}, which the machine's loader does not find")
        found[name] = rest.rsplit(" (", 1)[0]
    return found


def glibc_versions(path, section):
    """The C library versions that readelf lists in one section of an object's version info."""
    listing = tool("readelf", "--version-info", "--wide", path)
    definitions, _, needs = listing.partition(b"Version needs section")
    found = definitions if section == "definitions" else needs
    return {tuple(int(part or 0) for part in match.groups()) for match in GLIBC_VERSION.finditer(found)}


def glibc_need(paths, c_library):
    """The version for the entry program to look for in the host's libc.so.6: the oldest that
    this machine's libc.so.6 defines and that is at least as new as every C library version that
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


def copy_file(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)


def copy_standard_library(source, target, dynload):
    """Copies the library, its links followed where they stay inside it.

    Returns the extension modules (those in `dynload`) as pairs of copy and original."""
    extensions = []
    source_real = os.path.realpath(source)
    for directory, subdirectories, files in os.walk(source):
        relative = os.path.relpath(directory, source)
        subdirectories[:] = sorted(
            name
            for name in subdirectories
            if name not in LEFT_OUT_DIRECTORIES
            and os.path.normpath(os.path.join(relative, name)) not in LEFT_OUT
            and not (relative == "." and name.startswith(LEFT_OUT_PREFIX))
        )
        for name in sorted(files):
            path = os.path.join(directory, name)
            relative_file = os.path.normpath(os.path.join(relative, name))
            if relative_file in LEFT_OUT:
                continue
            real = os.path.realpath(path)
            if os.path.commonpath([real, source_real]) != source_real:
                continue  # a link out of the library belongs to the machine, not to the runtime
            if os.path.realpath(directory) == os.path.realpath(dynload):
                if not name.endswith(".so") or name.split(".", 1)[0] in LEFT_OUT_EXTENSIONS:
                    continue
                extensions.append((os.path.join(target, relative_file), real))
            copy_file(real, os.path.join(target, relative_file))
    return extensions


def copy_runtime(runtime, layout, patchelf):
    """Copies the running CPython into `runtime`, with the C library family beside it.

    Returns the copied libraries' names and the C library family's files on this machine."""
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    stdlib = sysconfig.get_paths()["stdlib"]
    dynload = sysconfig.get_config_var("DESTSHARED") or os.path.join(stdlib, "lib-dynload")
    lib = os.path.join(runtime, "lib")
    original_interpreter = os.path.realpath(sys.executable)
    interpreter = os.path.join(runtime, layout.runtime_interpreter)
    copy_file(original_interpreter, interpreter)
    extensions = copy_standard_library(stdlib, os.path.join(lib, version), dynload)
    # The interpreter looks for extension modules in lib/python3.X/lib-dynload of its prefix.
    if os.path.realpath(dynload) != os.path.realpath(os.path.join(stdlib, "lib-dynload")):
        extensions += copy_standard_library(dynload, os.path.join(lib, version, "lib-dynload"), dynload)

    # The C library family goes where only the package's loader looks, never on a RUNPATH: under
    # the host's loader its libc would meet the host's own. The loader takes the interpreter's
    # name, so that the process has it.
    family_files = c_library_files()
    family = c_library_objects(family_files)
    loader = tool(patchelf, "--print-interpreter", original_interpreter).decode().strip()
    loader_name = os.path.basename(loader)
    if loader_name not in family:
        fail(f"the interpreter's loader {loader} is not among the C library's files")
    library_dir = os.path.dirname(os.path.join(runtime, layout.runtime_loader))
    for name, source in family.items():
        target = os.path.join(runtime, layout.runtime_loader) if name == loader_name else os.path.join(library_dir, name)
        copy_file(source, target)

    # Every other library that the machine's loader maps for the interpreter or an extension
    # module, under the name its users ask for, found through a RUNPATH relative to each object.
    copied = {}
    objects = [(interpreter, original_interpreter, RUNPATH_OF_INTERPRETER)]
    objects += [(shipped, original, RUNPATH_OF_EXTENSION) for shipped, original in extensions]
    for _, original, _ in objects:
        for name, source in resolved_libraries(loader, original).items():
            if name not in family and name not in copied:
                copied[name] = source
    for name, source in copied.items():
        copy_file(source, os.path.join(lib, name))
    objects += [(os.path.join(lib, name), source, RUNPATH_OF_LIBRARY) for name, source in copied.items()]
    for shipped, _, runpath in objects:
        if any(name not in family for name in needed(shipped, patchelf)):
            subprocess.run([patchelf, "--set-rpath", runpath, shipped], check=True)
        elif tool(patchelf, "--print-rpath", shipped).strip():
            subprocess.run([patchelf, "--remove-rpath", shipped], check=True)

    # What a host C library must define to serve these objects.
    with open(os.path.join(runtime, layout.runtime_c_library_need), "w") as file:
        file.write(glibc_need([shipped for shipped, _, _ in objects], family["libc.so.6"]) + "\n")
    return sorted(copied), family_files


def compile_bytecode(package_dir, skipped, jobs):
    """Bytecode for every module, as unchecked hashes, with names relative to the package."""
    sources = []
    for directory, subdirectories, files in os.walk(package_dir):
        subdirectories.sort()
        sources += [os.path.join(directory, name) for name in sorted(files) if name.endswith(".py")]
    # Relative names, given from inside the package: they are what the bytecode records, and the
    # build directory's name (of any bytes) never reaches the compiler.
    sources = [os.path.relpath(path, package_dir) for path in sources if path not in skipped]
    # Set constants are written in their iteration order, which follows the string hashes.
    env = {"PYTHONHASHSEED": "0", "PYTHONNOUSERSITE": "1", "PYTHONUTF8": "1", "LC_ALL": "C.UTF-8"}
    command = [sys.executable, "-s", "-m", "compileall", "-q", "-j", str(jobs), "--invalidation-mode", "unchecked-hash"]
    command += ["-i", "-"]
    listing = b"\n".join(os.fsencode(path) for path in sources)
    subprocess.run(command, input=listing, env=env, cwd=package_dir, check=True, stdout=subprocess.DEVNULL)


def normalise_modes(package_dir, executables):
    for directory, subdirectories, files in os.walk(package_dir):
        os.chmod(directory, 0o755)
        for name in files:
            path = os.path.join(directory, name)
            os.chmod(path, 0o755 if path in executables else 0o644)


def write_tarball(package_dir, tarball, epoch):
    """Sorted entries, one time, owner 0: the bytes depend only on the tree's names and contents."""
    base = os.path.dirname(package_dir)
    names = []
    for directory, subdirectories, files in os.walk(package_dir):
        names.append(os.path.relpath(directory, base))
        names += [os.path.relpath(os.path.join(directory, name), base) for name in files]
    names.sort(key=os.fsencode)
    partial = tarball + ".partial"
    with open(partial, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as zipped:
            with tarfile.open(fileobj=zipped, mode="w", format=tarfile.GNU_FORMAT) as archive:
                for name in names:
                    path = os.path.join(base, name)
                    info = archive.gettarinfo(path, arcname=name)
                    info.uid = info.gid = 0
                    info.uname = info.gname = ""
                    info.mtime = epoch
                    if info.isreg():
                        with open(path, "rb") as file:
                            archive.addfile(info, file)
                    else:
                        archive.addfile(info)
    os.replace(partial, tarball)
    with open(tarball, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    with open(tarball + ".sha256", "w") as file:
        file.write(f"{digest}  {os.path.basename(tarball)}\n")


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


def command_build(options):
    with open(options.epoch_file) as file:
        epoch = int(file.read())
    package_dir = os.path.abspath(options.package_dir)
    staging = package_dir + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)

    launcher = os.path.join(staging, options.launcher_name)
    copy_file(options.launcher, launcher)
    entry = os.path.join(staging, options.interpreter_path)
    copy_file(options.runtime_entry, entry)
    runtime = os.path.dirname(os.path.dirname(entry))
    libraries, family_files = copy_runtime(runtime, options, options.patchelf)
    script = os.path.join(staging, options.server_script_path)
    if options.app_dir:
        shutil.copytree(options.app_dir, os.path.join(staging, "app"), symlinks=False)
        if not os.path.isfile(script):
            fail(f"{options.app_dir} holds no {os.path.relpath(options.server_script_path, 'app')}")
    else:
        copy_file(options.server_script, script)

    # The server script runs as __main__, which is never loaded from bytecode.
    compile_bytecode(staging, {script}, options.jobs)
    executables = {launcher, entry, os.path.join(runtime, options.runtime_interpreter),
                   os.path.join(runtime, options.runtime_loader)}
    normalise_modes(staging, executables)

    shutil.rmtree(package_dir, ignore_errors=True)
    os.replace(staging, package_dir)
    write_tarball(package_dir, options.tarball, epoch)
    # The tests build a root from the same files of this machine's C library.
    with open(options.c_library_list, "w") as file:
        file.write("".join(path + "\n" for path in family_files))
    print(f"package: {package_dir} (copied libraries: {' '.join(libraries)})")


def main():
    parser = argparse.ArgumentParser(prog="package.py")
    commands = parser.add_subparsers(dest="command", required=True)
    epoch = commands.add_parser("epoch")
    epoch.add_argument("--source-dir", required=True)
    epoch.add_argument("--output", required=True)
    build = commands.add_parser("build")
    build.add_argument("--launcher", required=True)
    app = build.add_mutually_exclusive_group(required=True)
    app.add_argument("--server-script")
    app.add_argument("--app-dir")
    build.add_argument("--epoch-file", required=True)
    build.add_argument("--package-dir", required=True)
    build.add_argument("--tarball", required=True)
    build.add_argument("--launcher-name", required=True)
    build.add_argument("--runtime-entry", required=True)
    build.add_argument("--interpreter-path", required=True)
    build.add_argument("--runtime-interpreter", required=True)
    build.add_argument("--runtime-loader", required=True)
    build.add_argument("--runtime-c-library-need", required=True)
    build.add_argument("--c-library-list", required=True)
    build.add_argument("--server-script-path", required=True)
    build.add_argument("--patchelf", default="patchelf")
    build.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    options = parser.parse_args()
    {"epoch": command_epoch, "build": command_build}[options.command](options)


if __name__ == "__main__":
    main()
