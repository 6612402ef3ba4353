"""Assembles the self-contained server package and its tarball.

    package.py epoch --source-dir DIR --output FILE
        Writes the time that the package's files carry: SOURCE_DATE_EPOCH when set, else the time
        of the source tree's last commit. FILE is rewritten only when the value changes, so a
        build depends on it without running again at every call.

    package.py build --launcher FILE --server-script FILE | --app-dir DIR
                     --epoch-file FILE --package-dir DIR --tarball FILE
                     --interpreter-path REL --server-script-path REL [--jobs N]
        Lays out DIR (made afresh) from the launcher, a copy of the CPython that runs this script
        and the application, then writes the tarball and its .sha256 beside it.

The copy of the runtime is relocatable: the interpreter finds its library from its own place,
and every shared library that it or an extension module needs, apart from the C library's own,
is copied into runtime/lib and found through a RUNPATH relative to $ORIGIN. Bytecode is compiled
for the whole library as unchecked hashes, so no start recompiles anything and no byte depends on
when or where the build ran.
"""

import argparse
import glob
import gzip
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import sysconfig
import tarfile

# The C library's own shared objects: the target machine has these, and copies of them would
# have to match its loader exactly, so they are never shipped.
C_LIBRARY = frozenset(
    {
        "ld-linux-x86-64.so.2",
        "libBrokenLocale.so.1",
        "libanl.so.1",
        "libc.so.6",
        "libc_malloc_debug.so.0",
        "libdl.so.2",
        "libm.so.6",
        "libmemusage.so",
        "libmvec.so.1",
        "libnsl.so.1",
        "libnss_compat.so.2",
        "libnss_dns.so.2",
        "libnss_files.so.2",
        "libnss_hesiod.so.2",
        "libpcprofile.so",
        "libpthread.so.0",
        "libresolv.so.2",
        "librt.so.1",
        "libthread_db.so.1",
        "libutil.so.1",
    }
)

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
RUNPATH_OF_INTERPRETER = "$ORIGIN/../lib"
RUNPATH_OF_EXTENSION = "$ORIGIN/../.."  # runtime/lib/python3.X/lib-dynload -> runtime/lib
RUNPATH_OF_LIBRARY = "$ORIGIN"

DT_NEEDED, DT_STRTAB, DT_RPATH, DT_RUNPATH = 1, 5, 15, 29


def fail(message):
    sys.exit(f"package.py: {message}")


def read_dynamic(path):
    """The NEEDED names and the RPATH/RUNPATH of an ELF64 little-endian object."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail(f"{path} is not a 64-bit little-endian ELF object")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    segments = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
    dynamic = [s for s in segments if s[0] == 2]  # PT_DYNAMIC
    if not dynamic:
        return [], []
    loads = [s for s in segments if s[0] == 1]  # PT_LOAD

    def offset_of(address):
        for _, _, offset, vaddr, _, filesz, _, _ in loads:
            if vaddr <= address < vaddr + filesz:
                return address - vaddr + offset
        fail(f"{path}: address {address:#x} lies in no loaded segment")

    _, _, offset, _, _, size, _, _ = dynamic[0]
    entries = [struct.unpack_from("<qQ", data, offset + i) for i in range(0, size, 16)]
    strtab = offset_of(next(value for tag, value in entries if tag == DT_STRTAB))

    def string(index):
        start = strtab + index
        return data[start : data.index(b"\0", start)].decode()

    needed = [string(value) for tag, value in entries if tag == DT_NEEDED]
    paths = [string(value) for tag, value in entries if tag in (DT_RPATH, DT_RUNPATH)]
    return needed, paths


def library_search_path():
    """The directories where the machine's loader looks, from ld.so.conf and its defaults."""
    directories = []

    def read_conf(path):
        try:
            with open(path) as file:
                lines = file.read().splitlines()
        except OSError:
            return
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line.startswith("include "):
                pattern = line.split(None, 1)[1]
                if not pattern.startswith("/"):
                    pattern = os.path.join(os.path.dirname(path), pattern)
                for included in sorted(glob.glob(pattern)):
                    read_conf(included)
            elif line:
                directories.append(line)

    read_conf("/etc/ld.so.conf")
    return directories + ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"]


