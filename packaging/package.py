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

from __future__ import annotations

import argparse
import logging
import os
import shutil
import subprocess
import sys

# The builder's own modules lie beside it; -I keeps its directory off the path. Nothing is
# written into the source tree, their bytecode included.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bytecode  # noqa: E402
import debian_inputs  # noqa: E402
import image  # noqa: E402
import licences  # noqa: E402
import progress  # noqa: E402
import runtime  # noqa: E402
import seal  # noqa: E402
import site_packages  # noqa: E402
import spdx  # noqa: E402
import summary  # noqa: E402
import tarball  # noqa: E402
import venvs  # noqa: E402
import zone_data  # noqa: E402
from dependencies import wheel_key  # noqa: E402
from errors import BuildError, fail  # noqa: E402
from inputs import fetch_inputs  # noqa: E402
from layout import Layout  # noqa: E402
from provenance import PROJECT, Provenance  # noqa: E402

log = logging.getLogger("package.py")

# In the package: the SBOM, and the program that checks an installed package against it, run by
# the package's interpreter.
SBOM = "sbom.spdx.json"
VERIFIER = "verify-package.py"
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shipped")


def build(options: argparse.Namespace, inputs_dir: str) -> None:
    """One pass, its stages in this order: every input fetched, the dependencies checked, then
    the runtime, the application and its dependencies staged, the runtime sealed, bytecode
    compiled, the licences and the SBOM written, and last the tarball."""
    layout = layout_of(options)
    with open(options.epoch_file) as file:
        epoch = int(file.read())
    package_dir = os.path.abspath(options.package_dir)
    staging = package_dir + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    provenance = Provenance()

    # inputs
    inputs = fetch_inputs(options.cache, options.lock, options.compiler_lock, options.strict_lock, inputs_dir)
    lock, system = inputs.runtime.lock, inputs.runtime.system
    # dependencies, checked before anything is staged
    wheels, debian = site_packages.read_dependencies(options.wheel_dir, options.debian_package, options.lock,
                                                     lock, system)
    for name, entry in debian_inputs.recommends_left_out(inputs.cache, lock, options.debian_package):
        log.info(f"{name} recommends {entry}, which the lock leaves out: name it among the Debian packages "
                 f"and write the lock anew if the application needs it")

    # runtime
    launcher = os.path.join(staging, layout.launcher_name)
    provenance.copy(options.launcher, launcher, PROJECT)
    entry = os.path.join(staging, layout.interpreter_path)
    provenance.copy(options.runtime_entry, entry, PROJECT)
    runtime_dir = os.path.dirname(os.path.dirname(entry))
    staged = runtime.copy_runtime(system, provenance, runtime_dir, layout, lock.python_version, options.patchelf)
    stdlib_copy = os.path.join(runtime_dir, "lib", f"python{lock.python_version}")
    # venvs
    wheels_of_venvs = [name for name in system.under(venvs.DEBIAN_WHEELS) if system.resolve(name) == name]
    for path in venvs.set_up(stdlib_copy, runtime_dir, wheels_of_venvs,
                             runtime.copier(system, provenance)):
        provenance.record(path, PROJECT)
    for path in venvs.refuse_extension_builds(runtime_dir, lock.python_version):
        provenance.record(path, PROJECT)
    # application and dependencies
    script = os.path.join(staging, layout.server_script_path)
    stage_application(options, layout, staging, script, provenance)
    site_packages.install_dependencies(wheels, debian, system, staged, staging, provenance)
    verifier = os.path.join(staging, VERIFIER)
    provenance.copy(os.path.join(SHIPPED, VERIFIER), verifier, PROJECT)
    # seal
    host_paths = seal_runtime(system, staged, staging, {entry}, provenance)
    inputs.runtime.scripts.check_shipped(provenance.packages() - {PROJECT})
    staged.write_need()

    # licences: the copyright file of each Debian package that gave a file, each wheel's licence files
    packages = provenance.packages() - {PROJECT} - {wheel_key(wheel) for wheel in wheels}
    licence_texts = licences.copy_licences(system, staging, packages, options.license, wheels, provenance)

    # bytecode, from a CPython of the same version that runs here: the staged runtime itself, or,
    # for another architecture, one staged from the same release's packages for this machine
    compiler_runtime = runtime_dir
    if inputs.compiler is not None:
        compiler_runtime = os.path.join(inputs_dir, "compiler-runtime")
        # Its files go nowhere into the package, so their provenance is its own.
        runtime.copy_runtime(inputs.compiler.system, Provenance(), compiler_runtime, layout,
                             inputs.compiler.lock.python_version, options.patchelf)
    # The server script runs as __main__, which is never loaded from bytecode.
    with bytecode.runtime_command(compiler_runtime, layout) as compiler:
        bytecode.compile_bytecode(staging, {script, verifier}, compiler, options.jobs)
    executables = {launcher, entry, os.path.join(runtime_dir, layout.runtime_interpreter),
                   os.path.join(runtime_dir, layout.runtime_loader)}
    tarball.normalise_modes(staging, executables)

    # SBOM: it describes every other file of the package and goes inside and beside the tarball
    project_made = [os.path.relpath(os.path.join(runtime_dir, layout.runtime_c_library_need), staging)]
    project_made += zone_data.project_made(stdlib_copy, staging)
    project_made += [layout.app]
    attributed = provenance.attribute(staging, project_made)
    sbom = os.path.join(staging, SBOM)
    spdx.write_sbom(staging, sbom, attributed, {record.name: record for record in lock.records},
                    licence_texts, {wheel_key(wheel): wheel for wheel in wheels}, PROJECT, epoch,
                    options.version, options.platform)
    os.chmod(sbom, 0o644)

    # tarball: everything is written beside before anything is replaced; then the package
    # directory, the tarball, its digest and the SBOM are replaced one after the other
    tarball.write_tarball(staging, os.path.basename(package_dir), options.tarball + ".partial", epoch)
    digest = debian_inputs.sha256_of(options.tarball + ".partial")
    if os.path.exists(package_dir):
        shutil.rmtree(package_dir)
    os.replace(staging, package_dir)
    os.replace(options.tarball + ".partial", options.tarball)
    tarball.replace_with(options.tarball + ".sha256", f"{digest}  {os.path.basename(options.tarball)}\n".encode())
    with open(os.path.join(package_dir, SBOM), "rb") as file:
        tarball.replace_with(options.sbom, file.read())
    tarball.replace_with(host_paths_file(options.sbom), "".join(line + "\n" for line in host_paths.lines()).encode())

    # summary: what went in, told and written beside the tarball
    version_dir = os.path.join(os.path.relpath(runtime_dir, staging), "lib", f"python{lock.python_version}")
    runtime_rel = os.path.relpath(runtime_dir, staging)
    parts = [(layout.launcher_name, "the launcher"),
             (os.path.join(runtime_rel, "bin"), "the runtime's entry program"),
             (os.path.join(runtime_rel, os.path.dirname(layout.runtime_interpreter)), "the interpreter"),
             (os.path.join(version_dir, "tzdata"), "zone data"),
             (os.path.join(runtime_rel, site_packages.dependencies.SITE), "the dependencies"),
             (version_dir, "the standard library"),
             (os.path.join(runtime_rel, "libc"), "the C library family"),
             (os.path.join(runtime_rel, "share"), "the wheels for venvs"),
             (os.path.join(runtime_rel, "lib"), "the shared libraries"),
             (layout.app, "the application"),
             (licences.LICENSES, "licences")]
    summary.write_summary(package_dir, summary_file(options.tarball), attributed,
                          {record.name: record for record in lock.records}, licence_texts, wheels, debian, parts,
                          options.tarball)
    print(f"package: {package_dir} (CPython {lock.python_version} of {lock.release} {lock.architecture}; "
          f"copied libraries: {' '.join(sorted(staged.copied))})")


