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
import datetime
import gzip
import hashlib
import json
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


# Where each file of the package came from on this machine, by its path in the staging tree: the
# SBOM and the licences are made from it.
ORIGINS = {}


def copy_file(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    ORIGINS[target] = os.path.realpath(source)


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

    # Beside the standard library, so that every start finds them, a venv's included: the zone
    # data, and the start-up hook that points OpenSSL at the host's trust store.
    stdlib_copy = os.path.join(lib, version)
    copy_zone_data(stdlib_copy)
    for name in SITE_FILES:
        copy_file(os.path.join(os.path.dirname(os.path.abspath(__file__)), "site", name),
                  os.path.join(stdlib_copy, name))

    # What a host C library must define to serve these objects.
    with open(os.path.join(runtime, layout.runtime_c_library_need), "w") as file:
        file.write(glibc_need([shipped for shipped, _, _ in objects], family["libc.so.6"]) + "\n")
    return sorted(copied), family_files


def copy_zone_data(stdlib_copy):
    """The distribution's time zones as the tzdata package that CPython's zoneinfo falls back to,
    below the host's zone files: tzdata/zoneinfo/<Area>/<City> (each directory a package) and the
    list of zones in tzdata/zones. Links are copied as the zone they name; the right/ and posix/
    variants and everything that is not a zone file stay out."""
    zoneinfo = "/usr/share/zoneinfo"
    target = os.path.join(stdlib_copy, "tzdata")
    zones = []
    for path in tool("dpkg-query", "--listfiles", "tzdata").decode().splitlines():
        relative = os.path.relpath(path, zoneinfo)
        if relative.startswith("..") or relative.split("/")[0] in ("right", "posix") or not os.path.isfile(path):
            continue
        # localtime leads to this machine's /etc/localtime: a setting of the machine, not a zone.
        if os.path.commonpath([os.path.realpath(path), os.path.realpath(zoneinfo)]) != os.path.realpath(zoneinfo):
            continue
        with open(path, "rb") as file:
            if file.read(4) != b"TZif":
                continue
        copy_file(path, os.path.join(target, "zoneinfo", relative))
        zones.append(relative)
    if not zones:
        fail("no zone files from the tzdata package")
    for directory, _, _ in os.walk(target):
        with open(os.path.join(directory, "__init__.py"), "w"):
            pass
    with open(os.path.join(target, "zones"), "w") as file:
        file.write("".join(zone + "\n" for zone in sorted(zones)))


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
                def normalised(info):
                    info.uid = info.gid = 0
                    info.uname = info.gname = ""
                    info.mtime = epoch
                    return info

                for name in names:
                    archive.add(os.path.join(base, name), arcname=name, recursive=False, filter=normalised)
    os.replace(partial, tarball)
    with open(tarball, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    with open(tarball + ".sha256", "w") as file:
        file.write(f"{digest}  {os.path.basename(tarball)}\n")


# Debian's short names of licences (machine-readable copyright files) as SPDX identifiers; a
# name not here makes the declared licence NOASSERTION.
SPDX_OF_DEBIAN = {
    "Apache-2.0": "Apache-2.0",
    "Artistic": "Artistic-1.0",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "BSD-4-clause": "BSD-4-Clause",
    "Expat": "MIT",
    "GPL": "GPL-1.0-or-later",  # no version named: any version
    "GPL-1+": "GPL-1.0-or-later",
    "GPL-2": "GPL-2.0-only",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3": "GPL-3.0-only",
    "GPL-3+": "GPL-3.0-or-later",
    "GPL-3+ with GCC-Runtime-3.1 exception": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "ISC": "ISC",
    "LGPL": "LGPL-2.0-or-later",  # no version named: any version
    "LGPL-2": "LGPL-2.0-only",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1": "LGPL-2.1-only",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "LGPL-3": "LGPL-3.0-only",
    "LGPL-3+": "LGPL-3.0-or-later",
    "MIT": "MIT",
    "MPL-1.1": "MPL-1.1",
    "X11": "X11",
    "public-domain": "LicenseRef-public-domain",
    "Zlib": "Zlib",
    "zlib": "Zlib",
}
PROJECT = "movra-server"
# The project's own files beside the runtime's standard library (packaging/site/).
SITE_FILES = ("sitecustomize.py",)
# In the package: the copyright files, one directory per package, and the SBOM.
LICENSES = "licenses"
SBOM = "sbom.spdx.json"


def dpkg_owners():
    """Every path that an installed package lists, with the package's name."""
    owners = {}
    info = "/var/lib/dpkg/info"
    for name in sorted(os.listdir(info)):
        if name.endswith(".list"):
            package = name[: -len(".list")].split(":")[0]
            with open(os.path.join(info, name), "rb") as file:
                for line in file.read().split(b"\n"):
                    if line:
                        owners.setdefault(os.fsdecode(line), package)
    return owners


def owner_of(path, owners):
    """The package that installed `path`; dpkg may list it on either side of the merged /usr."""
    for candidate in (path, path[len("/usr") :] if path.startswith("/usr/") else "/usr" + path):
        if candidate in owners:
            return owners[candidate]
    return None


def declared_licence(copyright_text):
    """The SPDX expression of a machine-readable copyright file: every licence that one of its
    Files paragraphs names, joined by AND, since the shipped files may come under any of them."""
    if not copyright_text.startswith("Format:") or "copyright-format" not in copyright_text.split("\n", 1)[0]:
        return "NOASSERTION"
    expressions = set()
    for paragraph in re.split(r"\n\s*\n", copyright_text):
        fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", paragraph, re.MULTILINE))
        if "Files" not in fields or "License" not in fields:
            continue
        words = re.split(r"\s+(or|and)\s+", fields["License"].strip())
        spdx = [word.upper() if word in ("or", "and") else SPDX_OF_DEBIAN.get(word) for word in words]
        if None in spdx:
            return "NOASSERTION"
        expressions.add(" ".join(spdx) if len(spdx) == 1 else "(" + " ".join(spdx) + ")")
    return " AND ".join(sorted(expressions)) if expressions else "NOASSERTION"


def package_versions(names):
    listed = tool("dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Architecture}\n", *sorted(names))
    versions = {}
    for line in listed.decode().splitlines():
        name, version, architecture = line.split("\t")
        versions[name] = (version, architecture)
    return versions


def copy_licences(staging, packages, project_licence):
    """Each distribution package's copyright file, and the project's licence, under licenses/."""
    texts = {}
    for package in sorted(packages):
        source = f"/usr/share/doc/{package}/copyright"
        if not os.path.isfile(source):
            fail(f"the package {package} has no copyright file ({source})")
        copy_file(source, os.path.join(staging, LICENSES, package, "copyright"))
        with open(source, encoding="utf-8", errors="replace") as file:
            texts[package] = file.read()
    copy_file(project_licence, os.path.join(staging, LICENSES, PROJECT, "LICENSE"))
    return texts


def attribute_files(staging, project_made, owners):
    """The package of every file of the staging tree: a distribution package, or the project."""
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
            elif relative.startswith(LICENSES + "/"):
                # A copyright file goes with the package it is for, wherever dpkg keeps it.
                attributed[relative] = relative.split("/")[1]
            elif source in ORIGINS and owner_of(ORIGINS[source], owners):
                attributed[relative] = owner_of(ORIGINS[source], owners)
            else:
                fail(f"no distribution package installed {ORIGINS.get(source, relative)}, which the package holds as {relative}")
    return attributed


def spdx_id(kind, name):
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def write_sbom(staging, target, attributed, versions, licence_texts, epoch, version, platform):
    """An SPDX 2.3 document of the package: the project and each distribution package, with the
    files each contributed. Nothing in it depends on when or where the build ran."""
    files = []
    by_package = {}
    for index, (relative, package) in enumerate(sorted(attributed.items())):
        with open(os.path.join(staging, relative), "rb") as file:
            contents = file.read()
        entry = {
            "SPDXID": f"SPDXRef-File-{index}",
            "fileName": "./" + relative,
            "checksums": [
                {"algorithm": "SHA1", "checksumValue": hashlib.sha1(contents).hexdigest()},
                {"algorithm": "SHA256", "checksumValue": hashlib.sha256(contents).hexdigest()},
            ],
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        }
        files.append(entry)
        by_package.setdefault(package, []).append(entry)

    packages = []
    for package, contributed in sorted(by_package.items()):
        sha1s = sorted(entry["checksums"][0]["checksumValue"] for entry in contributed)
        record = {
            "SPDXID": spdx_id("Package", package),
            "name": package,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": True,
            "packageVerificationCode": {"packageVerificationCodeValue": hashlib.sha1("".join(sha1s).encode()).hexdigest()},
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "hasFiles": [entry["SPDXID"] for entry in contributed],
        }
        if package == PROJECT:
            record.update(versionInfo=version, supplier="NOASSERTION", licenseDeclared="Apache-2.0",
                          externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                         "referenceLocator": f"pkg:generic/{PROJECT}@{version}"}])
        else:
            package_version, architecture = versions[package]
            record.update(versionInfo=package_version, supplier="Organization: Debian",
                          licenseDeclared=declared_licence(licence_texts[package]),
                          externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                         "referenceLocator": f"pkg:deb/debian/{package}@{package_version}?arch={architecture}"}])
        packages.append(record)

    name = f"{PROJECT}-{version}-{platform}"
    listing = "".join(entry["fileName"] + entry["checksums"][1]["checksumValue"] for entry in files)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://{PROJECT}.invalid/spdx/{name}-{hashlib.sha256(listing.encode()).hexdigest()}",
        "creationInfo": {
            "created": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": [f"Tool: {PROJECT} packaging/package.py"],
        },
        "documentDescribes": [spdx_id("Package", PROJECT)],
        "packages": packages,
        "files": files,
        "relationships": [
            {"spdxElementId": spdx_id("Package", PROJECT), "relationshipType": "DEPENDS_ON",
             "relatedSpdxElement": record["SPDXID"]}
            for record in packages if record["name"] != PROJECT
        ],
    }
    if any("LicenseRef-public-domain" in record["licenseDeclared"] for record in packages):
        document["hasExtractedLicensingInfos"] = [{
            "licenseId": "LicenseRef-public-domain",
            "extractedText": "The files are in the public domain; see the package's copyright file under licenses/.",
        }]
    with open(target, "w") as file:
        json.dump(document, file, indent=1, sort_keys=True)
        file.write("\n")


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
    # The application's directory is the first component of the server script's path.
    app = options.server_script_path.split("/")[0]
    if options.app_dir:
        shutil.copytree(options.app_dir, os.path.join(staging, app), symlinks=False)
        if not os.path.isfile(script):
            fail(f"{options.app_dir} holds no {os.path.relpath(options.server_script_path, app)}")
    else:
        copy_file(options.server_script, script)

    # Where every copied file came from, and the copyright file of each package that gave one.
    owners = dpkg_owners()
    packages = {owner_of(source, owners) for source in ORIGINS.values()} - {None}
    licence_texts = copy_licences(staging, packages, options.license)

    # The server script runs as __main__, which is never loaded from bytecode.
    compile_bytecode(staging, {script}, options.jobs)
    executables = {launcher, entry, os.path.join(runtime, options.runtime_interpreter),
                   os.path.join(runtime, options.runtime_loader)}
    normalise_modes(staging, executables)

    # The SBOM describes every other file of the package; it goes inside and beside the tarball.
    stdlib_copy = os.path.join(runtime, "lib", f"python{sys.version_info.major}.{sys.version_info.minor}")
    zone_package = os.path.join(stdlib_copy, "tzdata")
    project_made = [options.launcher_name, options.interpreter_path, app, f"{LICENSES}/{PROJECT}",
                    os.path.relpath(os.path.join(runtime, options.runtime_c_library_need), staging)]
    project_made += [os.path.relpath(os.path.join(stdlib_copy, name), staging) for name in SITE_FILES]
    project_made += [os.path.relpath(os.path.join(stdlib_copy, "__pycache__", name), staging)
                     for name in os.listdir(os.path.join(stdlib_copy, "__pycache__"))
                     if name.split(".")[0] in {site.split(".")[0] for site in SITE_FILES}]
    project_made += [os.path.relpath(os.path.join(directory, name), staging)
                     for directory, _, files in os.walk(zone_package)
                     for name in files if name in ("__init__.py", "zones") or directory.endswith("__pycache__")]
    attributed = attribute_files(staging, project_made, owners)
    sbom = os.path.join(staging, SBOM)
    write_sbom(staging, sbom, attributed, package_versions(packages), licence_texts, epoch,
               options.version, options.platform)
    os.chmod(sbom, 0o644)

    shutil.rmtree(package_dir, ignore_errors=True)
    os.replace(staging, package_dir)
    write_tarball(package_dir, options.tarball, epoch)
    shutil.copyfile(os.path.join(package_dir, SBOM), options.sbom)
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
    build.add_argument("--license", required=True)
    build.add_argument("--sbom", required=True)
    build.add_argument("--version", required=True)
    build.add_argument("--platform", required=True)
    build.add_argument("--server-script-path", required=True)
    build.add_argument("--patchelf", default="patchelf")
    build.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    options = parser.parse_args()
    {"epoch": command_epoch, "build": command_build}[options.command](options)


if __name__ == "__main__":
    main()