def find_library(name, own_paths, origin, search_path):
    for directory in own_paths + search_path:
        candidate = os.path.join(directory.replace("$ORIGIN", origin), name)
        if os.path.isfile(candidate):
            return os.path.realpath(candidate)
    fail(f"shared library {name} not found")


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


def set_runpath(path, runpath, patchelf):
    subprocess.run([patchelf, "--set-rpath", runpath, path], check=True)


def copy_runtime(interpreter, patchelf):
    """Copies the running CPython so that `interpreter` (PREFIX/bin/NAME) is its executable."""
    runtime = os.path.dirname(os.path.dirname(interpreter))
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    stdlib = sysconfig.get_paths()["stdlib"]
    dynload = sysconfig.get_config_var("DESTSHARED") or os.path.join(stdlib, "lib-dynload")
    lib = os.path.join(runtime, "lib")
    copy_file(os.path.realpath(sys.executable), interpreter)
    extensions = copy_standard_library(stdlib, os.path.join(lib, version), dynload)
    # The interpreter looks for extension modules in lib/python3.X/lib-dynload of its prefix.
    if os.path.realpath(dynload) != os.path.realpath(os.path.join(stdlib, "lib-dynload")):
        extensions += copy_standard_library(dynload, os.path.join(lib, version, "lib-dynload"), dynload)

    # Every object and what it needs, until nothing new turns up; each copied library is named
    # by the name its users ask for.
    search_path = library_search_path()
    pending = [(interpreter, os.path.realpath(sys.executable), RUNPATH_OF_INTERPRETER)]
    pending += [(shipped, original, RUNPATH_OF_EXTENSION) for shipped, original in extensions]
    copied = {}
    while pending:
        shipped, original, runpath = pending.pop()
        needed, own_paths = read_dynamic(shipped)
        wanted = [name for name in needed if name not in C_LIBRARY]
        for name in wanted:
            if name not in copied:
                source = find_library(name, own_paths, os.path.dirname(original), search_path)
                copied[name] = os.path.join(lib, name)
                copy_file(source, copied[name])
                pending.append((copied[name], source, RUNPATH_OF_LIBRARY))
        if wanted:
            set_runpath(shipped, runpath, patchelf)
        elif own_paths:
            subprocess.run([patchelf, "--remove-rpath", shipped], check=True)
    return sorted(copied)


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

    launcher = os.path.join(staging, "movra-server")
    copy_file(options.launcher, launcher)
    interpreter = os.path.join(staging, options.interpreter_path)
    libraries = copy_runtime(interpreter, options.patchelf)
    script = os.path.join(staging, options.server_script_path)
    if options.app_dir:
        shutil.copytree(options.app_dir, os.path.join(staging, "app"), symlinks=False)
        if not os.path.isfile(script):
            fail(f"{options.app_dir} holds no {os.path.relpath(options.server_script_path, 'app')}")
    else:
        copy_file(options.server_script, script)

    # The server script runs as __main__, which is never loaded from bytecode.
    compile_bytecode(staging, {script}, options.jobs)
    normalise_modes(staging, {launcher, interpreter})

    shutil.rmtree(package_dir, ignore_errors=True)
    os.replace(staging, package_dir)
    write_tarball(package_dir, options.tarball, epoch)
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
    build.add_argument("--interpreter-path", required=True)
    build.add_argument("--server-script-path", required=True)
    build.add_argument("--patchelf", default="patchelf")
    build.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    options = parser.parse_args()
    {"epoch": command_epoch, "build": command_build}[options.command](options)


if __name__ == "__main__":
    main()