def layout_of(options: argparse.Namespace) -> Layout:
    return Layout(launcher_name=options.launcher_name, interpreter_path=options.interpreter_path,
                  server_script_path=options.server_script_path, runtime_interpreter=options.runtime_interpreter,
                  runtime_loader=options.runtime_loader, runtime_c_library_need=options.runtime_c_library_need,
                  runtime_gconv_variable=options.runtime_gconv_variable,
                  runtime_gconv_directory=options.runtime_gconv_directory)


def stage_application(options: argparse.Namespace, layout: Layout, staging: str, script: str,
                      provenance: Provenance) -> None:
    """The application's directory, or the server script alone. The application's files are the
    project's in the SBOM."""
    if options.app_dir:
        shutil.copytree(options.app_dir, os.path.join(staging, layout.app), symlinks=False)
        if not os.path.isfile(script):
            fail(f"{options.app_dir} holds no {os.path.relpath(layout.server_script_path, layout.app)}")
    else:
        provenance.copy(options.server_script, script, PROJECT)


def seal_runtime(system: debian_inputs.System, staged: runtime.Runtime, staging: str, static_programs: set[str],
                 provenance: Provenance) -> seal.Report:
    """Seals the staged runtime against the host's code (seal.py); a file that it rewrites is the
    project's from then on."""
    def names(directory: str) -> list[str]:
        return [name for name in system.under(directory) if system.resolve(name) == name]

    report, rewritten = seal.seal(seal.Runtime(
        tree=staging, directory=staged.directory,
        loader=os.path.join(staged.directory, staged.layout.runtime_loader), multiarch=staged.multiarch,
        site=os.path.join(staged.directory, site_packages.dependencies.SITE),
        static_programs=frozenset(static_programs),
        gconv_variable=staged.layout.runtime_gconv_variable,
        gconv=os.path.join(staged.directory, staged.layout.runtime_gconv_directory), names=names,
        copy=runtime.copier(system, provenance),
        set_runpath=staged.set_runpath))
    for path in rewritten:
        provenance.record(path, PROJECT)
    return report


def summary_file(tarball_path: str) -> str:
    """Beside the tarball: what went into it."""
    return tarball_path.removesuffix(".gz").removesuffix(".tar") + ".summary"


def host_paths_file(sbom: str) -> str:
    """Beside the SBOM: every host path that the package's objects hold, with its treatment."""
    return sbom.removesuffix(".spdx.json") + ".host-paths"


def command_epoch(options: argparse.Namespace) -> None:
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


def command_build(options: argparse.Namespace) -> None:
    # The packages are unpacked beside the package, for this build only.
    inputs_dir = os.path.abspath(options.package_dir) + ".inputs"
    shutil.rmtree(inputs_dir, ignore_errors=True)
    try:
        build(options, inputs_dir)
    finally:
        # Whatever happened, nothing half-built is left: the staging tree goes too, and the
        # package of an earlier build stays as it was.
        shutil.rmtree(inputs_dir, ignore_errors=True)
        shutil.rmtree(os.path.abspath(options.package_dir) + ".partial", ignore_errors=True)
        for partial in (options.tarball + ".partial", options.tarball + ".sha256.partial", options.sbom + ".partial"):
            if os.path.exists(partial):
                os.unlink(partial)


def command_lock(options: argparse.Namespace) -> None:
    debian_inputs.refresh(options.lock, debian_inputs.Cache(options.cache), options.release, options.architecture,
                          options.debian_package)


def command_fetch(options: argparse.Namespace) -> None:
    """Fetches the lock's packages into the cache, as a build does, and lists what went in."""
    lock = debian_inputs.fetch(options.lock, debian_inputs.Cache(options.cache), options.strict_lock)
    for record in lock.records:
        print(f"{record.name} {record.version} {record.architecture} {record.sha256}")


def expand_argument_files(arguments: list[str]) -> list[str]:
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


def main() -> None:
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
    progress.set_up()
    try:
        {"epoch": command_epoch, "build": command_build, "lock": command_lock,
         "fetch": command_fetch, "image": image.command}[options.command](options)
    except BuildError as error:
        sys.exit(f"package.py: {error}")


if __name__ == "__main__":
    main()
